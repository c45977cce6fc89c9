#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

/// The class of a power rail, in sort order.
enum class RailKind : std::uint8_t { Total, Cpu, Gpu, Npu, Soc, Dram, Other };

/// "total", "cpu", "gpu", "npu", "soc", "dram" or "other".
std::string_view rail_kind_wire_name(RailKind kind) noexcept;

/// The kind a rail name reads as: one of the six names exactly, every other name `Other`.
RailKind rail_kind_from_name(std::string_view name) noexcept;

/// "Total", "Cpu", ..., "Other".
std::string_view rail_kind_debug(RailKind kind) noexcept;

}  // namespace velmora::vision_pipeline
