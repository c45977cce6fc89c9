#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/decoder/enums.hpp"
#include "velmora/decoder/json_error.hpp"
#include "velmora/decoder/shape.hpp"

namespace velmora::decoder {

/// The schema's quantization of one output (distinct from the tensor library's).
struct Quantization {
    /// One scale per tensor, or one per channel.
    std::vector<float> scale;
    std::optional<std::vector<std::int32_t>> zero_point;
    /// The channel axis of per-channel quantization.
    std::optional<std::uint64_t> axis;
    std::optional<DType> dtype;

    /// Reads the object form {"scale": ...} or the array form [scale, zero_point, axis, dtype].
    static JsonRead<Quantization> deserialize(const Json& value);
    bool operator==(const Quantization&) const = default;
};

/// One physical tensor of a logical output: a per-scale child or a part of a channel split.
struct PhysicalOutput {
    /// The model output tensor this child binds to.
    std::string name;
    std::optional<PhysicalType> type;
    Shape shape;
    DShape dshape;
    DType dtype = DType::Int8;
    std::optional<Quantization> quantization;
    std::optional<Stride> stride;
    std::optional<std::uint64_t> scale_index;
    std::optional<Activation> activation_applied;
    std::optional<Activation> activation_required;

    static JsonRead<PhysicalOutput> deserialize(const Json& value);
    bool operator==(const PhysicalOutput&) const = default;
};

/// One output the decoder consumes: boxes, scores, mask coefficients, prototypes, ...
struct LogicalOutput {
    std::optional<std::string> name;
    std::optional<LogicalType> type;
    Shape shape;
    DShape dshape;
    std::optional<DecoderKind> decoder;
    std::optional<BoxEncoding> encoding;
    std::optional<ScoreFormat> score_format;
    std::optional<bool> normalized;
    /// Absent and empty differ: the anchor-based layouts require the list.
    std::optional<std::vector<AnchorPair>> anchors;
    std::optional<Stride> stride;
    std::optional<DType> dtype;
    std::optional<Quantization> quantization;
    /// The physical tensors that make up this output; empty when it is one tensor.
    std::vector<PhysicalOutput> outputs;
    std::optional<Activation> activation_applied;
    std::optional<Activation> activation_required;

    static JsonRead<LogicalOutput> deserialize(const Json& value);
    bool operator==(const LogicalOutput&) const = default;
};

/// The model input.
struct InputSpec {
    Shape shape;
    DShape dshape;
    std::optional<std::string> cameraadaptor;

    static JsonRead<InputSpec> deserialize(const Json& value);
    bool operator==(const InputSpec&) const = default;
};

/// Version 2 of the decoder configuration.
struct SchemaV2 {
    std::uint32_t schema_version = 2;
    std::optional<InputSpec> input;
    std::vector<LogicalOutput> outputs;
    std::optional<NmsMode> nms;
    std::optional<DecoderVersion> decoder_version;

    /// Reads the whole document: an object (keys of other sections skipped) or an array holding the
    /// five fields in order. The first malformed member ends the read.
    static JsonRead<SchemaV2> deserialize(const Json& value);
    bool operator==(const SchemaV2&) const = default;
};

}  // namespace velmora::decoder
