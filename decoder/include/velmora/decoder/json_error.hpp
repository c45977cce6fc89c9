#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velmora::decoder {

/// The JSON value every configuration reader works on. Object members keep document order, which
/// decides which malformed member is reported first.
using Json = nlohmann::ordered_json;

/// An error of the JSON reader: a text that does not parse, or a value that does not read as the
/// record asked for. Errors of parsing carry their line and column inside the message; errors of
/// reading an already parsed value carry none.
struct JsonError {
    std::string message;

    /// The message itself.
    const std::string& display() const { return message; }
    /// The message as a quoted, escaped text: "missing field `shape`" in quotes.
    std::string debug() const;

    bool operator==(const JsonError&) const = default;
};

/// An error of the YAML reader (syntax, a second document, nesting, a repeated key, alias
/// expansion); the message carries the line and column where the YAML text has them.
struct YamlError {
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const;

    bool operator==(const YamlError&) const = default;
};

template <class T>
using JsonRead = std::expected<T, JsonError>;

/// Writes `text` as a double-quoted text with a double quote, a backslash and control characters
/// escaped by a backslash (\n, \t, \r, \0, others as \u{XX}).
std::string quote_text(std::string_view text);

}  // namespace velmora::decoder
