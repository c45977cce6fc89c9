/*
 * Renders a `Parameter`, a variant of integer, real, boolean, string, array or map, in three ways.
 * `append_json` writes compact JSON text, `to_json_value` builds an `ordered_json`, and `debug`
 * writes a readable "Name(value)" form. Each one dispatches with `std::visit` over an `Overloaded`
 * set of lambdas and recurses through arrays and maps. Non-finite reals become null in both JSON
 * forms, but are spelled "NaN", "inf" or "-inf" in the debug form.
 */
#include "velmora/client/api_parameter.hpp"

#include <cmath>

#include "api_json_write.hpp"
#include "velmora/common/text.hpp"

namespace velmora::client {
namespace {

// Merges several lambdas into one visitor by inheriting each call operator; the deduction guide at
// 475 lets it be built from the lambdas alone.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Declared ahead because items and members recurse back into it.
void append_debug(std::string& out, const Parameter& value, bool pretty, int indent);

void append_debug_items(std::string& out, const Parameter::Array& items, bool pretty, int indent) {
    out += "[";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (pretty) {
            // The pretty form puts every item on its own line, four spaces deeper, and ends each
            // with a comma, the last one included. The compact form separates items with ", "
            // only.
            out += "\n" + std::string(static_cast<std::size_t>(indent + 4), ' ');
        } else if (k > 0) {
            out += ", ";
        }
        append_debug(out, items[k], pretty, indent + 4);
        if (pretty) out += ",";
    }
    // The closing bracket gets its own line at the outer indent only when there were items, so an
    // empty array stays "[]".
    if (pretty && !items.empty()) out += "\n" + std::string(static_cast<std::size_t>(indent), ' ');
    out += "]";
}

void append_debug_members(std::string& out, const ParameterMap& map, bool pretty, int indent) {
    out += "{";
    bool first = true;
    for (const auto& [key, item] : map) {
        if (pretty) {
            out += "\n" + std::string(static_cast<std::size_t>(indent + 4), ' ');
        } else if (!first) {
            out += ", ";
        }
        first = false;
        append_debug_quoted(out, key);
        out += ": ";
        append_debug(out, item, pretty, indent + 4);
        if (pretty) out += ",";
    }
    if (pretty && !map.empty()) out += "\n" + std::string(static_cast<std::size_t>(indent), ' ');
    out += "}";
}

std::string real_debug(double v) {
    std::string text;
    detail::append_json_real(text, v);
    // Reuses the JSON formatting, so "null" can only mean a non-finite value. That is mapped back
    // to a readable name.
    if (text == "null") return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    return text;
}

/// "Name(" value ")"; the pretty form breaks the line after the parenthesis and indents the value.
void append_debug(std::string& out, const Parameter& value, bool pretty, int indent) {
    // Indexed by the variant's active alternative, so this order must match the alternative order
    // of `Parameter::value`.
    static constexpr const char* kNames[] = {"Integer", "Real", "Boolean", "String", "Array", "Object"};
    out += kNames[value.value.index()];
    out += "(";
    // Nested containers start from `inner`, so their items sit four spaces past the value line.
    // Integer 3 pretty-printed at indent 0 gives "Integer(\n    3,\n)".
    const int inner = indent + 4;
    if (pretty) out += "\n" + std::string(static_cast<std::size_t>(inner), ' ');
    std::visit(Overloaded{
                   [&](std::int64_t v) { out += std::to_string(v); },
                   [&](double v) { out += real_debug(v); },
                   [&](bool v) { out += v ? "true" : "false"; },
                   [&](const std::string& v) { append_debug_quoted(out, v); },
                   [&](const Parameter::Array& v) { append_debug_items(out, v, pretty, inner); },
                   [&](const ParameterMap& v) { append_debug_members(out, v, pretty, inner); },
               },
               value.value);
    if (pretty) out += ",\n" + std::string(static_cast<std::size_t>(indent), ' ');
    out += ")";
}

}  // namespace

void append_json(std::string& out, const Parameter& value) {
    // Maps go through the `ParameterMap` overload at 562, so arrays and maps can nest to any
    // depth.
    std::visit(Overloaded{
                   [&](std::int64_t v) { detail::append_json_i64(out, v); },
                   [&](double v) { detail::append_json_real(out, v); },
                   [&](bool v) { out += v ? "true" : "false"; },
                   [&](const std::string& v) { detail::append_json_string(out, v); },
                   [&](const Parameter::Array& v) {
                       out.push_back('[');
                       for (std::size_t k = 0; k < v.size(); ++k) {
                           if (k > 0) out.push_back(',');
                           append_json(out, v[k]);
                       }
                       out.push_back(']');
                   },
                   [&](const ParameterMap& v) { append_json(out, v); },
               },
               value.value);
}

void append_json(std::string& out, const ParameterMap& map) {
    out.push_back('{');
    bool first = true;
    // Members are written in the map's iteration order, with keys escaped like strings.
    for (const auto& [key, item] : map) {
        if (!first) out.push_back(',');
        first = false;
        detail::append_json_string(out, key);
        out.push_back(':');
        append_json(out, item);
    }
    out.push_back('}');
}

nlohmann::ordered_json to_json_value(const Parameter& value) {
    return std::visit(Overloaded{
                          [](std::int64_t v) { return nlohmann::ordered_json(v); },
                          [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); },
                          [](bool v) { return nlohmann::ordered_json(v); },
                          [](const std::string& v) { return nlohmann::ordered_json(v); },
                          [](const Parameter::Array& v) {
                              auto array = nlohmann::ordered_json::array();
                              for (const auto& item : v) array.push_back(to_json_value(item));
                              return array;
                          },
                          [](const ParameterMap& v) { return to_json_value(v); },
                      },
                      value.value);
}

nlohmann::ordered_json to_json_value(const ParameterMap& map) {
    auto object = nlohmann::ordered_json::object();
    // Keys are inserted in map iteration order, and `ordered_json` keeps that order when
    // serialised.
    for (const auto& [key, item] : map) object[key] = to_json_value(item);
    return object;
}

std::string debug(const Parameter& value, bool pretty) {
    std::string out;
    append_debug(out, value, pretty, 0);
    return out;
}

}  // namespace velmora::client
