#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::client {

/// An instant in UTC, to the microsecond (64 bits of them span every four-digit year; finer digits
/// of a text are dropped).
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

/// Reads an RFC 3339 date-time with a time-zone offset ("2024-05-01T10:20:30Z",
/// "2024-05-01T12:20:30.5+02:00") as the instant it denotes. On failure, the parser's message:
/// "input contains invalid characters", "premature end of input", "trailing input" or
/// "input is out of range".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

/// The instant as "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (fraction without trailing zeros).
std::string format_rfc3339(DateTime instant);

}  // namespace velmora::client
