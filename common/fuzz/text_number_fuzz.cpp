// Environment values are outside input: checks the UTF-8 validator, the white-space trimming and the
// unsigned decimal parser against simple independent formulations.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmora/common/env.hpp"
#include "velmora/common/text.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Decodes one code point the slow way; -1 when malformed.
long decode(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. A continuation byte or 0xF8 and above gives 0, which counts as
    // malformed.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + std::size_t(len) > s.size()) return -1;
    // This keeps only the payload bits of the lead byte. For a 2-byte sequence the mask is 0x7F >>
    // 2 = 0x1F; for a 4-byte sequence it is 0x7F >> 4 = 0x07.
    long cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + std::size_t(k)]);
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms are rejected here: C0 80 decodes to 0, which is below kMin[2] = 0x80. Values
    // past U+10FFFF and UTF-16 surrogates are rejected too.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += std::size_t(len);
    return cp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bool valid = true;
    // Decoding stops at the first malformed sequence, and empty text counts as valid.
    for (std::size_t i = 0; i < text.size() && valid;) valid = decode(text, i) >= 0;
    check(velmora::is_valid_utf8(text) == valid);

    const std::string_view both = velmora::trim_unicode_whitespace(text);
    const std::string_view end = velmora::trim_end_unicode_whitespace(text);
    check(both.data() >= text.data() && both.data() + both.size() <= text.data() + text.size());
    check(text.starts_with(end) && end.ends_with(both));
    check(velmora::trim_unicode_whitespace(both) == both);  // idempotent
    if (valid) check(velmora::is_valid_utf8(both));         // never cuts inside a character

    std::uint64_t expected = 0;
    // The reference parse works independently. The all-digits test rejects "", "+", "-" and "++1",
    // and from_chars reports overflow beyond UINT64_MAX as an error.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    const bool fits = all_digits && ec == std::errc() && ptr == digits.data() + digits.size();
    const auto parsed = velmora::parse_unsigned_decimal(text);
    check(parsed.has_value() == fits);
    if (fits) check(*parsed == expected);
    const auto small = velmora::parse_unsigned_decimal(text, 1000);
    // The bound is inclusive, so "1000" parses and "1001" gives none.
    check(small.has_value() == (fits && expected <= 1000));
    return 0;
}
