/*
 * Parses the "ara2" → "layers" metadata table into ComputeLayer rows, and supplies shape helpers,
 * slot and depth policies, and the default bodies of InferenceBackend's optional hooks. During
 * parsing, RepeatedRowField sees every parse event before the JSON value is built, and its found
 * flag is checked afterwards to reject the whole table. Most defaults report "not supported"
 * through an empty optional, a no-op or an error result. CaptureHandle puts the saved stdout
 * descriptor back on destruction or reassignment.
 */
#include "velmora/vision-pipeline/inference/backend.hpp"

#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/vision-pipeline/inference/factory.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

/// Notices a member given twice inside one row of "ara2" → "layers" while the metadata is parsed
/// (the parsed object keeps only one of them, so the repetition is visible only here). A row with
/// a repeated field does not read.
struct RepeatedRowField {
    // One frame for each open object or array, holding the member names seen so far in that
    // container.
    struct Frame {
        bool object = false;
        std::vector<std::string> keys;
        std::string key;  // the member whose value is being parsed
    };
    std::vector<Frame> frames;
    bool found = false;

    // True when the innermost container is an object row inside the "layers" array of the root
    // object's "ara2" member. Rows given as arrays have no keys, so only object rows are checked.
    bool in_layer_row() const {
        return frames.size() == 4 && frames[0].object && frames[0].key == "ara2" && frames[1].object &&
               frames[1].key == "layers" && !frames[2].object && frames[3].object;
    }

    void on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            // Frames are pushed on container start and popped on end, so the stack depth equals
            // the nesting depth.
            case E::object_start: frames.push_back({true, {}, {}}); break;
            case E::array_start: frames.push_back({false, {}, {}}); break;
            case E::object_end:
            case E::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case E::key: {
                if (frames.empty() || !parsed.is_string()) break;
                auto& top = frames.back();
                auto key = parsed.get<std::string>();
                // Duplicates are recorded in every container but only flagged inside a layer row.
                // top.key is updated either way, so nested containers see which member they belong
                // to.
                if (std::find(top.keys.begin(), top.keys.end(), key) != top.keys.end()) {
                    if (in_layer_row()) found = true;
                } else {
                    top.keys.push_back(key);
                }
                top.key = std::move(key);
                break;
            }
            case E::value: break;
        }
    }
};

}  // namespace

// All-or-nothing: syntax errors, a missing or mistyped "ara2"/"layers", a repeated row field or
// any bad row all yield an empty vector.
std::vector<ComputeLayer> ara2_compute_layers(std::string_view metadata_text) {
    RepeatedRowField repeated;
    // The callback always returns true, so nothing is dropped; passing false for exceptions makes
    // a syntax error yield a discarded value instead of throwing.
    const auto json = nlohmann::json::parse(
        metadata_text,
        [&repeated](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            repeated.on_event(event, parsed);
            return true;
        },
        false);
    if (json.is_discarded() || !json.is_object() || repeated.found) return {};
    const auto ara2 = json.find("ara2");
    if (ara2 == json.end() || !ara2->is_object()) return {};
    const auto layers = ara2->find("layers");
    if (layers == ara2->end() || !layers->is_array()) return {};
    std::vector<ComputeLayer> rows;
    // Accepts only non-negative integers up to UINT32_MAX; floats, negatives and 4294967296 are
    // rejected.
    auto read_u32 = [](const nlohmann::json& v, std::uint32_t& out) {
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return false;
        const auto x = v.get<std::uint64_t>();
        if (x > UINT32_MAX) return false;
        out = static_cast<std::uint32_t>(x);
        return true;
    };
    for (const auto& item : *layers) {
        ComputeLayer row;
        const nlohmann::json *order = nullptr, *stage = nullptr, *name = nullptr, *type = nullptr, *share = nullptr;
        if (item.is_array()) {
            // By position: order, stage, name, type, share.
            if (item.size() != 5) return {};
            order = &item[0], stage = &item[1], name = &item[2], type = &item[3], share = &item[4];
        } else if (item.is_object()) {
            // Object rows: absent members become nullptr and extra members are ignored.
            auto get = [&](const char* key) -> const nlohmann::json* {
                const auto it = item.find(key);
                return it == item.end() ? nullptr : &*it;
            };
            order = get("order"), stage = get("stage"), name = get("name"), type = get("type"), share = get("share");
        } else {
            return {};
        }
        // order is optional; stage and type may be absent or null and stay unset; name must be a
        // string and share any JSON number.
        if (order != nullptr && !read_u32(*order, row.order)) return {};
        if (stage != nullptr && !stage->is_null()) {
            std::uint32_t s = 0;
            if (!read_u32(*stage, s)) return {};
            row.stage = s;
        }
        if (name == nullptr || !name->is_string()) return {};
        row.name = name->get<std::string>();
        if (type != nullptr && !type->is_null()) {
            if (!type->is_string()) return {};
            row.type = type->get<std::string>();
        }
        if (share == nullptr || !share->is_number()) return {};
        row.share = share->get<double>();
        rows.push_back(std::move(row));
    }
    // The stable sort keeps source order among equal orders, e.g. orders 2, 1a, 1b become 1a, 1b,
    // 2.
    std::stable_sort(rows.begin(), rows.end(), [](const ComputeLayer& a, const ComputeLayer& b) { return a.order < b.order; });
    return rows;
}

std::string_view metadata_source_description(MetadataSource source) noexcept {
    switch (source) {
        case MetadataSource::Onnx:
            return "ONNX `metadata_props` keys `velmora` (decoder JSON) and `labels` (JSON array)";
        case MetadataSource::Tflite: return "TFLite associated-files zip entries `velmora.json` and `labels.txt`";
        case MetadataSource::Dvm: return "the DVM zip trailer entries `velmora.json` and `labels.txt`";
        case MetadataSource::TensorRtPlan: return "embedded plan metadata (TensorRT)";
        case MetadataSource::Hef: return "embedded HEF user metadata (Hailo)";
    }
    // Reached only for a value outside the declared enumerators.
    return "";
}

PhaseDurations::PhaseDurations(std::initializer_list<std::chrono::nanoseconds> values) {
    for (auto v : values) push_back(v);
}

void PhaseDurations::push_back(std::chrono::nanoseconds d) noexcept {
    // Fixed capacity: overflowing it, including through the initializer-list constructor, aborts.
    if (size_ == kCapacity) std::abort();  // more phases than any engine reports
    values_[size_++] = d;
}

bool operator==(const PhaseDurations& a, const PhaseDurations& b) noexcept {
    // Compares lengths and stored values only, not unused capacity.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

PixelFormat pixel_format_for_shape(std::span<const std::uint64_t> shape) noexcept {
    // A four-dimensional shape with 3 in dimension 1, e.g. {1,3,640,640}, is planar; {1,640,640,3}
    // and every other shape map to Rgb.
    return shape.size() == 4 && shape[1] == 3 ? PixelFormat::PlanarRgb : PixelFormat::Rgb;
}

std::uint64_t shape_element_count(std::span<const std::uint64_t> shape) noexcept {
    // An empty shape gives 1, any zero dimension gives 0, and overflow saturates to UINT64_MAX.
    std::uint64_t n = 1;
    for (auto d : shape) {
        if (__builtin_mul_overflow(n, d, &n)) return UINT64_MAX;
    }
    return n;
}

std::size_t reserved_slots_for(std::size_t n) noexcept {
    // 0 to 2 slots reserve none, 3 reserves 1, 4 and 5 reserve 2, and 6 or more reserve 3.
    if (n <= 2) return 0;
    if (n <= 5) return n / 2;
    return 3;
}

std::size_t resolve_inference_depth(std::size_t requested, std::size_t num_slots,
                                    std::size_t max_inference_depth) noexcept {
    // A request of 0 means automatic: num_slots, at least 2. The cap still applies, e.g. requested
    // 0, 1 slot, max 4 gives 2; requested 8, max 4 gives 4.
    const std::size_t wanted = requested != 0 ? requested : std::max<std::size_t>(num_slots, 2);
    return std::min(wanted, max_inference_depth);
}

// Depths 0 and 1 both count as sequential.
std::string_view inference_mode_name(std::size_t depth) noexcept { return depth <= 1 ? "sequential" : "pipelined"; }

// Provided operations.

PixelFormat InferenceBackend::input_pixel_format(std::size_t index) const {
    return pixel_format_for_shape(input_shape(index));
}
// Default hook bodies: no dmabuf inputs, no-op syncs and binds, and no profiling, delegate report
// or captured output.
std::optional<int> InferenceBackend::input_is_dmabuf(std::size_t) const { return std::nullopt; }
Result<void> InferenceBackend::sync_inputs_for_device() { return {}; }
Result<void> InferenceBackend::bind_cuda_input(const TensorDyn&) { return {}; }
Result<void> InferenceBackend::sync_outputs_for_cpu() { return {}; }
std::optional<std::string> InferenceBackend::end_profiling() { return std::nullopt; }
void InferenceBackend::enable_layer_profiling() {}
std::optional<std::string> InferenceBackend::take_delegate_report() { return std::nullopt; }
std::optional<std::string> InferenceBackend::finish_stdout_capture() { return std::nullopt; }
std::optional<CaptureHandle> InferenceBackend::take_captured_output() { return std::nullopt; }

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        // Restores this handle's own redirection before taking over the other's, so an earlier
        // capture never leaves stdout redirected.
        restore();
        path = std::move(other.path);
        saved_stdout = std::move(other.saved_stdout);
        capture = std::move(other.capture);
    }
    return *this;
}

CaptureHandle::~CaptureHandle() { restore(); }

void CaptureHandle::restore() noexcept {
    if (!saved_stdout) return;
    // Flushes every C stream so buffered output lands in the capture before the descriptor is
    // swapped back. The dup2 result is ignored, and with no saved descriptor this is a no-op.
    std::fflush(nullptr);
    (void)::dup2(saved_stdout.get(), STDOUT_FILENO);
    saved_stdout.reset();
    capture.reset();
}
std::vector<LayerTiming> InferenceBackend::layer_timings() { return {}; }
std::optional<std::string> InferenceBackend::profiler_report() { return std::nullopt; }
std::span<const ComputeLayer> InferenceBackend::compute_layers() const { return {}; }
// Default of two buffer sets; no output binding, zero-copy or batching unless overridden.
std::size_t InferenceBackend::preferred_buffer_sets() const { return 2; }
std::optional<PhaseStarts> InferenceBackend::take_phase_starts(std::size_t) { return std::nullopt; }
bool InferenceBackend::output_zero_copy() const { return false; }
std::size_t InferenceBackend::reserved_slots() const { return 0; }
std::size_t InferenceBackend::batch_size() const { return 1; }
bool InferenceBackend::requires_output_binding() const { return false; }
std::size_t InferenceBackend::output_buffer_sets() const { return 0; }
Result<void> InferenceBackend::bind_output(std::size_t, std::size_t) { return {}; }
std::uint64_t InferenceBackend::input_element_count(std::size_t index) const {
    return shape_element_count(input_shape(index));
}
// Batched submission and zero-copy views return errors rather than empty results, so callers can
// tell they are unsupported.
Result<void> InferenceBackend::submit_batch(std::span<const std::size_t>) {
    return std::unexpected(ErrorReport("backend does not support batched submission"));
}
Result<std::vector<PhaseDurations>> InferenceBackend::wait_batch(std::size_t) {
    return std::unexpected(ErrorReport("backend does not support batched submission"));
}
Result<std::vector<TensorDyn>> InferenceBackend::export_output_views(std::size_t) {
    return std::unexpected(ErrorReport("engine does not support zero-copy output views"));
}

}  // namespace velmora::vision_pipeline::inference
