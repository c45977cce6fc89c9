#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velmora/common/error.hpp"
#include "velmora/decoder/decoder.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::vision_pipeline {

/// A run's decoder, or the reason it has none (a context chain, innermost cause last).
using ModelDecoderResult = std::expected<decoder::Decoder, ErrorReport>;

/// Builds a decoder from the engine's embedded metadata JSON with the run's thresholds and limits:
/// the yolo26 bridge (yolo26 with end2end false reads as yolov8), the configuration reader, the
/// input size from input 0 (NHWC, NCHW, else 640 × 640), multi-label exactly when the run has
/// images. Each call builds a decoder of its own.
ModelDecoderResult build_model_decoder(const inference::InferenceBackend& engine, const SessionConfig& config);

/// The model input size (width, height) of input 0: dimensions 2, 1 of NHWC, 3, 2 of NCHW (second
/// dimension 3), 640 × 640 for a shape that is not 4-D.
std::pair<std::uint64_t, std::uint64_t> model_input_size(std::span<const std::uint64_t> shape);

/// Whether the metadata declares a segmentation task ("model" → "task" starting with "seg", or
/// whose last part after '_', '-', '.' or ' ' does, or "model" → "segmentation" true).
bool model_declares_segmentation(const std::optional<std::string>& metadata);

/// What masks a run can produce.
enum class MaskCapability : std::uint8_t { NoMasks, Masks, NoDecoder };

MaskCapability mask_capability(const decoder::Decoder* decoder, const std::optional<std::string>& metadata);

/// The text of the segmentation-declared-but-not-producible warning.
std::string_view segmentation_unavailable_message() noexcept;

/// The timing-only report written to standard error when a run has no decoder: every line, each
/// ending in a line break. `engine_kind` is the metadata source byte of the engine.
std::string timing_only_report(const ErrorReport& reason, inference::MetadataSource engine_kind);

}  // namespace velmora::vision_pipeline
