#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::client {

/// One free-form parameter value of sessions, metrics and jobs. There is no null.
struct Parameter {
    using Array = std::vector<Parameter>;
    /// A parameter map: text keys, no order of its own.
    using Object = std::unordered_map<std::string, Parameter>;
    /// In the order a reader tries them: Integer, Real, Boolean, String, Array, Object.
    using Value = std::variant<std::int64_t, double, bool, std::string, Array, Object>;

    Value value;

    Parameter() : value(std::int64_t{0}) {}
    template <class T>
        requires std::is_constructible_v<Value, T&&>
    Parameter(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, as a value type
    Parameter(const char* text) : value(std::string(text)) {}  // NOLINT

    bool operator==(const Parameter&) const = default;
};

using ParameterMap = Parameter::Object;

/// Appends the value as compact JSON without any tag: integers in decimal, reals with the fewest
/// digits that read back and always a fraction or exponent (2.0), non-finite reals as null.
void append_json(std::string& out, const Parameter& value);
void append_json(std::string& out, const ParameterMap& map);
/// The map as a generic JSON object, entries in the map's iteration order; non-finite reals as null.
nlohmann::ordered_json to_json_value(const ParameterMap& map);
nlohmann::ordered_json to_json_value(const Parameter& value);
/// "Integer(5)", "Real(0.5)", "String(\"a\")", "Array([Integer(1)])", "Object({\"k\": Integer(1)})";
/// `pretty` puts the value on its own line, indented by four spaces and followed by a comma.
std::string debug(const Parameter& value, bool pretty = false);

}  // namespace velmora::client
