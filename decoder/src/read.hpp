#pragma once

// The typed reader under every configuration record: value descriptions, the fixed message
// templates, number conversions and the object/array record framework.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/decoder/json_error.hpp"

namespace velmora::decoder::detail {

/// How a value is named in invalid-type messages: integer `2`, floating point `0.5`, boolean
/// `true`, null, sequence, map, string "abc".
std::string describe(const Json& value);
/// The text of a float in messages: the shortest form that reads back, with ".0" when it would
/// otherwise look like an integer.
std::string format_float(double value);

JsonError invalid_type(const Json& found, std::string_view expected);
JsonError invalid_value(std::string_view found, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view key);
JsonError unknown_variant(std::string_view name, std::span<const std::string_view> keys);
JsonError custom(std::string message);

/// "`a` or `b`" for two keys, "one of `a`, `b`, `c`" for more, "`a`" for one.
std::string expected_keys(std::span<const std::string_view> keys);

inline constexpr std::string_view kExpectU32 = "an unsigned 32-bit integer";
inline constexpr std::string_view kExpectU64 = "an unsigned 64-bit integer";
inline constexpr std::string_view kExpectI32 = "a signed 32-bit integer";
inline constexpr std::string_view kExpectF32 = "a 32-bit float";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";

JsonRead<std::uint64_t> read_u64(const Json& value);
JsonRead<std::uint32_t> read_u32(const Json& value);
JsonRead<std::int32_t> read_i32(const Json& value);
/// Any JSON number, rounded to the nearest 32-bit float (beyond the range: infinity).
JsonRead<float> read_f32(const Json& value);
JsonRead<bool> read_bool(const Json& value);
JsonRead<std::string> read_string(const Json& value);

/// The elements of an array value.
inline std::span<const Json> elements(const Json& array) {
    const auto& vec = array.get_ref<const Json::array_t&>();
    return {vec.data(), vec.size()};
}

/// A JSON array whose entries are each read by `read`, in order.
template <class F>
auto read_list(const Json& value, F&& read)
    -> JsonRead<std::vector<typename decltype(read(value))::value_type>> {
    using T = typename decltype(read(value))::value_type;
    if (!value.is_array()) {
        return std::unexpected(invalid_type(value, kExpectSequence));
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& entry : elements(value)) {
        auto item = read(entry);
        if (!item) {
            return std::unexpected(std::move(item).error());
        }
        out.push_back(std::move(*item));
    }
    return out;
}

/// Null gives absent; any other value is read by `read`.
template <class F>
auto read_optional(const Json& value, F&& read)
    -> JsonRead<std::optional<typename decltype(read(value))::value_type>> {
    if (value.is_null()) {
        return std::nullopt;
    }
    auto item = read(value);
    if (!item) {
        return std::unexpected(std::move(item).error());
    }
    return std::optional(std::move(*item));
}

/// An anchor pair: exactly two numbers. `too_many` names the expectation of a longer array.
JsonRead<std::array<float, 2>> read_anchor_pair(const Json& value, std::string_view too_many);

/// What the array form of a record says when it has more elements than fields.
enum class ExtraElements {
    /// "invalid length {array length}, expected fewer elements in array"
    FewerInArray,
    /// "invalid length {element count}, expected {field count} elements in sequence"
    InSequence,
};

/// One field of a record: its key, whether it is required, and how its value is read into the record.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    std::expected<void, JsonError> (*read)(const Json& value, R& record);
};

/// Binds a value reader to a record member: `assign<&R::shape, read_shape_fn>`.
template <auto Member, auto Reader, class R>
std::expected<void, JsonError> assign(const Json& value, R& record) {
    auto item = Reader(value);
    if (!item) {
        return std::unexpected(std::move(item).error());
    }
    record.*Member = std::move(*item);
    return {};
}

/// Reads a record in object form: known keys in document order, others skipped, then the
/// required fields checked in declaration order.
template <class R>
JsonRead<R> read_object(const Json& object, std::span<const Field<R>> fields, R record = R{}) {
    std::uint64_t seen = 0;
    for (const auto& [key, member] : object.items()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == key) {
                if (auto ok = fields[i].read(member, record); !ok) {
                    return std::unexpected(std::move(ok).error());
                }
                seen |= std::uint64_t{1} << i;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
            return std::unexpected(missing_field(fields[i].key));
        }
    }
    return record;
}

/// Reads a record in array form: element k is field k. Elements left out at the end take the
/// field's default, up to the first required one, which fails with an invalid length whose
/// expectation is `short_text` ("struct LogicalOutput with 15 elements").
template <class R>
JsonRead<R> read_array(std::span<const Json> items, std::span<const Field<R>> fields,
                       std::string_view short_text, ExtraElements extra, R record = R{}) {
    const std::size_t given = items.size() < fields.size() ? items.size() : fields.size();
    for (std::size_t i = 0; i < given; ++i) {
        if (auto ok = fields[i].read(items[i], record); !ok) {
            return std::unexpected(std::move(ok).error());
        }
    }
    for (std::size_t i = given; i < fields.size(); ++i) {
        if (fields[i].required) {
            return std::unexpected(invalid_length(i, short_text));
        }
    }
    if (items.size() > fields.size()) {
        if (extra == ExtraElements::FewerInArray) {
            return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
        }
        return std::unexpected(
            invalid_length(items.size(), std::to_string(fields.size()) + " elements in sequence"));
    }
    return record;
}

/// Object or array form of a schema record named `name` ("LogicalOutput").
template <class R>
JsonRead<R> read_record(const Json& value, std::span<const Field<R>> fields, std::string_view name) {
    if (value.is_object()) {
        return read_object(value, fields);
    }
    if (value.is_array()) {
        std::string text =
            "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
        return read_array(elements(value), fields, text, ExtraElements::FewerInArray);
    }
    return std::unexpected(invalid_type(value, "struct " + std::string(name)));
}

}  // namespace velmora::decoder::detail
