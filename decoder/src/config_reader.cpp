/*
 * Turns a decoder configuration document into a SchemaV2. parse_decoder_config reads the declared
 * version first. A version above kMaxSchemaVersion is refused, version 2 is deserialized directly,
 * and every other version is read in the legacy format and converted. In the conversion, a visitor
 * maps each legacy output record to a LogicalOutput: it copies the fields all kinds share, then
 * sets encoding, normalization or score format by kind. The legacy NMS mode and decoder version
 * are mapped as well. The YAML entry point parses text into the same JSON value and then takes the
 * same path.
 */
#include "velmora/decoder/config_reader.hpp"

#include <type_traits>

#include "read.hpp"

namespace velmora::decoder {
namespace {

// An absent legacy quantization stays absent; a present one becomes one-element scale and
// zero-point lists.
std::optional<Quantization> convert_quant(const std::optional<QuantTuple>& q) {
    if (!q) {
        return std::nullopt;
    }
    Quantization out;
    out.scale = {q->scale};
    out.zero_point = std::vector<std::int32_t>{q->zero_point};
    return out;
}

// Any kind other than Quillon maps to Ultralytics.
DecoderKind convert_decoder(LegacyDecoderKind kind) {
    return kind == LegacyDecoderKind::Quillon ? DecoderKind::Quillon : DecoderKind::Ultralytics;
}

// Copies the fields every legacy record kind carries, converting only the decoder kind and
// quantization.
template <class R>
LogicalOutput common_fields(const R& record, LogicalType type) {
    LogicalOutput out;
    out.type = type;
    out.shape = record.shape;
    out.dshape = record.dshape;
    out.decoder = convert_decoder(record.decoder);
    out.quantization = convert_quant(record.quantization);
    return out;
}

LogicalOutput convert(const configs::ConfigOutput& output) {
    return std::visit(
        [](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, configs::Detection>) {
                LogicalOutput out = common_fields(record, LogicalType::Detection);
                // Ultralytics detection is direct encoding; otherwise present anchors mean anchor
                // encoding, and with neither the encoding keeps whatever default LogicalOutput
                // gives it.
                if (record.decoder == LegacyDecoderKind::Ultralytics) {
                    out.encoding = BoxEncoding::Direct;
                } else if (record.anchors) {
                    out.encoding = BoxEncoding::Anchor;
                }
                out.normalized = record.normalized;
                out.anchors = record.anchors;
                return out;
            } else if constexpr (std::is_same_v<R, configs::Boxes>) {
                LogicalOutput out = common_fields(record, LogicalType::Boxes);
                out.encoding = BoxEncoding::Direct;
                out.normalized = record.normalized;
                return out;
            } else if constexpr (std::is_same_v<R, configs::Scores>) {
                LogicalOutput out = common_fields(record, LogicalType::Scores);
                out.score_format = ScoreFormat::PerClass;
                return out;
            } else if constexpr (std::is_same_v<R, configs::Mask>) {
                return common_fields(record, LogicalType::Masks);
            } else if constexpr (std::is_same_v<R, configs::Segmentation>) {
                return common_fields(record, LogicalType::Segmentation);
            } else if constexpr (std::is_same_v<R, configs::Protos>) {
                return common_fields(record, LogicalType::Protos);
            } else if constexpr (std::is_same_v<R, configs::MaskCoefficients>) {
                return common_fields(record, LogicalType::MaskCoefs);
            } else {
                // The static_assert stops compilation if ConfigOutput gains an alternative that no
                // branch above handles.
                static_assert(std::is_same_v<R, configs::Classes>);
                return common_fields(record, LogicalType::Classes);
            }
        },
        output);
}

std::optional<NmsMode> convert_nms(std::optional<Nms> nms) {
    if (!nms) {
        return std::nullopt;
    }
    // Any mode other than ClassAware maps to ClassAgnostic.
    return *nms == Nms::ClassAware ? NmsMode::ClassAware : NmsMode::ClassAgnostic;
}

/// The version a document declares: "schema_version" when it is an integer of 0 or more, else 1.
std::uint64_t sniff_version(const Json& value) {
    // A value of 2.5 or the string "2" is not an integer, so it reads as version 1 and takes the
    // legacy path.
    if (!value.is_object()) {
        return 1;
    }
    const auto member = value.find("schema_version");
    if (member == value.end()) {
        return 1;
    }
    // Unsigned and signed JSON integers are separate cases; a signed one is taken only when it is
    // not negative.
    if (member->is_number_unsigned()) {
        return member->get<std::uint64_t>();
    }
    if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(member->get<std::int64_t>());
    }
    return 1;
}

}  // namespace

// Each legacy output yields exactly one logical output, in the same order; no conversion step here
// fails, so the result always holds a value.
std::expected<std::vector<LogicalOutput>, DecoderError> legacy_to_schema_v2(
    std::span<const configs::ConfigOutput> outputs) {
    std::vector<LogicalOutput> out;
    out.reserve(outputs.size());
    for (const auto& output : outputs) {
        out.push_back(convert(output));
    }
    return out;
}

std::expected<SchemaV2, DecoderError> parse_decoder_config(const Json& value) {
    const std::uint64_t version = sniff_version(value);
    // Checked before any deserialization, so a newer document is refused with a message naming
    // both its version and the highest one supported.
    if (version > kMaxSchemaVersion) {
        return std::unexpected(DecoderError::not_supported(
            "schema_version " + std::to_string(version) +
            " is not supported by this HAL (maximum supported version is " +
            std::to_string(kMaxSchemaVersion) + "); upgrade the HAL or downgrade the metadata."));
    }
    // Only version 2 is read in the new format; versions 0 and 1 alike fall through to the legacy
    // reader.
    if (version == 2) {
        auto schema = SchemaV2::deserialize(value);
        if (!schema) {
            return std::unexpected(DecoderError::json(std::move(schema).error()));
        }
        return std::move(*schema);
    }
    auto legacy = configs::ConfigOutputs::deserialize(value);
    if (!legacy) {
        return std::unexpected(DecoderError::json(std::move(legacy).error()));
    }
    auto outputs = legacy_to_schema_v2(legacy->outputs);
    if (!outputs) {
        return std::unexpected(std::move(outputs).error());
    }
    // A converted legacy document is labelled version 2, so callers see one schema whatever was
    // read.
    SchemaV2 schema;
    schema.schema_version = 2;
    schema.outputs = std::move(*outputs);
    schema.nms = convert_nms(legacy->nms);
    schema.decoder_version = legacy->decoder_version;
    return schema;
}

// A YAML parse error is returned as it is; a parsed value goes through the same version handling
// as JSON input.
std::expected<SchemaV2, DecoderError> parse_decoder_config_yaml(std::string_view text) {
    auto value = parse_yaml_value(text);
    if (!value) {
        return std::unexpected(std::move(value).error());
    }
    return parse_decoder_config(*value);
}

}  // namespace velmora::decoder
