#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::client::detail {

/// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for those
/// controls, other bytes below 0x20 as \u00xx in lower-case hex, every other byte as it is.
void append_json_string(std::string& out, std::string_view text);
/// Appends unsigned decimal digits.
void append_json_u64(std::string& out, std::uint64_t value);
void append_json_i64(std::string& out, std::int64_t value);
/// Appends a double with the fewest digits that read back, always with a fraction or an exponent
/// (2.0, 0.1, 1e300); NaN and the infinities as null.
void append_json_real(std::string& out, double value);
/// Appends a generic value compactly, members in their stored order.
void append_json_value(std::string& out, const nlohmann::ordered_json& value);

}  // namespace velmora::client::detail
