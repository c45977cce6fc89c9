/*
 * Maps stage kinds and power-rail kinds to fixed name tables by using the enum's integer value as
 * an index, so each table's order must match its enum's declaration order. Static asserts tie the
 * wire and rail table lengths to the last enumerator, so adding an enumerator without a name fails
 * to compile.
 */
#include "velmora/vision-pipeline/events/stage.hpp"

#include <array>

namespace velmora::vision_pipeline {
namespace {

// Wire names, indexed by StageKind value; the assert below checks this table's length against
// EndToEnd.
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

constexpr std::array<std::string_view, 7> kRailDebug = {"Total", "Cpu", "Gpu", "Npu", "Soc", "Dram", "Other"};
static_assert(static_cast<std::size_t>(system::RailKind::Other) + 1 == kRailDebug.size());

}  // namespace

// No bounds check, so kind must be a declared enumerator.
std::string_view stage_wire_name(StageKind kind) noexcept { return kStageWire[static_cast<std::size_t>(kind)]; }

std::string stage_debug(PipelineStage stage) {
    std::string out(kStageDebug[static_cast<std::size_t>(stage.kind)]);
    // A stage whose kind carries a number 3 renders as its debug name followed by "(3)"; other
    // kinds get the bare name.
    if (PipelineStage::has_number(stage.kind)) {
        out += '(';
        out += std::to_string(stage.number);
        out += ')';
    }
    return out;
}

std::string_view rail_kind_debug(system::RailKind kind) noexcept { return kRailDebug[static_cast<std::size_t>(kind)]; }

system::RailKind rail_kind_from_name(std::string_view name) noexcept {
    // Scans Total up to but not including Other; any unmatched name falls through to Other.
    for (auto i = static_cast<int>(system::RailKind::Total); i < static_cast<int>(system::RailKind::Other); ++i) {
        auto kind = static_cast<system::RailKind>(i);
        if (system::rail_kind_name(kind) == name) return kind;
    }
    return system::RailKind::Other;
}

}  // namespace velmora::vision_pipeline
