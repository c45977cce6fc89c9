/*
 * Reads environment variables as raw bytes, as UTF-8 text, as flags, or as bounded unsigned
 * numbers. Every reader except env_raw and env_is_set goes through env_text, so a value that is
 * not valid UTF-8 counts as unset. The three flag readers differ in what an unset value means and
 * in whether the value is trimmed and lower-cased before it is compared.
 */
#include "velmora/common/env.hpp"

#include <cstdlib>

#include "velmora/common/text.hpp"

namespace velmora {

std::optional<std::string> env_raw(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
    auto value = env_raw(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

bool env_flag(const char* name) {
    const auto value = env_text(name);
    if (!value) return false;
    const std::string v = ascii_lower(trim_unicode_whitespace(*value));
    return v == "1" || v == "true" || v == "yes";
}

bool env_set_and_not_false(const char* name) {
    const auto value = env_text(name);
    if (!value) return false;
    // Unlike env_flag, the value is not trimmed. Any value other than exactly "0" or some casing
    // of "false" is on, so an empty value or " 0" counts as true.
    return *value != "0" && !equals_ignore_ascii_case(*value, "false");
}

bool env_on_unless_off(const char* name) {
    const auto value = env_text(name);
    // An unset or non-UTF-8 variable means on; only the four listed words, after trimming and
    // lower-casing, turn it off.
    if (!value) return true;
    const std::string v = ascii_lower(trim_unicode_whitespace(*value));
    return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) noexcept {
    // One leading '+' is allowed. A lone "+" or empty text gives none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The overflow check runs before multiplying. With max 255 and value 25, digit 5 gives
        // (255-5)/10 = 25, so "255" passes; digit 6 gives 249/10 = 24 < 25, so "256" is refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> env_unsigned(const char* name, std::uint64_t max, EnvTrim trim) {
    const auto value = env_text(name);
    if (!value) return std::nullopt;
    std::string_view text = *value;
    if (trim == EnvTrim::UnicodeWhiteSpace) text = trim_unicode_whitespace(text);
    return parse_unsigned_decimal(text, max);
}

}  // namespace velmora
