/*
 * Reads the shape-related fields of a decoder config from JSON values and formats shapes back as
 * text. A fixed table pairs each DimName with a lower-case display text and a capitalised debug
 * text; display_text and debug_text look a row up by the enumerator's value, and dim_name_from
 * searches the display texts. The untagged forms (dshape element, one-or-many scales and zero
 * points, stride) are tried form by form and return one fixed mismatch text when no form fits. The
 * quant tuple and plain list readers pass on the error of the failing detail reader instead.
 */
#include "velmora/decoder/shape.hpp"

#include <array>
#include <variant>

#include "read.hpp"

namespace velmora::decoder {
namespace {

struct DimText {
    std::string_view display;
    std::string_view debug;
};

// Rows are found by casting a DimName to an index, so row order must follow the enumerator order.
constexpr std::array<DimText, 11> kDimTexts{{
    {"batch", "Batch"},
    {"height", "Height"},
    {"width", "Width"},
    {"num_classes", "NumClasses"},
    {"num_features", "NumFeatures"},
    {"num_boxes", "NumBoxes"},
    {"num_protos", "NumProtos"},
    {"num_anchors_x_features", "NumAnchorsXFeatures"},
    {"padding", "Padding"},
    {"box_coords", "BoxCoords"},
    {"unknown", "Unknown"},
}};
// Ties the table length to the enumerator count up to Unknown, so every value up to Unknown
// indexes a real row.
static_assert(kDimTexts.size() == static_cast<std::size_t>(DimName::Unknown) + 1);

// Returned when no accepted form matches; they do not say which form came closest or why it
// failed.
constexpr std::string_view kDShapeItemMismatch = "data did not match any variant of untagged enum DShapeItem";
constexpr std::string_view kOneOrManyMismatch = "data did not match any variant of untagged enum OneOrMany";
constexpr std::string_view kStrideMismatch = "data did not match any variant of untagged enum Stride";

/// A name as a string, or in the enumeration form {"name": null}. Any string is a name.
std::optional<DimName> read_dim_name(const Json& value) {
    // Any string is accepted, and an unrecognised one becomes Unknown rather than an error.
    if (value.is_string()) {
        return dim_name_from(value.get_ref<const std::string&>());
    }
    // Only a one-member object whose value is null is a name, so {"height": 1} is not a name here.
    if (value.is_object() && value.size() == 1) {
        const auto member = value.items().begin();
        if (member.value().is_null()) {
            return dim_name_from(member.key());
        }
    }
    return std::nullopt;
}

/// A non-negative integer size, without an error text: the untagged forms report their own.
std::optional<std::uint64_t> read_size(const Json& value) {
    // The error from read_u64 is dropped; the caller reports its own mismatch text.
    auto v = detail::read_u64(value);
    return v ? std::optional(*v) : std::nullopt;
}

/// A dshape element as written: a (name, size) pair, or a map whose names collapsed to a list of
/// distinct names, later values winning.
using DShapeItem = std::variant<DimEntry, std::vector<DimEntry>>;

// An array must hold exactly a name and a size, as ["height", 480]. An object gives one entry per
// distinct name. Because every unrecognised key becomes Unknown, {"foo": 1, "bar": 2} collapses to
// a single (Unknown, 2) entry.
std::optional<DShapeItem> read_dshape_item(const Json& value) {
    if (value.is_array()) {
        const auto items = detail::elements(value);
        if (items.size() != 2) {
            return std::nullopt;
        }
        const auto name = read_dim_name(items[0]);
        const auto size = read_size(items[1]);
        if (!name || !size) {
            return std::nullopt;
        }
        return DShapeItem{DimEntry{*name, *size}};
    }
    if (value.is_object()) {
        std::vector<DimEntry> entries;
        for (const auto& [key, member] : value.items()) {
            const auto size = read_size(member);
            if (!size) {
                return std::nullopt;
            }
            const DimName name = dim_name_from(key);
            // Overwrites the size of an earlier entry with the same name, so the first position is
            // kept and the last value wins.
            bool replaced = false;
            for (auto& entry : entries) {
                if (entry.name == name) {
                    entry.size = *size;
                    replaced = true;
                }
            }
            if (!replaced) {
                entries.push_back({name, *size});
            }
        }
        return DShapeItem{std::move(entries)};
    }
    return std::nullopt;
}

}  // namespace

std::string_view display_text(DimName name) { return kDimTexts[static_cast<std::size_t>(name)].display; }
std::string_view debug_text(DimName name) { return kDimTexts[static_cast<std::size_t>(name)].debug; }

DimName dim_name_from(std::string_view text) {
    // The loop stops before the last row, so the text "unknown" matches no row and still reaches
    // the Unknown result below.
    for (std::size_t i = 0; i + 1 < kDimTexts.size(); ++i) {
        if (kDimTexts[i].display == text) {
            return static_cast<DimName>(i);
        }
    }
    return DimName::Unknown;
}

// For {(Height, 480), (Width, 640)} this gives "[(Height, 480), (Width, 640)]"; an empty span
// gives "[]".
std::string debug_text(std::span<const DimEntry> dshape) {
    std::string out = "[";
    for (std::size_t i = 0; i < dshape.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "(";
        out += debug_text(dshape[i].name);
        out += ", ";
        out += std::to_string(dshape[i].size);
        out += ")";
    }
    out += "]";
    return out;
}

// Shape {1, 3} becomes "[1, 3]", and an empty shape becomes "[]".
std::string format_shape(std::span<const std::uint64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(shape[i]);
    }
    out += "]";
    return out;
}

JsonRead<DShape> deserialize_dshape(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(detail::invalid_type(value, detail::kExpectSequence));
    }
    // Every element is read before any is turned into an entry, so a malformed element later in
    // the list wins over a map element with the wrong number of names.
    std::vector<DShapeItem> items;
    items.reserve(value.size());
    for (const Json& element : detail::elements(value)) {
        auto item = read_dshape_item(element);
        if (!item) {
            return std::unexpected(detail::custom(std::string(kDShapeItemMismatch)));
        }
        items.push_back(std::move(*item));
    }
    DShape out;
    out.reserve(items.size());
    for (const auto& item : items) {
        if (const auto* entry = std::get_if<DimEntry>(&item)) {
            out.push_back(*entry);
            continue;
        }
        // A map element is accepted only if it collapsed to one entry. {"height": 480} passes,
        // {"height": 480, "width": 640} fails, and {"foo": 1, "bar": 2} passes as one Unknown
        // entry.
        const auto& map = std::get<std::vector<DimEntry>>(item);
        if (map.size() != 1) {
            return std::unexpected(detail::custom("dshape map entry must have exactly one key"));
        }
        out.push_back(map.front());
    }
    return out;
}

JsonRead<Shape> deserialize_shape(const Json& value) { return detail::read_list(value, detail::read_u64); }

JsonRead<std::vector<float>> deserialize_scales(const Json& value) {
    // A lone number is tried first, so 0.5 gives {0.5} and [0.5, 0.25] is kept as a list; the
    // errors of both failed attempts are dropped.
    if (auto one = detail::read_f32(value)) {
        return std::vector<float>{*one};
    }
    if (auto many = detail::read_list(value, detail::read_f32)) {
        return std::move(*many);
    }
    return std::unexpected(detail::custom(std::string(kOneOrManyMismatch)));
}

JsonRead<std::optional<std::vector<std::int32_t>>> deserialize_zero_points(const Json& value) {
    // Null means no zero points at all, which is distinct from an empty list.
    if (value.is_null()) {
        return std::nullopt;
    }
    if (auto one = detail::read_i32(value)) {
        return std::optional(std::vector<std::int32_t>{*one});
    }
    if (auto many = detail::read_list(value, detail::read_i32)) {
        return std::optional(std::move(*many));
    }
    return std::unexpected(detail::custom(std::string(kOneOrManyMismatch)));
}

JsonRead<Stride> deserialize_stride(const Json& value) {
    // A single value such as 16 gives {16, none}, and [16, 8] gives {16, 8}. Any other array
    // length, or an element that is not u32, falls through to the mismatch text.
    if (auto one = detail::read_u32(value)) {
        return Stride{*one, std::nullopt};
    }
    if (value.is_array() && value.size() == 2) {
        const auto items = detail::elements(value);
        auto a = detail::read_u32(items[0]);
        auto b = detail::read_u32(items[1]);
        if (a && b) {
            return Stride{*a, *b};
        }
    }
    return std::unexpected(detail::custom(std::string(kStrideMismatch)));
}

JsonRead<QuantTuple> deserialize_quant_tuple(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(detail::invalid_type(value, "tuple struct QuantTuple"));
    }
    const auto items = detail::elements(value);
    constexpr std::string_view kShort = "tuple struct QuantTuple with 2 elements";
    // Errors follow reading order. [] reports length 0; a bad scale is reported before a missing
    // second element; [0.5] reports length 1; and [0.5, 3, 7] reports length 3 against "2 elements
    // in sequence".
    if (items.empty()) {
        return std::unexpected(detail::invalid_length(0, kShort));
    }
    auto scale = detail::read_f32(items[0]);
    if (!scale) {
        return std::unexpected(std::move(scale).error());
    }
    if (items.size() < 2) {
        return std::unexpected(detail::invalid_length(1, kShort));
    }
    auto zero_point = detail::read_i32(items[1]);
    if (!zero_point) {
        return std::unexpected(std::move(zero_point).error());
    }
    if (items.size() > 2) {
        return std::unexpected(detail::invalid_length(items.size(), "2 elements in sequence"));
    }
    return QuantTuple{*scale, *zero_point};
}

}  // namespace velmora::decoder
