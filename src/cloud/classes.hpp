#pragma once

// The hardware classes a cloud validation session can run on: which instance type each one gets,
// which model runtimes it serves, and how it is named to people.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/common/error.hpp"

namespace velmora::cloud {

/// The model runtime of a cloud run.
enum class Runtime { Onnx, Tflite };

/// "onnx" or "tflite".
std::string_view runtime_name(Runtime runtime) noexcept;

struct ComputeClass {
    std::string_view id;                            ///< the name users type
    std::optional<std::string_view> instance_type;  ///< absent for the default class
    std::string_view description;
    std::span<const Runtime> runtimes;  ///< in order
};

namespace detail {
inline constexpr Runtime kAllRuntimes[] = {Runtime::Onnx, Runtime::Tflite};
inline constexpr Runtime kOnnxOnly[] = {Runtime::Onnx};
}  // namespace detail

/// Every class, in the order of every list built from it.
inline constexpr std::array<ComputeClass, 6> COMPUTE_CLASSES{{
    {"default", std::nullopt, "AWS Fargate task, arm64, 4 vCPU / 16 GiB (host CPU generation not pinned)",
     detail::kAllRuntimes},
    {"m8g-2xlarge", "m8g.2xlarge", "AWS Graviton4, 8 vCPU (8 physical cores, no SMT), 32 GiB instance RAM",
     detail::kAllRuntimes},
    {"c8g-12xlarge", "c8g.12xlarge",
     "AWS Graviton4, 48 vCPU (48 physical cores, no SMT), 96 GiB instance RAM", detail::kAllRuntimes},
    {"m7i-2xlarge", "m7i.2xlarge",
     "Intel Sapphire Rapids, 8 vCPU (4 physical cores + SMT), 32 GiB instance RAM", detail::kAllRuntimes},
    {"c7i-12xlarge", "c7i.12xlarge",
     "Intel Sapphire Rapids, 48 vCPU (24 physical cores + SMT), 96 GiB instance RAM", detail::kAllRuntimes},
    {"g5-2xlarge", "g5.2xlarge",
     "NVIDIA A10G (24 GiB), AMD EPYC 7R32, 8 vCPU (4 physical cores + SMT), 32 GiB instance RAM",
     detail::kOnnxOnly},
}};

/// The class whose id is exactly `id` (case-sensitive), or null.
const ComputeClass* find_compute_class(std::string_view id) noexcept;

/// A warning for a label that names no class; none without a label or for a known id. The session
/// is labelled with the text unchanged either way.
std::optional<std::string> compute_class_warning(const std::optional<std::string>& label);

/// The launch target "velmora-profiler-{id}-{runtime}" of a class and a runtime; an error for an
/// unknown class or a runtime the class does not serve.
Result<std::string> resolve_compute_class(std::string_view id, Runtime runtime);

/// A class for people: the default class's description, "{instance type} ({description})" for the
/// others, any other text unchanged.
std::string instance_class_description(std::string_view id);

}  // namespace velmora::cloud
