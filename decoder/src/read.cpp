/*
 * Turns parsed JSON values into typed results, or into a JsonError whose text follows fixed
 * templates such as "invalid type: integer `2`, expected a string". Each message names the
 * offending value through describe, which uses quote_text for strings and format_float for floats.
 * The integer readers go through integer_of, which splits a JSON integer into a sign and a
 * magnitude, so one range check covers both the signed and the unsigned storage of the JSON
 * library. read_anchor_pair builds on read_f32 and reports bad lengths through the same error
 * builders.
 */
#include "read.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora::decoder {

std::string quote_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Sized for the common case with no escapes: the text plus its two quotes.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char ch : text) {
        // The switch matches on the char, but the control-range test uses the unsigned byte, so
        // bytes from 0x80 up are not taken as negative and escaped.
        const auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) {
                        out.push_back(kHex[byte >> 4]);
                    }
                    out.push_back(kHex[byte & 0xf]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Both error kinds render their message as a quoted, escaped string for debug output.
std::string JsonError::debug() const { return quote_text(message); }
std::string YamlError::debug() const { return quote_text(message); }

}  // namespace velmora::decoder

namespace velmora::decoder::detail {

// Example: 3.0 comes out of to_chars as "3", which has neither '.' nor 'e', so it becomes "3.0";
// 0.5 stays "0.5", and 1e20 keeps its exponent form. NaN and the infinities are named before
// to_chars, in the spellings these messages use.
std::string format_float(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // The buffer is far larger than the shortest round-trip text of any double.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Example: 2 gives integer `2`, 0.5 gives floating point `0.5`, and the string a"b gives string
// "a\"b". Signed and unsigned storage are both shown as an integer.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + quote_text(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        // The library's discarded marker has no JSON counterpart, so it falls through to "unit
        // value".
        case Json::value_t::discarded:
            break;
    }
    return "unit value";
}

// Example: a string where a number is wanted gives "invalid type: string "x", expected a 32-bit
// float".
JsonError invalid_type(const Json& found, std::string_view expected) {
    return {"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

JsonError invalid_value(std::string_view found, std::string_view expected) {
    return {"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

// Example: "invalid length 1, expected an array of length 2".
JsonError invalid_length(std::size_t length, std::string_view expected) {
    return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

JsonError missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }

std::string expected_keys(std::span<const std::string_view> keys) {
    // Appended rather than `"`" + std::string(k)`: GCC 12 at -O3 reports a false -Wrestrict on the latter.
    auto tick = [](std::string_view k) { return std::string("`").append(k).append("`"); };
    // An empty list still yields text, so unknown_variant reads "..., expected there are no
    // variants".
    if (keys.empty()) {
        return "there are no variants";
    }
    if (keys.size() == 1) {
        return tick(keys[0]);
    }
    if (keys.size() == 2) {
        return tick(keys[0]) + " or " + tick(keys[1]);
    }
    // Example: keys a, b and c give "one of `a`, `b`, `c`".
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += tick(keys[i]);
    }
    return out;
}

JsonError unknown_variant(std::string_view name, std::span<const std::string_view> keys) {
    return {"unknown variant `" + std::string(name) + "`, expected " + expected_keys(keys)};
}

JsonError custom(std::string message) { return {std::move(message)}; }

namespace {

/// A JSON integer as a sign and magnitude; absent for any other value.
struct IntegerValue {
    // Readers use magnitude when negative is false and signed_value when it is true. For unsigned
    // storage signed_value is 0, and for negative values magnitude is 0.
    bool negative;
    std::uint64_t magnitude;
    std::int64_t signed_value;
};

// The library may store a non-negative integer as either unsigned or signed, and both map to
// negative == false, so range checks do not depend on storage. A float such as 2.0 gives nullopt,
// so the integer readers report it as an invalid type.
std::optional<IntegerValue> integer_of(const Json& value) {
    if (value.is_number_unsigned()) {
        return IntegerValue{false, value.get<std::uint64_t>(), 0};
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) {
            return IntegerValue{false, static_cast<std::uint64_t>(v), v};
        }
        return IntegerValue{true, 0, v};
    }
    return std::nullopt;
}

// Prints whichever field is meaningful for the sign, so the message always repeats the number as
// given.
std::string integer_text(const IntegerValue& v) {
    return "integer `" + (v.negative ? std::to_string(v.signed_value) : std::to_string(v.magnitude)) + "`";
}

// Example: read_u32 on 4294967296 or on -1 gives "invalid value: integer `...`, expected an
// unsigned 32-bit integer"; the value has the right type but lies out of range. For T = uint64_t
// only the sign test can fail.
template <class T>
JsonRead<T> read_unsigned(const Json& value, std::string_view expected) {
    const auto v = integer_of(value);
    if (!v) {
        return std::unexpected(invalid_type(value, expected));
    }
    if (v->negative || v->magnitude > std::numeric_limits<T>::max()) {
        return std::unexpected(invalid_value(integer_text(*v), expected));
    }
    return static_cast<T>(v->magnitude);
}

}  // namespace

JsonRead<std::uint64_t> read_u64(const Json& value) {
    return read_unsigned<std::uint64_t>(value, kExpectU64);
}
JsonRead<std::uint32_t> read_u32(const Json& value) {
    return read_unsigned<std::uint32_t>(value, kExpectU32);
}

// Branches on the sign because the two halves compare against different limits: -2147483648 is
// accepted, while -2147483649 and 2147483648 both give invalid value.
JsonRead<std::int32_t> read_i32(const Json& value) {
    const auto v = integer_of(value);
    if (!v) {
        return std::unexpected(invalid_type(value, kExpectI32));
    }
    if (v->negative) {
        if (v->signed_value < std::numeric_limits<std::int32_t>::min()) {
            return std::unexpected(invalid_value(integer_text(*v), kExpectI32));
        }
        return static_cast<std::int32_t>(v->signed_value);
    }
    if (v->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(invalid_value(integer_text(*v), kExpectI32));
    }
    return static_cast<std::int32_t>(v->magnitude);
}

// Integers of either storage convert directly with float rounding, so 16777217 becomes 16777216.
// Strings, booleans, null, arrays and objects give invalid type.
JsonRead<float> read_f32(const Json& value) {
    if (value.is_number_unsigned()) {
        return static_cast<float>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return static_cast<float>(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A double beyond the float range would be undefined to convert: it rounds to the largest
        // float below the halfway point to 2^128, and to infinity from there on.
        constexpr double kFloatMax = std::numeric_limits<float>::max();
        constexpr double kHalfwayToInf = 0x1.ffffffp127;
        // Example: 1e39 lies past the halfway point, so it gives infinity with its sign. A double
        // just above the float maximum but below the halfway point gives the float maximum, and
        // exactly the halfway value goes to infinity.
        if (std::fabs(d) > kFloatMax) {
            const float mag = std::fabs(d) >= kHalfwayToInf ? std::numeric_limits<float>::infinity()
                                                            : std::numeric_limits<float>::max();
            return d < 0 ? -mag : mag;
        }
        return static_cast<float>(d);
    }
    return std::unexpected(invalid_type(value, kExpectF32));
}

JsonRead<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) {
        return std::unexpected(invalid_type(value, kExpectBool));
    }
    return value.get<bool>();
}

JsonRead<std::string> read_string(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(invalid_type(value, kExpectString));
    }
    return value.get<std::string>();
}

// Example: [0.5, 2] gives {0.5f, 2.0f}; [0.5] gives "invalid length 1, expected an array of length
// 2"; and [1, 2, 3] gives invalid length 3 with too_many as the expectation.
JsonRead<std::array<float, 2>> read_anchor_pair(const Json& value, std::string_view too_many) {
    constexpr std::string_view kPair = "an array of length 2";
    if (!value.is_array()) {
        return std::unexpected(invalid_type(value, kPair));
    }
    const auto items = elements(value);
    std::array<float, 2> pair{};
    // The two elements are read before the overall length is checked, so a bad element is reported
    // ahead of an overlong array. A short array reports the index of its first missing element.
    for (std::size_t i = 0; i < 2; ++i) {
        if (i >= items.size()) {
            return std::unexpected(invalid_length(i, kPair));
        }
        auto v = read_f32(items[i]);
        if (!v) {
            return std::unexpected(std::move(v).error());
        }
        pair[i] = *v;
    }
    if (items.size() > 2) {
        return std::unexpected(invalid_length(items.size(), too_many));
    }
    return pair;
}

}  // namespace velmora::decoder::detail
