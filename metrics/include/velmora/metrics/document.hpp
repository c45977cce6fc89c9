#pragma once

// The metrics document's text forms. A document is an ordered JSON tree whose floats may be
// non-finite; the writers here lay it out as indented JSON text or as block YAML, and
// `json_value_form` gives the JSON value (non-finite floats as null).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::metrics {

/// A finite double in the shortest form that reads back to the same value: a whole number of at
/// most 16 digits gets ".0" (100.0), other values from 1e-5 to below 1e16 in magnitude are plain
/// (0.00001), the rest are d[.ddd]e<exp> (1.5e-7, 2.5e20). Zero is 0.0 and -0.0.
std::string format_float(double value);

/// A copy of `document` with every non-finite float replaced by null.
nlohmann::ordered_json json_value_form(const nlohmann::ordered_json& document);

/// Indented JSON text: two spaces a level, one member or element a line, "{}" and "[]" for empty
/// containers, null for non-finite floats; no line end after the last bracket.
std::string write_json_text(const nlohmann::ordered_json& document);

/// Block YAML: nested mappings indented two spaces, "- " items, "{}" and "[]" for empty
/// containers, ".nan", ".inf", "-.inf" for non-finite floats; strings plain when they read back as
/// themselves, single-quoted otherwise, literal blocks when they hold a line break. Ends with a
/// line end.
std::string write_yaml(const nlohmann::ordered_json& document);

/// Whether `text` can stand as a plain YAML scalar and read back as the same string.
bool yaml_plain_safe(std::string_view text);

}  // namespace velmora::metrics
