#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "velmora/decoder/error.hpp"
#include "velmora/decoder/schema.hpp"
#include "velmora/decoder/view.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::decoder {

/// The per-tensor quantization a merge converts integer tensors with.
struct MergeQuant {
    float scale = 1.0f;
    std::int32_t zero_point = 0;
    /// The configuration gave an empty scale list: converting an integer tensor with it fails
    /// rather than turning every value into 0.
    bool scale_missing = false;

    bool operator==(const MergeQuant&) const = default;
};

struct MergeChild {
    Shape shape;
    std::optional<MergeQuant> quantization;

    bool operator==(const MergeChild&) const = default;
};

/// How one logical output is made from the frame's tensors.
struct MergeStep {
    enum class Kind : std::uint8_t { Single, ChannelConcat };
    Kind kind = Kind::Single;
    /// Single: the logical output's shape; ChannelConcat: the shape expected after the join.
    Shape shape;
    std::optional<MergeQuant> quantization;
    std::vector<MergeChild> children;
    /// Positions of the dshape's `padding` entries, highest first.
    std::vector<std::size_t> padding_axes;
    std::size_t concat_axis = 0;

    bool operator==(const MergeStep&) const = default;
};

/// One step per typed logical output, in order. `NotSupported` for per-channel quantization and
/// strided children; `InvalidConfig` for split children without a named channel axis.
std::expected<std::vector<MergeStep>, DecoderError> build_merge_program(std::span<const LogicalOutput> outputs);

/// Runs the program over the frame's tensors: each step binds its tensors (exact shape first, then
/// same element count with a permutation of axes; a tensor is bound once per frame), converts them
/// to f32 (integers as q x scale - zero_point x scale), joins split children along the channel axis
/// and drops size-1 padding axes. One array per step, in program order.
std::expected<std::vector<ArrayF32>, DecoderError> merge_outputs(std::span<const MergeStep> program,
                                                                 std::span<const tensor::TensorDyn* const> outputs);

}  // namespace velmora::decoder
