#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Environment variables are read afresh on every call: nothing here caches a value.
// Each reader takes a NUL-terminated variable name.

/// The raw value (any bytes, possibly empty) when the variable is set.
std::optional<std::string> env_raw(const char* name);

/// The value when the variable is set and is valid UTF-8; an unset or non-UTF-8 variable gives none.
std::optional<std::string> env_text(const char* name);

/// Whether the variable is set at all, with any value including the empty one.
bool env_is_set(const char* name);

/// The boolean flag rule: the value, trimmed of Unicode white space and with ASCII letters
/// lower-cased, is exactly "1", "true" or "yes". Unset, non-UTF-8, empty and every other value
/// (for example "on") are false.
bool env_flag(const char* name);

/// The "set and not false" rule: true when the variable is set, is valid UTF-8 and its value is
/// neither exactly "0" nor "false" in any letter case. Nothing is trimmed, so "", "00" and " 0"
/// are true.
bool env_set_and_not_false(const char* name);

/// The "on unless turned off" rule: false only when the variable is set, valid UTF-8 and its value,
/// trimmed and ASCII lower-cased, is "0", "no", "off" or "false"; otherwise (unset, empty, any
/// other value) true.
bool env_on_unless_off(const char* name);

/// Parses an unsigned decimal number: one optional leading "+", then one or more ASCII digits and
/// nothing else. An empty text, a lone sign, a "-", any other character or a value beyond `max`
/// gives none. Leading zeros are allowed.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max = UINT64_MAX) noexcept;

/// How an environment number is read before parsing.
enum class EnvTrim { None, UnicodeWhiteSpace };

/// The variable as an unsigned decimal number (`parse_unsigned_decimal` up to `max`), optionally
/// trimmed of Unicode white space first. Unset, non-UTF-8 or unparsable gives none.
std::optional<std::uint64_t> env_unsigned(const char* name, std::uint64_t max = UINT64_MAX,
                                          EnvTrim trim = EnvTrim::None);

}  // namespace velmora
