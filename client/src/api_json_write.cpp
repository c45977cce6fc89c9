/*
 * Compact JSON text written by appending to a caller's string, with no whitespace. Strings are
 * escaped byte by byte. Integers go through `std::to_chars`, and doubles through `format_float`
 * with non-finite values written as null. `append_json_value` walks an `ordered_json` tree
 * recursively, using these helpers for its leaves.
 */
#include "api_json_write.hpp"

#include <charconv>
#include <cmath>

#include "velmora/common/float_text.hpp"

namespace velmora::client::detail {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // `run` marks the start of bytes not yet copied. Runs with nothing to escape are copied in one
    // append when an escape is needed, or at the end.
    std::size_t run = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        // Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences are written as they
        // are.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, k - run);
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void append_json_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    // 24 bytes holds the 20 digits of the largest `uint64_t`, and the sign plus 19 digits of the
    // most negative `int64_t`, so the conversion has room.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void append_json_i64(std::string& out, std::int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void append_json_real(std::string& out, double value) {
    out += std::isfinite(value) ? format_float(value) : std::string("null");
}

void append_json_value(std::string& out, const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::null:
        // A discarded value is written as null, as is binary at 407, so the output is always valid
        // JSON.
        case Type::discarded: out += "null"; return;
        case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Type::number_unsigned: append_json_u64(out, value.get<std::uint64_t>()); return;
        case Type::number_integer: append_json_i64(out, value.get<std::int64_t>()); return;
        case Type::number_float: append_json_real(out, value.get<double>()); return;
        case Type::string: append_json_string(out, value.get_ref<const std::string&>()); return;
        case Type::binary: out += "null"; return;
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                append_json_value(out, element);
            }
            out.push_back(']');
            return;
        }
        case Type::object: {
            out.push_back('{');
            bool first = true;
            // Keys are escaped like any other string and come out in the object's stored order.
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_json_value(out, member);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace velmora::client::detail
