#pragma once
// Per-scale decoding: models whose box, score and mask-coefficient outputs come as one tensor per
// stride level. The plan is made once when the decoder is built; every frame binds its tensors to
// the planned children by shape and decodes all levels into buffers the decoder owns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "velmora/decoder/per_scale_kernels.hpp"
#include "velmora/decoder/schema.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::decoder {
struct Decoder;
struct DetectBox;
struct ProtoData;
namespace detail {
class ProtoBufferPool;
}
}  // namespace velmora::decoder

namespace velmora::decoder::per_scale {

/// Where a level's channel axis is: last (`Nhwc`) or dimension 1 of a 4-D child (`Nchw`).
enum class LevelLayout : std::uint8_t { Nhwc = 0, Nchw = 1 };
/// "Nhwc" or "Nchw".
std::string_view debug_name(LevelLayout layout);

/// One stride level of a plan.
struct LevelPlan {
    /// Anchor centres in grid units (column + 0.5, row + 0.5), row-major.
    std::vector<float> anchor_x;
    std::vector<float> anchor_y;
    Shape box_shape;
    Shape score_shape;
    std::size_t h = 0;
    std::size_t w = 0;
    /// DFL bins per side; 1 for direct boxes.
    std::size_t reg_max = 1;
    /// Index of the level's first anchor in the concatenated outputs.
    std::size_t anchor_offset = 0;
    std::optional<Shape> mc_shape;
    /// The model output names of the level's children, which frame tensors carrying them bind by.
    std::string box_name;
    std::string score_name;
    std::string mc_name;
    float stride = 0.0f;
    LevelLayout layout = LevelLayout::Nhwc;
};

/// The per-scale plan: levels in ascending stride, and the kernel arm of every role.
struct PerScalePlan {
    std::vector<LevelPlan> levels;
    std::size_t total_anchors = 0;
    std::size_t nc = 0;
    std::size_t nm = 0;
    std::optional<Shape> protos_shape;
    /// The prototype tensor's model output name (its first child's, else the output's own).
    std::string protos_name;
    std::optional<Shape> proto_nhwc_shape;
    bool apply_sigmoid = false;
    bool f16_outputs = false;
    KernelTier tier;
    BoxEncoding encoding = BoxEncoding::Dfl;
    /// 0 NHWC protos, 1 NCHW protos, 2 no protos output.
    std::uint8_t protos_nchw = 2;
    ScoreLevelDispatch score_dispatch = ScoreLevelDispatch::F32ToF32Scalar;
    std::optional<MaskCoefDispatch> mc_dispatch;
    std::optional<ProtoDispatch> proto_dispatch;
    BoxLevelDispatch box_dispatch = BoxLevelDispatch::DflF32ToF32Scalar;
};

/// One output buffer: all f32 or all f16.
using PerScaleBuffer = std::variant<std::vector<float>, std::vector<f16>>;

/// The buffers every decode writes into, allocated once per decoder and reused, with the transpose
/// scratch for NCHW children (one growable vector per input element type).
struct PerScaleOutputs {
    PerScaleBuffer boxes;
    PerScaleBuffer scores;
    std::optional<PerScaleBuffer> mask_coefs;
    /// Present only for a 4-D `proto_nhwc_shape`.
    std::optional<PerScaleBuffer> protos;
    Shape protos_shape;
    std::vector<std::int8_t> scratch_i8;
    std::vector<std::uint8_t> scratch_u8;
    std::vector<std::int16_t> scratch_i16;
    std::vector<std::uint16_t> scratch_u16;
    std::vector<f16> scratch_f16;
    std::vector<float> scratch_f32;

    /// Zero-filled buffers for the plan's sizes.
    static PerScaleOutputs allocate(bool f16_outputs, std::size_t total_anchors, std::size_t nc, std::size_t nm,
                                    const std::optional<Shape>& proto_nhwc_shape);
};

/// The plan and its buffers behind one lock: decodes on one decoder run one at a time.
struct PerScaleState {
    PerScalePlan plan;
    std::mutex mutex;
    PerScaleOutputs outputs;
    /// f32 copies of f16 output buffers for suppression and extraction, grown once and reused.
    std::vector<float> widened_boxes;
    std::vector<float> widened_scores;
    std::vector<float> widened_mask_coefs;
    std::vector<float> widened_protos;
    /// Storage recycled under the prototype tensors of the returned `ProtoData`s.
    std::shared_ptr<decoder::detail::ProtoBufferPool> proto_buffers;
};

/// The decoder's state for a built plan: the plan and freshly allocated outputs.
std::shared_ptr<PerScaleState> make_state(PerScalePlan plan);

/// Builds the plan when the schema declares per-stride `boxes` and `scores` children (none, without
/// error, otherwise or for anchor boxes). `InvalidConfig` for a malformed plan, `NotSupported` for an
/// element type outside the kernels, `ForcedKernelUnavailable` for a forced tier the processor lacks.
std::expected<std::optional<PerScalePlan>, DecoderError> build_per_scale_plan(const SchemaV2& schema,
                                                                              bool f16_outputs);

/// Read-only views of the filled buffers; they borrow the outputs until the lock is released.
struct PerScaleResult {
    const PerScaleBuffer* boxes = nullptr;
    const PerScaleBuffer* scores = nullptr;
    const PerScaleBuffer* mask_coefs = nullptr;
    const PerScaleBuffer* protos = nullptr;
    std::span<const std::uint64_t> protos_shape;
    std::size_t total_anchors = 0;
    std::size_t nc = 0;
    std::size_t nm = 0;
};

/// Decodes one frame: binds every planned child to the unused tensor named as the child (and of its
/// shape), else to the first unused tensor of equal shape, runs the
/// levels (in parallel when every level is NHWC, else serially through the transpose scratch) and
/// the prototypes. The caller holds the state's lock.
std::expected<PerScaleResult, DecoderError> per_scale_run(const PerScalePlan& plan, PerScaleOutputs& outputs,
                                                          std::span<const tensor::TensorDyn* const> inputs);

/// Runs the levels one after another (`parallel` false) or as jobs of the work pool; for tests.
std::expected<PerScaleResult, DecoderError> per_scale_run_with(const PerScalePlan& plan, PerScaleOutputs& outputs,
                                                               std::span<const tensor::TensorDyn* const> inputs,
                                                               bool parallel);

/// The per-scale route of `Decoder::decode_proto`: the run under the decoder's lock, then suppression,
/// box normalisation and, for segmentation models, prototype extraction.
std::expected<std::optional<ProtoData>, DecoderError> decode_per_scale(
    const Decoder& decoder, std::span<const tensor::TensorDyn* const> outputs, std::vector<DetectBox>& detections);

/// The per-tensor scale and zero point of a bound child (1 and 0 for float tensors); `QuantMissing`
/// for an integer tensor without quantization, `DtypeMismatch` for a type the kernels cannot read.
std::expected<LevelQuant, DecoderError> level_quant(const tensor::TensorDyn& tensor, const char* role,
                                                    std::size_t level);

/// Copies [c, h, w] into [h, w, c]; 1-byte elements take the 16x16 tiled path when c and h*w are
/// both at least 16.
void transpose_nchw_to_nhwc(std::span<const std::uint8_t> src, std::size_t h, std::size_t w, std::size_t c,
                            std::span<std::uint8_t> dst);
void transpose_nchw_to_nhwc(std::span<const std::uint16_t> src, std::size_t h, std::size_t w, std::size_t c,
                            std::span<std::uint16_t> dst);
void transpose_nchw_to_nhwc(std::span<const std::uint32_t> src, std::size_t h, std::size_t w, std::size_t c,
                            std::span<std::uint32_t> dst);

/// Cell centres of a rows x cols grid in cell units, row-major.
std::pair<std::vector<float>, std::vector<float>> anchor_grid(std::uint64_t rows, std::uint64_t cols);
/// The shape a logical output is planned under: its first child's, else its own.
Shape logical_output_shape(const LogicalOutput& output);
/// Whether the first channel-named axis of the output's (first child's) dshape is dimension 1 of a
/// shape with more than three dimensions.
bool is_channels_first(const std::optional<Shape>& shape, const LogicalOutput& output);
/// The size of a child's first channel-named axis, else its last dimension; none for an empty shape.
std::optional<std::uint64_t> child_channel_count(const PhysicalOutput& child);

}  // namespace velmora::decoder::per_scale
