/*
 * Reads the legacy decoder configuration from a JSON value. Each output entry is a tagged variant.
 * Its "type" tag, taken from an object's key or from an array's first element, selects the record
 * kind. A constant table of Field entries then assigns each key, or each following array element
 * in table order, to a record member through that member's reader. The top-level document is read
 * the same way with its own three-field table, and its "outputs" list runs
 * deserialize_config_output on each element.
 */
#include "velmora/decoder/configs.hpp"

#include <array>

#include "read.hpp"

namespace velmora::decoder::configs {
namespace {

using detail::assign;
using detail::Field;

// Adapters that let the optional members reuse the plain readers by way of read_optional.
JsonRead<std::optional<QuantTuple>> opt_quant(const Json& v) {
    return detail::read_optional(v, deserialize_quant_tuple);
}
JsonRead<std::optional<bool>> opt_bool(const Json& v) { return detail::read_optional(v, detail::read_bool); }
JsonRead<std::optional<std::vector<AnchorPair>>> opt_anchors(const Json& v) {
    return detail::read_optional(v, [](const Json& list) {
        return detail::read_list(
            list, [](const Json& pair) { return detail::read_anchor_pair(pair, "2 elements in sequence"); });
    });
}

// Used by every kind that has only decoder, quantization, shape and dshape; the order here is also
// the order of values in array form.
template <class R>
constexpr std::array<Field<R>, 4> kPlainFields{{
    {"decoder", false, assign<&R::decoder, deserialize_enum<LegacyDecoderKind>, R>},
    {"quantization", false, assign<&R::quantization, opt_quant, R>},
    {"shape", false, assign<&R::shape, deserialize_shape, R>},
    {"dshape", false, assign<&R::dshape, deserialize_dshape, R>},
}};

// Detection puts anchors first and normalized last, so in array form the element right after the
// tag is the anchor list.
constexpr std::array<Field<Detection>, 6> kDetectionFields{{
    {"anchors", false, assign<&Detection::anchors, opt_anchors, Detection>},
    {"decoder", false, assign<&Detection::decoder, deserialize_enum<LegacyDecoderKind>, Detection>},
    {"quantization", false, assign<&Detection::quantization, opt_quant, Detection>},
    {"shape", false, assign<&Detection::shape, deserialize_shape, Detection>},
    {"dshape", false, assign<&Detection::dshape, deserialize_dshape, Detection>},
    {"normalized", false, assign<&Detection::normalized, opt_bool, Detection>},
}};

// Boxes append normalized after the four shared fields.
constexpr std::array<Field<Boxes>, 5> kBoxesFields{{
    {"decoder", false, assign<&Boxes::decoder, deserialize_enum<LegacyDecoderKind>, Boxes>},
    {"quantization", false, assign<&Boxes::quantization, opt_quant, Boxes>},
    {"shape", false, assign<&Boxes::shape, deserialize_shape, Boxes>},
    {"dshape", false, assign<&Boxes::dshape, deserialize_dshape, Boxes>},
    {"normalized", false, assign<&Boxes::normalized, opt_bool, Boxes>},
}};

/// The "type" names in the order of the variants; "mask_coefs" is a second name of
/// mask_coefficients.
struct TypeName {
    std::string_view name;
    std::size_t index;
};
// Indices follow the order of ConfigOutput's alternatives and the switch in
// deserialize_config_output; two names share index 6.
constexpr std::array<TypeName, 9> kTypeNames{{
    {"detection", 0},
    {"masks", 1},
    {"segmentation", 2},
    {"protos", 3},
    {"scores", 4},
    {"boxes", 5},
    {"mask_coefficients", 6},
    {"mask_coefs", 6},
    {"classes", 7},
}};
// Built at compile time from kTypeNames, so the unknown-variant error lists every accepted name,
// the alias included.
constexpr auto kTypeKeys = [] {
    std::array<std::string_view, kTypeNames.size()> keys{};
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        keys[i] = kTypeNames[i].name;
    }
    return keys;
}();

// Names match exactly and case-sensitively; a tag that is not a string fails as an invalid type.
JsonRead<std::size_t> read_type_tag(const Json& tag) {
    if (!tag.is_string()) {
        return std::unexpected(detail::invalid_type(tag, "variant identifier"));
    }
    const auto& text = tag.get_ref<const std::string&>();
    for (const auto& entry : kTypeNames) {
        if (entry.name == text) {
            return entry.index;
        }
    }
    return std::unexpected(detail::unknown_variant(text, kTypeKeys));
}

/// Reads the record of kind R from the entry's object (the "type" key is not a field of any
/// record, so it is skipped like any other unknown key) or from the array elements after the tag.
template <class R, std::size_t N>
JsonRead<ConfigOutput> read_kind(const Json& value, const std::array<Field<R>, N>& fields) {
    // Object form reads by key; array form skips the tag at element 0 and reads the remaining
    // elements by position against the same field table.
    const std::span<const Field<R>> span(fields);
    JsonRead<R> record = value.is_object() ? detail::read_object<R>(value, span)
                                           : detail::read_array<R>(detail::elements(value).subspan(1), span,
                                                                   "", detail::ExtraElements::InSequence);
    if (!record) {
        return std::unexpected(std::move(record).error());
    }
    return ConfigOutput{std::move(*record)};
}

template <class R>
JsonRead<ConfigOutput> read_plain(const Json& value) {
    return read_kind<R>(value, kPlainFields<R>);
}

JsonRead<std::vector<ConfigOutput>> read_outputs(const Json& v) {
    return detail::read_list(v, deserialize_config_output);
}
JsonRead<std::optional<Nms>> opt_nms(const Json& v) {
    return detail::read_optional(v, deserialize_enum<Nms>);
}
JsonRead<std::optional<DecoderVersion>> opt_version(const Json& v) {
    return detail::read_optional(v, deserialize_enum<DecoderVersion>);
}

constexpr std::array<Field<ConfigOutputs>, 3> kDocumentFields{{
    {"outputs", false, assign<&ConfigOutputs::outputs, read_outputs, ConfigOutputs>},
    {"nms", false, assign<&ConfigOutputs::nms, opt_nms, ConfigOutputs>},
    {"decoder_version", false, assign<&ConfigOutputs::decoder_version, opt_version, ConfigOutputs>},
}};

}  // namespace

// Indexed by the variant's active alternative, so this list must keep the order of ConfigOutput's
// alternatives.
std::string_view kind_name(const ConfigOutput& output) {
    static constexpr std::array<std::string_view, 8> kNames{
        "detection", "mask", "segmentation", "protos", "scores", "boxes", "mask_coefficients", "classes"};
    return kNames[output.index()];
}

JsonRead<ConfigOutput> deserialize_config_output(const Json& value) {
    // The placeholder error is replaced in each branch that goes on; the other branches return
    // before it is read.
    JsonRead<std::size_t> kind = std::unexpected(JsonError{});
    if (value.is_object()) {
        const auto tag = value.find("type");
        if (tag == value.end()) {
            return std::unexpected(detail::missing_field("type"));
        }
        kind = read_type_tag(*tag);
    } else if (value.is_array()) {
        // An empty array has no tag and is reported as a missing "type" field, the same as an
        // object without the key.
        if (value.empty()) {
            return std::unexpected(detail::missing_field("type"));
        }
        kind = read_type_tag(value.front());
    } else {
        return std::unexpected(detail::invalid_type(value, "internally tagged enum ConfigOutput"));
    }
    if (!kind) {
        return std::unexpected(std::move(kind).error());
    }
    switch (*kind) {
        case 0:
            return read_kind<Detection>(value, kDetectionFields);
        case 1:
            return read_plain<Mask>(value);
        case 2:
            return read_plain<Segmentation>(value);
        case 3:
            return read_plain<Protos>(value);
        case 4:
            return read_plain<Scores>(value);
        case 5:
            return read_kind<Boxes>(value, kBoxesFields);
        case 6:
            return read_plain<MaskCoefficients>(value);
        // Index 7 is the only value left, since read_type_tag returns only indices found in
        // kTypeNames.
        default:
            return read_plain<Classes>(value);
    }
}

// Object form reads by key; array form reads by position in the order outputs, nms,
// decoder_version, with FewerInArray passed as the element-count mode. Any other JSON type is an
// error.
JsonRead<ConfigOutputs> ConfigOutputs::deserialize(const Json& value) {
    const std::span<const Field<ConfigOutputs>> fields(kDocumentFields);
    if (value.is_object()) {
        return detail::read_object(value, fields);
    }
    if (value.is_array()) {
        return detail::read_array(detail::elements(value), fields, "", detail::ExtraElements::FewerInArray);
    }
    return std::unexpected(detail::invalid_type(value, "struct ConfigOutputs"));
}

}  // namespace velmora::decoder::configs
