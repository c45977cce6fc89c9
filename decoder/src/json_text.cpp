// JSON text to a JSON value: nlohmann's SAX parser feeding our own DOM builder, which bounds the
// nesting depth, and a check that only white space follows the value.

#include <string>
#include <vector>

#include "read.hpp"
#include "velmora/decoder/config_reader.hpp"

namespace velmora::decoder {
namespace {

/// Builds the value from SAX events; refuses to open more than `kMaxNesting` containers.
class DomBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(string_t& k) {
        // A repeated key keeps the first one's place and takes the later value.
        pending_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix; the rest names the line,
        // column and what was expected.
        if (const auto cut = what.find("] ");
            what.starts_with("[json.exception.") && cut != std::string::npos) {
            what.erase(0, cut + 2);
        }
        error_ = std::move(what);
        return false;
    }

    bool too_deep() const { return too_deep_; }
    std::string& error() { return error_; }
    Json& root() { return root_; }

  private:
    bool put(Json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
        } else {
            *pending_ = std::move(v);
        }
        return true;
    }

    bool open(Json container) {
        if (stack_.size() >= kMaxNesting) {
            too_deep_ = true;
            return false;
        }
        Json* slot = nullptr;
        if (stack_.empty()) {
            root_ = std::move(container);
            slot = &root_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(container));
            slot = &stack_.back()->back();
        } else {
            *pending_ = std::move(container);
            slot = pending_;
        }
        stack_.push_back(slot);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> stack_;
    Json* pending_ = nullptr;
    bool too_deep_ = false;
    std::string error_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Line and column (both from 1) of byte `offset`.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::size_t skip_string(std::string_view text, std::size_t i) {
    // `i` is just past the opening quote; the text is known to be valid JSON up to its end.
    while (i < text.size() && text[i] != '"') {
        i += text[i] == '\\' ? 2 : 1;
    }
    return i + 1;
}

std::size_t skip_value_start(std::string_view text) {
    std::size_t i = 0;
    if (text.starts_with("\xEF\xBB\xBF")) {
        i = 3;
    }
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    return i;
}

/// Where the first JSON value of a text that parsed ends. Numbers follow the JSON grammar exactly,
/// so "1.5.3" ends after "1.5".
std::size_t value_end(std::string_view text) {
    std::size_t i = skip_value_start(text);
    if (i >= text.size()) {
        return i;
    }
    const auto digits = [&] {
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
    };
    switch (text[i]) {
        case '{':
        case '[': {
            std::size_t depth = 0;
            while (i < text.size()) {
                const char c = text[i];
                if (c == '"') {
                    i = skip_string(text, i + 1);
                    continue;
                }
                ++i;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) {
                        return i;
                    }
                }
            }
            return i;
        }
        case '"':
            return skip_string(text, i + 1);
        case 't':
            return i + 4;
        case 'n':
            return i + 4;
        case 'f':
            return i + 5;
        default:
            break;
    }
    if (text[i] == '-') {
        ++i;
    }
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else {
        digits();
    }
    if (i + 1 < text.size() && text[i] == '.' && text[i + 1] >= '0' && text[i + 1] <= '9') {
        ++i;
        digits();
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            ++j;
        }
        if (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            i = j;
            digits();
        }
    }
    return i;
}

/// The offset of the bracket that opens container number `kMaxNesting + 1` on one path.
std::size_t too_deep_offset(std::string_view text) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            i = skip_string(text, i + 1);
            continue;
        }
        if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) {
                return i;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
        ++i;
    }
    return text.size();
}

}  // namespace

std::expected<Json, JsonError> parse_json_value(std::string_view text) {
    DomBuilder builder;
    const bool ok =
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                        /*strict=*/false);
    if (!ok) {
        if (builder.too_deep()) {
            return std::unexpected(
                JsonError{"recursion limit exceeded at " + position_text(text, too_deep_offset(text))});
        }
        return std::unexpected(JsonError{std::move(builder.error())});
    }
    for (std::size_t i = value_end(text); i < text.size(); ++i) {
        if (!is_blank(text[i])) {
            return std::unexpected(JsonError{"trailing characters at " + position_text(text, i)});
        }
    }
    return std::move(builder.root());
}

}  // namespace velmora::decoder
