/*
 * Answers questions about the fixed COMPUTE_CLASSES table: it looks up an exact id, warns softly
 * about unknown labels, names the launch target for a class and runtime, and describes a class for
 * people. Every list of ids or runtimes in a message follows table order, so reordering the table
 * changes the message texts.
 */
#include "cloud/classes.hpp"

namespace velmora::cloud {

namespace {

// Builds the comma-separated ids in table order for both the error and the warning texts; a
// separator goes before every id except the first.
std::string known_ids() {
    std::string out;
    for (const ComputeClass& c : COMPUTE_CLASSES) {
        if (!out.empty()) out += ", ";
        out += c.id;
    }
    return out;
}

std::string runtime_names(std::span<const Runtime> runtimes) {
    std::string out;
    for (const Runtime r : runtimes) {
        if (!out.empty()) out += ", ";
        out += runtime_name(r);
    }
    return out;
}

}  // namespace

std::string_view runtime_name(Runtime runtime) noexcept {
    switch (runtime) {
        case Runtime::Onnx:
            return "onnx";
        case Runtime::Tflite:
            return "tflite";
    }
    // Only a value outside the two enumerators reaches this line, and it is named as onnx.
    return "onnx";
}

// A linear, case-sensitive search, so "G5-2xlarge" and "g5.2xlarge" both give null.
const ComputeClass* find_compute_class(std::string_view id) noexcept {
    for (const ComputeClass& c : COMPUTE_CLASSES) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

std::optional<std::string> compute_class_warning(const std::optional<std::string>& label) {
    // A missing label, or one that matches an id exactly, produces no warning.
    if (!label || find_compute_class(*label) != nullptr) return std::nullopt;
    return "unrecognized compute class '" + *label + "' (known classes: " + known_ids() +
           "); labelling the session anyway";
}

Result<std::string> resolve_compute_class(std::string_view id, Runtime runtime) {
    const ComputeClass* c = find_compute_class(id);
    const std::string name(id);
    if (c == nullptr) {
        return std::unexpected(
            ErrorReport("unknown compute class '" + name + "' (valid: " + known_ids() + ")"));
    }
    bool served = false;
    // For g5-2xlarge the list holds only Onnx, so Tflite leaves served false.
    for (const Runtime r : c->runtimes) served = served || r == runtime;
    if (!served) {
        return std::unexpected(ErrorReport("compute class '" + name + "' does not serve runtime '" +
                                           std::string(runtime_name(runtime)) +
                                           "' (it serves: " + runtime_names(c->runtimes) + ")"));
    }
    // For example, "m8g-2xlarge" with Tflite gives "velmora-profiler-m8g-2xlarge-tflite".
    return "velmora-profiler-" + name + "-" + std::string(runtime_name(runtime));
}

std::string instance_class_description(std::string_view id) {
    const ComputeClass* c = find_compute_class(id);
    // Unknown text, including the empty string, is returned unchanged.
    if (c == nullptr) return std::string(id);
    if (!c->instance_type) return std::string(c->description);
    return std::string(*c->instance_type) + " (" + std::string(c->description) + ")";
}

}  // namespace velmora::cloud
