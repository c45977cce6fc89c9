#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::vision_pipeline {

/// The stages a `StageTiming` can measure, in their fixed order (0 to 13).
enum class StageKind : std::uint8_t {
    Capture,
    Preprocess,
    Normalize,
    TensorConvert,
    Inference,
    TensorDecode,
    Nms,
    MaskDecode,
    MaskEncode,
    Overlay,
    Display,
    GstElement,
    Custom,
    EndToEnd,
};

/// A stage name of the event stream. `GstElement` and `Custom` carry a number; the others carry none
/// (their `number` is 0 and plays no part in comparisons).
struct PipelineStage {
    StageKind kind = StageKind::Capture;
    std::uint32_t number = 0;

    constexpr PipelineStage() = default;
    constexpr PipelineStage(StageKind k, std::uint32_t n = 0) : kind(k), number(has_number(k) ? n : 0) {}

    static constexpr bool has_number(StageKind k) {
        return k == StageKind::GstElement || k == StageKind::Custom;
    }
    friend constexpr bool operator==(const PipelineStage&, const PipelineStage&) = default;
};

/// The wire name of a stage kind ("capture", ..., "model_decode" for `Nms`, ..., "end_to_end").
std::string_view stage_wire_name(StageKind kind) noexcept;

/// The enumerator name of a stage, numbered stages followed by their number: "Nms", "GstElement(3)".
std::string stage_debug(PipelineStage stage);

/// The kind a rail name reads as: "total", "cpu", "gpu", "npu", "soc" or "dram" exactly, every other
/// name (including "other") `Other`, so no rail name is ever refused.
system::RailKind rail_kind_from_name(std::string_view name) noexcept;

/// "Total", "Cpu", ..., "Other".
std::string_view rail_kind_debug(system::RailKind kind) noexcept;

}  // namespace velmora::vision_pipeline
