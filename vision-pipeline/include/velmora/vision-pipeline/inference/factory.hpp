#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline::inference {

/// Creates the engine for a model file, chosen by its extension exactly as written ("dvm", "hef",
/// "trt", "onnx", "tflite", "engine"), else by the TensorRT magic "ftrt" at its start. A requested
/// slot count of 0 is replaced by a default (a CPU-based count for ONNX on a non-CUDA provider, else
/// the platform's recommendation, else 2); a batch size of 2 or more is refused with a warning
/// (once per process) and 1 is used. Errors: "Model file not found: {}", "Unsupported model format:
/// {}" (the extension, or "(no extension)"), "ONNX Runtime initialization panicked: {}", or the
/// engine's own error.
Result<std::unique_ptr<InferenceBackend>> create_backend(const std::filesystem::path& model_path,
                                                         std::string_view delegate, std::string_view provider,
                                                         std::uint64_t requested_slots, std::uint64_t batch_size,
                                                         bool layer_profile);

/// The per-layer compute shares of an Ara240 model's metadata ("ara2" → "layers"), sorted by
/// `order` (stable); empty for text that is not JSON or lacks the members or has an unreadable row.
std::vector<ComputeLayer> ara2_compute_layers(std::string_view metadata_text);

/// Whether a file is a TensorRT engine: extension "trt" or "engine", or a file starting with "ftrt".
bool is_tensorrt_engine(const std::filesystem::path& model_path);

/// The default slot count for ONNX on a CPU provider: (usable + 5) / 10 clamped to 1..8, where
/// usable = cores - cores / 6 (at least 1).
std::uint64_t ort_cpu_default_slots(std::uint64_t cores) noexcept;

/// The host SoC's platform slug ("imx95", "rpi5", "x86_64", ...), from the devicetree compatible
/// text, else the devicetree model, else the machine name.
std::string detect_soc_slug();

}  // namespace velmora::vision_pipeline::inference
