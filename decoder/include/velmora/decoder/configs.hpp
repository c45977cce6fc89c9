#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/decoder/enums.hpp"
#include "velmora/decoder/json_error.hpp"
#include "velmora/decoder/shape.hpp"

/// The legacy output-list configuration: a flat list of typed output records. Besides being the
/// older document form, these records are the view of the outputs that output validation resolves.
namespace velmora::decoder::configs {

struct Detection {
    std::optional<std::vector<AnchorPair>> anchors;
    LegacyDecoderKind decoder = LegacyDecoderKind::Ultralytics;
    std::optional<QuantTuple> quantization;
    Shape shape;
    DShape dshape;
    std::optional<bool> normalized;

    bool operator==(const Detection&) const = default;
};

struct Boxes {
    LegacyDecoderKind decoder = LegacyDecoderKind::Ultralytics;
    std::optional<QuantTuple> quantization;
    Shape shape;
    DShape dshape;
    std::optional<bool> normalized;

    bool operator==(const Boxes&) const = default;
};

/// The fields of the records that carry no more than the common four.
struct PlainOutput {
    LegacyDecoderKind decoder = LegacyDecoderKind::Ultralytics;
    std::optional<QuantTuple> quantization;
    Shape shape;
    DShape dshape;

    bool operator==(const PlainOutput&) const = default;
};

struct Mask : PlainOutput {};
struct Segmentation : PlainOutput {};
struct Protos : PlainOutput {};
struct Scores : PlainOutput {};
struct MaskCoefficients : PlainOutput {};
struct Classes : PlainOutput {};

/// One legacy output, tagged by its "type"; the index is the record's code.
using ConfigOutput =
    std::variant<Detection, Mask, Segmentation, Protos, Scores, Boxes, MaskCoefficients, Classes>;

/// The kind name messages use: "detection", "mask", "segmentation", "protos", "scores", "boxes",
/// "mask_coefficients", "classes".
std::string_view kind_name(const ConfigOutput& output);

/// Reads one entry of "outputs": an object with a "type" key anywhere in it, or an array whose first
/// element is the type name and the rest the record's fields in declaration order.
JsonRead<ConfigOutput> deserialize_config_output(const Json& value);

/// The legacy document.
struct ConfigOutputs {
    std::vector<ConfigOutput> outputs;
    std::optional<Nms> nms;
    std::optional<DecoderVersion> decoder_version;

    /// Reads an object (other keys skipped) or an array [outputs, nms, decoder_version].
    static JsonRead<ConfigOutputs> deserialize(const Json& value);
    bool operator==(const ConfigOutputs&) const = default;
};

}  // namespace velmora::decoder::configs
