/*
 * Parses unsigned 64-bit hex values and prints them with a given prefix; also gives TaskID a
 * decimal debug form.
 */
#include "velmora/client/ids.hpp"

namespace velmora::client {
namespace detail {

std::expected<std::uint64_t, ParseIntErrorKind> parse_hex_u64(std::string_view rest) noexcept {
    if (rest.empty()) return std::unexpected(ParseIntErrorKind::Empty);
    // One leading '+' is allowed. "+" alone is InvalidDigit, while "" is Empty.
    if (rest.front() == '+') {
        rest.remove_prefix(1);
        if (rest.empty()) return std::unexpected(ParseIntErrorKind::InvalidDigit);
    }
    std::uint64_t value = 0;
    // Digits are shifted in four bits at a time. If any of the top four bits is already set, the
    // next shift would lose them, so the check reports overflow; leading zeros never trigger it.
    for (char c : rest) {
        std::uint64_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint64_t>(c - 'A' + 10);
        } else {
            return std::unexpected(ParseIntErrorKind::InvalidDigit);
        }
        // Digits are taken in order: an overflow is reported before a bad digit after it.
        if (value >> 60 != 0) return std::unexpected(ParseIntErrorKind::PosOverflow);
        value = (value << 4) | d;
    }
    return value;
}

std::string prefixed_hex(std::string_view prefix, std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    // The do/while emits "0" for zero. Digits come out least significant first and are appended in
    // reverse; 16 slots hold any 64-bit value.
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string out(prefix);
    while (n > 0) out.push_back(digits[--n]);
    return out;
}

}  // namespace detail

std::string TaskID::debug(bool pretty) const {
    if (pretty) return "TaskID(\n    " + std::to_string(value) + ",\n)";
    return "TaskID(" + std::to_string(value) + ")";
}

}  // namespace velmora::client
