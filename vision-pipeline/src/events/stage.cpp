#include "velmora/vision-pipeline/events/stage.hpp"

#include <array>

namespace velmora::vision_pipeline {
namespace {

constexpr std::array<std::string_view, 14> kStageWire = {
    "capture",     "preprocess",  "normalize", "tensor_convert", "inference",
    "tensor_decode", "model_decode", "mask_decode", "mask_encode", "overlay",
    "display",     "gst_element", "custom",    "end_to_end",
};
constexpr std::array<std::string_view, 14> kStageDebug = {
    "Capture",  "Preprocess", "Normalize",  "TensorConvert", "Inference", "TensorDecode", "Nms",
    "MaskDecode", "MaskEncode", "Overlay", "Display", "GstElement", "Custom", "EndToEnd",
};
static_assert(static_cast<std::size_t>(StageKind::EndToEnd) + 1 == kStageWire.size());

constexpr std::array<std::string_view, 7> kRailWire = {"total", "cpu", "gpu", "npu", "soc", "dram", "other"};
constexpr std::array<std::string_view, 7> kRailDebug = {"Total", "Cpu", "Gpu", "Npu", "Soc", "Dram", "Other"};
static_assert(static_cast<std::size_t>(RailKind::Other) + 1 == kRailWire.size());

}  // namespace

std::string_view stage_wire_name(StageKind kind) noexcept { return kStageWire[static_cast<std::size_t>(kind)]; }

std::string stage_debug(PipelineStage stage) {
    std::string out(kStageDebug[static_cast<std::size_t>(stage.kind)]);
    if (PipelineStage::has_number(stage.kind)) {
        out += '(';
        out += std::to_string(stage.number);
        out += ')';
    }
    return out;
}

std::string_view rail_kind_wire_name(RailKind kind) noexcept { return kRailWire[static_cast<std::size_t>(kind)]; }

std::string_view rail_kind_debug(RailKind kind) noexcept { return kRailDebug[static_cast<std::size_t>(kind)]; }

RailKind rail_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i + 1 < kRailWire.size(); ++i) {
        if (kRailWire[i] == name) return static_cast<RailKind>(i);
    }
    return RailKind::Other;
}

}  // namespace velmora::vision_pipeline
