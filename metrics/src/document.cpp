/*
 * Renders an nlohmann ordered_json document as indented JSON text or as block-style YAML, keeping
 * key order. write_json_text walks the tree with two-space indentation, writing finite floats
 * through format_float and non-finite ones as null; json_value_form applies the same null
 * substitution to a tree. write_yaml emits objects as key: value lines and arrays as dash items,
 * each nested container two spaces deeper. Every string gets a plain, single-quoted, double-quoted
 * or literal-block form so that it reads back as the same string, not as a number, boolean or
 * null.
 */
#include "velmora/metrics/document.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "velmora/common/float_text.hpp"

namespace velmora::metrics {

namespace {

using Json = nlohmann::ordered_json;

// Produces a double-quoted JSON string; error_handler_t::replace makes invalid UTF-8 get replaced
// instead of throwing.
std::string json_string(const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Non-finite floats become null because JSON has no spelling for them; other numbers, booleans and
// null use the library's dump.
std::string json_scalar(const Json& node) {
    switch (node.type()) {
        case Json::value_t::number_float: {
            const double v = node.get<double>();
            return std::isfinite(v) ? format_float(v) : "null";
        }
        case Json::value_t::string:
            return json_string(node.get_ref<const std::string&>());
        case Json::value_t::discarded:
            return "null";
        default:
            return node.dump();
    }
}

// Appends node at the given indent, children on their own lines at indent + 2 and empty containers
// inline; {"a":[1]} at 0 gives "{\n  "a": [\n    1\n  ]\n}".
void json_text(const Json& node, int indent, std::string& out) {
    const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    if (node.is_object()) {
        if (node.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : node.items()) {
            if (!first) out += ",\n";
            first = false;
            out += pad;
            out += json_string(key);
            out += ": ";
            json_text(value, indent + 2, out);
        }
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent), ' ');
        out.push_back('}');
    } else if (node.is_array()) {
        if (node.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const Json& value : node) {
            if (!first) out += ",\n";
            first = false;
            out += pad;
            json_text(value, indent + 2, out);
        }
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent), ' ');
        out.push_back(']');
    } else {
        out += json_scalar(node);
    }
}

// ---- YAML ----

bool is_printable_text(std::string_view s) {
    // Only newline is allowed among control characters, so tab and carriage return fail; bytes
    // from 0x80 up pass.
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7f) return false;
    }
    return true;
}

// True when a YAML reader might take the text as a number: "1:30", "0x1F", "1e5" and even "1.2.3"
// are true, while "abc", "." and "-" are false.
bool matches_number_like(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty()) return false;
    // .inf / .nan in their YAML 1.1 and 1.2 spellings.
    for (const std::string_view special : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
        if (body == special) return true;
    }
    if (!(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) return false;
    // Integers (decimal, octal, hex, binary, base 60) and floats use only these characters; a text
    // made of them alone may read back as a number, so it is quoted.
    constexpr std::string_view kNumberChars = "0123456789abcdefABCDEFxXoO_.:+-";
    if (body == ".") return false;
    return body.find_first_not_of(kNumberChars) == std::string_view::npos;
}

// Exact matches against YAML's null, boolean, value and merge spellings; empty slots in the table
// are skipped.
bool resolves_to_non_string(std::string_view s) {
    static constexpr std::array<std::string_view, 30> kWords = {
        "~",    "null", "Null",  "NULL",  "true", "True", "TRUE", "false", "False", "FALSE",
        "yes",  "Yes",  "YES",   "no",    "No",   "NO",   "on",   "On",    "ON",    "off",
        "Off",  "OFF",  "y",     "Y",     "n",    "N",    "=",    "<<",    "",      "",
    };
    for (const std::string_view w : kWords) {
        if (!w.empty() && s == w) return true;
    }
    return matches_number_like(s);
}

// Doubling the quote is the only escape inside single quotes: it's becomes 'it''s'.
std::string single_quoted(std::string_view s) {
    std::string out = "'";
    for (const char c : s) {
        if (c == '\'') out += "''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// Takes the lightest form that reads back unchanged: plain, then single-quoted for printable
// one-line text, then double-quoted.
std::string yaml_scalar_string(const std::string& s) {
    if (yaml_plain_safe(s)) return s;
    if (is_printable_text(s) && s.find('\n') == std::string::npos) return single_quoted(s);
    // Control characters: a double-quoted scalar with JSON escapes, which YAML reads the same.
    return json_string(s);
}

// Needs at least one newline and printable text; tabs and other control characters go to the
// double-quoted form instead.
bool literal_block_ok(const std::string& s) {
    if (s.find('\n') == std::string::npos || !is_printable_text(s)) return false;
    // The block's indentation is taken from its first non-empty line: that line may not start
    // with a space.
    const std::size_t first = s.find_first_not_of('\n');
    return first == std::string::npos || s[first] != ' ';
}

// The chomping indicator keeps the trailing newlines exactly: none gives |-, one gives |, more
// give |+ with the extras written after the body. "a\nb\n\n" at indent 0 gives "|+\n  a\n  b\n",
// and the caller's newline adds the final empty line.
void literal_block(const std::string& s, int indent, std::string& out) {
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    out += trailing == 0 ? "|-" : (trailing == 1 ? "|" : "|+");
    const std::string body = s.substr(0, s.size() - (trailing == 0 ? 0 : trailing));
    std::size_t pos = 0;
    const std::string pad(static_cast<std::size_t>(indent + 2), ' ');
    while (pos <= body.size()) {
        const std::size_t nl = body.find('\n', pos);
        const std::string_view line(body.data() + pos, (nl == std::string::npos ? body.size() : nl) - pos);
        out.push_back('\n');
        // Empty lines get no padding, so no trailing spaces are written.
        if (!line.empty()) {
            out += pad;
            out += line;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    for (std::size_t i = 1; i < trailing; ++i) out.push_back('\n');
}

// NaN and infinities use YAML's .nan and .inf spellings; empty containers use the flow forms {}
// and [].
std::string yaml_leaf(const Json& node) {
    switch (node.type()) {
        case Json::value_t::number_float: {
            const double v = node.get<double>();
            if (std::isnan(v)) return ".nan";
            if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
            return velmora::format_float(v, /*yaml_safe=*/true);
        }
        case Json::value_t::string:
            return yaml_scalar_string(node.get_ref<const std::string&>());
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::object:
            return "{}";
        case Json::value_t::array:
            return "[]";
        default:
            return node.dump();
    }
}

// Only non-empty containers take block layout; empty ones are written as leaves.
bool is_block(const Json& node) { return (node.is_object() || node.is_array()) && !node.empty(); }

void yaml_node(const Json& node, int indent, std::string& out);

// A value after "key:" or "- ": inline for scalars and empty containers, on the next lines for
// block containers, a literal block for multi-line text.
void yaml_value_after(const Json& value, int indent, std::string& out) {
    if (is_block(value)) {
        out.push_back('\n');
        yaml_node(value, indent + 2, out);
    } else if (value.is_string() && literal_block_ok(value.get_ref<const std::string&>())) {
        out.push_back(' ');
        literal_block(value.get_ref<const std::string&>(), indent, out);
        out.push_back('\n');
    } else {
        out.push_back(' ');
        out += yaml_leaf(value);
        out.push_back('\n');
    }
}

// Writes node's entries at indent spaces, each line ending in a newline; keys get the same quoting
// as string values.
void yaml_node(const Json& node, int indent, std::string& out) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            out += pad;
            out += yaml_scalar_string(key);
            out.push_back(':');
            yaml_value_after(value, indent, out);
        }
    } else if (node.is_array()) {
        for (const Json& value : node) {
            if (is_block(value)) {
                // The container's lines at indent + 2, the first one starting with "- ".
                std::string inner;
                yaml_node(value, indent + 2, inner);
                out += pad;
                out += "- ";
                out.append(inner, static_cast<std::size_t>(indent + 2));
            } else {
                out += pad;
                out.push_back('-');
                yaml_value_after(value, indent, out);
            }
        }
    }
}

}  // namespace

std::string format_float(double value) { return velmora::format_float(value); }

Json json_value_form(const Json& document) {
    if (document.is_number_float()) {
        // Copies the tree recursively with each NaN or infinity replaced by null, matching what
        // write_json_text prints for them.
        return std::isfinite(document.get<double>()) ? document : Json(nullptr);
    }
    if (document.is_object()) {
        Json out = Json::object();
        for (const auto& [key, value] : document.items()) out[key] = json_value_form(value);
        return out;
    }
    if (document.is_array()) {
        Json out = Json::array();
        for (const Json& value : document) out.push_back(json_value_form(value));
        return out;
    }
    return document;
}

std::string write_json_text(const Json& document) {
    std::string out;
    json_text(document, 0, out);
    return out;
}

std::string write_yaml(const Json& document) {
    // A scalar or empty container at the top level is written as one line.
    if (!is_block(document)) return yaml_leaf(document) + "\n";
    std::string out;
    yaml_node(document, 0, out);
    return out;
}

bool yaml_plain_safe(std::string_view s) {
    // True only for single-line printable text that reads back as the same string without quotes.
    if (s.empty() || !is_printable_text(s) || s.find('\n') != std::string_view::npos) return false;
    if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
    constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
    if (kIndicators.find(s.front()) != std::string_view::npos) {
        // "-", "?" and ":" may start a plain scalar when a non-space follows.
        const bool soft = s.front() == '-' || s.front() == '?' || s.front() == ':';
        // "-x" and ":a" may stay plain, while "-", "- x" and "#x" need quotes.
        if (!soft || s.size() == 1 || s[1] == ' ') return false;
        if (s.starts_with("---")) return false;
    }
    // ": " would start a mapping value and " #" a comment inside the text.
    if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
    if (s.back() == ':') return false;
    if (s.find('\t') != std::string_view::npos) return false;
    // Words and numbers such as "true", "null", "yes" and "1.5" are never written plain.
    return !resolves_to_non_string(s);
}

}  // namespace velmora::metrics
