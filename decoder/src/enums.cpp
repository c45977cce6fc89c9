/*
 * Converts decoder enum values to and from their JSON string keys through one constexpr table per
 * enum type. Parsing scans the table in order for an exact, case-sensitive key, and a miss reports
 * the text together with every key of that table. The reverse lookups take the first entry holding
 * the value, so where a table maps two keys to one value, the earlier key is the one written back.
 * deserialize_enum accepts a bare string or a one-member map whose value is null, for all eleven
 * instantiated enum types.
 */
#include "velmora/decoder/enums.hpp"

#include <array>
#include <span>

#include "read.hpp"

namespace velmora::decoder {
namespace {

template <class E>
struct KeyEntry {
    // The text matched when reading and returned by key().
    std::string_view key;
    E value;
    // The label returned by debug_name(), which can differ from the key.
    std::string_view name;
};

// Each table lists the keys in document order, second keys in their place; the unknown-variant
// message lists them in this order.
template <class E>
struct Table;

template <>
struct Table<LogicalType> {
    using E = LogicalType;
    static constexpr std::array<KeyEntry<E>, 11> entries{{
        {"boxes", E::Boxes, "Boxes"},
        {"scores", E::Scores, "Scores"},
        {"objectness", E::Objectness, "Objectness"},
        {"classes", E::Classes, "Classes"},
        {"mask_coefs", E::MaskCoefs, "MaskCoefs"},
        {"protos", E::Protos, "Protos"},
        {"landmarks", E::Landmarks, "Landmarks"},
        {"detections", E::Detections, "Detections"},
        {"segmentation", E::Segmentation, "Segmentation"},
        {"masks", E::Masks, "Masks"},
        {"detection", E::Detection, "Detection"},
    }};
};

template <>
struct Table<PhysicalType> {
    using E = PhysicalType;
    // Every LogicalType key plus boxes_xy and boxes_wh, which only the physical type accepts.
    static constexpr std::array<KeyEntry<E>, 13> entries{{
        {"boxes", E::Boxes, "Boxes"},
        {"scores", E::Scores, "Scores"},
        {"objectness", E::Objectness, "Objectness"},
        {"classes", E::Classes, "Classes"},
        {"mask_coefs", E::MaskCoefs, "MaskCoefs"},
        {"protos", E::Protos, "Protos"},
        {"landmarks", E::Landmarks, "Landmarks"},
        {"detections", E::Detections, "Detections"},
        {"segmentation", E::Segmentation, "Segmentation"},
        {"masks", E::Masks, "Masks"},
        {"detection", E::Detection, "Detection"},
        {"boxes_xy", E::BoxesXy, "BoxesXy"},
        {"boxes_wh", E::BoxesWh, "BoxesWh"},
    }};
};

template <>
struct Table<BoxEncoding> {
    using E = BoxEncoding;
    // "ltrb" is a second key for Direct: it parses to Direct, but key(Direct) gives "direct"
    // because that entry comes first.
    static constexpr std::array<KeyEntry<E>, 4> entries{{
        {"dfl", E::Dfl, "Dfl"},
        {"direct", E::Direct, "Direct"},
        {"ltrb", E::Direct, "Direct"},
        {"anchor", E::Anchor, "Anchor"},
    }};
};

template <>
struct Table<ScoreFormat> {
    using E = ScoreFormat;
    static constexpr std::array<KeyEntry<E>, 2> entries{{
        {"per_class", E::PerClass, "PerClass"},
        {"obj_x_class", E::ObjXClass, "ObjXClass"},
    }};
};

template <>
struct Table<Activation> {
    using E = Activation;
    static constexpr std::array<KeyEntry<E>, 3> entries{{
        {"sigmoid", E::Sigmoid, "Sigmoid"},
        {"softmax", E::Softmax, "Softmax"},
        {"tanh", E::Tanh, "Tanh"},
    }};
};

template <>
struct Table<DecoderKind> {
    using E = DecoderKind;
    static constexpr std::array<KeyEntry<E>, 2> entries{{
        {"quillon", E::Quillon, "Quillon"},
        {"ultralytics", E::Ultralytics, "Ultralytics"},
    }};
};

template <>
struct Table<LegacyDecoderKind> {
    using E = LegacyDecoderKind;
    // "yolov8" parses to Ultralytics here, while key(Ultralytics) still gives "ultralytics".
    static constexpr std::array<KeyEntry<E>, 3> entries{{
        {"quillon", E::Quillon, "Quillon"},
        {"ultralytics", E::Ultralytics, "Ultralytics"},
        {"yolov8", E::Ultralytics, "Ultralytics"},
    }};
};

template <>
struct Table<DecoderVersion> {
    using E = DecoderVersion;
    static constexpr std::array<KeyEntry<E>, 4> entries{{
        {"yolov5", E::Yolov5, "Yolov5"},
        {"yolov8", E::Yolov8, "Yolov8"},
        {"yolo11", E::Yolo11, "Yolo11"},
        {"yolo26", E::Yolo26, "Yolo26"},
    }};
};

template <>
struct Table<NmsMode> {
    using E = NmsMode;
    static constexpr std::array<KeyEntry<E>, 2> entries{{
        {"class_agnostic", E::ClassAgnostic, "ClassAgnostic"},
        {"class_aware", E::ClassAware, "ClassAware"},
    }};
};

template <>
struct Table<Nms> {
    using E = Nms;
    // Unlike NmsMode, this table also accepts "auto".
    static constexpr std::array<KeyEntry<E>, 3> entries{{
        {"auto", E::Auto, "Auto"},
        {"class_agnostic", E::ClassAgnostic, "ClassAgnostic"},
        {"class_aware", E::ClassAware, "ClassAware"},
    }};
};

template <>
struct Table<DType> {
    using E = DType;
    // Only these eight keys parse; no entry exists for a 64-bit integer or f64 type.
    static constexpr std::array<KeyEntry<E>, 8> entries{{
        {"int8", E::Int8, "Int8"},
        {"uint8", E::Uint8, "Uint8"},
        {"int16", E::Int16, "Int16"},
        {"uint16", E::Uint16, "Uint16"},
        {"int32", E::Int32, "Int32"},
        {"uint32", E::Uint32, "Uint32"},
        {"float16", E::Float16, "Float16"},
        {"float32", E::Float32, "Float32"},
    }};
};

template <class E>
constexpr auto key_list() {
    constexpr auto& entries = Table<E>::entries;
    std::array<std::string_view, entries.size()> keys{};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys[i] = entries[i].key;
    }
    return keys;
}

template <class E>
JsonRead<E> match_key(std::string_view text) {
    // Linear scan; the first exact match wins.
    for (const auto& entry : Table<E>::entries) {
        if (entry.key == text) {
            return entry.value;
        }
    }
    // Built once per enum type, at compile time, since the table is constexpr.
    static constexpr auto kKeys = key_list<E>();
    return std::unexpected(detail::unknown_variant(text, kKeys));
}

}  // namespace

template <class E>
std::string_view key(E value) {
    // A value absent from the table, such as one cast from an out-of-range integer, gives "?".
    for (const auto& entry : Table<E>::entries) {
        if (entry.value == value) {
            return entry.key;
        }
    }
    return "?";
}

template <class E>
std::string_view debug_name(E value) {
    // The same first-match search as key(), returning the label; an absent value also gives "?".
    for (const auto& entry : Table<E>::entries) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    return "?";
}

template <class E>
JsonRead<E> deserialize_enum(const Json& value) {
    // A string is the plain form: "sigmoid" reads as Activation::Sigmoid.
    if (value.is_string()) {
        return match_key<E>(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        // Member count first, then the name, then the value.
        if (value.size() != 1) {
            // Zero or several members fail here before any name is looked at, so {} and a
            // two-member map get the same message.
            return std::unexpected(detail::invalid_value("map", "map with a single key"));
        }
        const auto member = value.items().begin();
        // An unknown name is reported before the member's value is examined.
        auto result = match_key<E>(member.key());
        if (!result) {
            return result;
        }
        const Json& unit = member.value();
        // Only LegacyDecoderKind also takes an empty object as the unit: {"yolov8": {}} reads as
        // Ultralytics, while {"sigmoid": {}} fails for Activation.
        const bool empty_map_accepted =
            std::is_same_v<E, LegacyDecoderKind> && unit.is_object() && unit.empty();
        if (!unit.is_null() && !empty_map_accepted) {
            return std::unexpected(detail::invalid_type(unit, "unit"));
        }
        return result;
    }
    // Numbers, booleans, arrays and a bare null all end here.
    return std::unexpected(detail::invalid_type(value, "string or map"));
}

// Instantiates key, debug_name and deserialize_enum for each enum type listed below.
#define VELMORA_DECODER_ENUM(E)                 \
    template std::string_view key<E>(E);        \
    template std::string_view debug_name<E>(E); \
    template JsonRead<E> deserialize_enum<E>(const Json&);

VELMORA_DECODER_ENUM(LogicalType)
VELMORA_DECODER_ENUM(PhysicalType)
VELMORA_DECODER_ENUM(BoxEncoding)
VELMORA_DECODER_ENUM(ScoreFormat)
VELMORA_DECODER_ENUM(Activation)
VELMORA_DECODER_ENUM(DecoderKind)
VELMORA_DECODER_ENUM(LegacyDecoderKind)
VELMORA_DECODER_ENUM(DecoderVersion)
VELMORA_DECODER_ENUM(NmsMode)
VELMORA_DECODER_ENUM(Nms)
VELMORA_DECODER_ENUM(DType)

#undef VELMORA_DECODER_ENUM

}  // namespace velmora::decoder
