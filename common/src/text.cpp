/*
 * Validates UTF-8, trims Unicode white space from either end of a string view, lowers and compares
 * ASCII case, and quotes text for debug output. The trim functions return narrowed views into the
 * caller's buffer, so a result lives only as long as that buffer. White space is recognised
 * straight from the encoded bytes: leading_space reads one character forward, and trailing_space
 * finds the last character's lead byte and hands that tail back to leading_space. Only ascii_lower
 * and the quoting helpers allocate.
 */
#include "velmora/common/text.hpp"

#include <cstdio>

#include <cstdint>

namespace velmora {

// Walks one code point at a time. ASCII bytes pass alone. A lead byte fixes the sequence length
// and the smallest code point that length may encode, and each following byte must be a
// continuation byte (10xxxxxx). An empty view is valid.
bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if ((b & 0xE0) == 0xC0) {
            len = 2, cp = b & 0x1Fu, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, cp = b & 0x0Fu, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, cp = b & 0x07u, min = 0x10000;
        } else {
            // A stray continuation byte (0x80–0xBF) or a lead of 0xF8 or above ends up here.
            return false;
        }
        // A sequence cut off by the end of the text is invalid, e.g. "\xE2\x82" needs 3 bytes but
        // only 2 remain.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        // Rejects three cases. Overlong forms: "\xC0\x80" decodes to 0, below min 0x80. Code
        // points past U+10FFFF: leads 0xF5–0xF7 produce these, e.g. 0xF5 starts at 0x140000.
        // UTF-16 surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += len;
    }
    return true;
}

namespace {

// Every non-ASCII code point listed is two or three bytes in UTF-8, led by 0xC2 or by 0xE1–0xE3,
// which is why leading_space decodes only those leads.
bool is_white_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the white-space character starting at `p`, or 0.
std::size_t leading_space(std::string_view s) noexcept {
    if (s.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // An ASCII byte can only be itself.
    if (p[0] < 0x80) return is_white_space(p[0]) ? 1 : 0;
    // A 0xC2 lead covers U+0080–U+00BF, so the code point is 0x80 plus the low six bits of the
    // second byte. That byte must also be a continuation byte.
    if (s.size() >= 2 && p[0] == 0xC2)
        return is_white_space(0x80u | (p[1] & 0x3Fu)) && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (s.size() >= 3 && (p[0] == 0xE1 || p[0] == 0xE2 || p[0] == 0xE3) && (p[1] & 0xC0) == 0x80 &&
        (p[2] & 0xC0) == 0x80) {
        // Example: U+3000 is E3 80 80, giving (3 << 12) | (0 << 6) | 0 = 0x3000.
        const std::uint32_t cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        return is_white_space(cp) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character ending at the end of `s`, or 0.
std::size_t trailing_space(std::string_view s) noexcept {
    // Tries the last 1, 2 and 3 bytes in turn and stops at the first that starts with a
    // non-continuation byte, the lead of the final character. That character counts only if
    // leading_space measures exactly up to the end. For "a\xC2\xA0", len 1 meets continuation
    // 0xA0, and len 2 meets lead 0xC2, where leading_space returns 2.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        const auto lead = static_cast<unsigned char>(tail[0]);
        if ((lead & 0xC0) == 0x80) continue;  // still inside the character
        return leading_space(tail) == len ? len : 0;
    }
    // Reached when the last three bytes are all continuation bytes, such as the tail of a
    // four-byte character; none of those is white space.
    return 0;
}

}  // namespace

// Strips one trailing white-space character per pass until none is left; the result views the same
// buffer.
std::string_view trim_end_unicode_whitespace(std::string_view text) noexcept {
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return text;
}

// Leading characters go first, then the trailing trim runs on what is left. An all-white-space
// input ends as an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    return trim_end_unicode_whitespace(text);
}

// Only A–Z change. Bytes of multi-byte characters are 0x80 or above, so they pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Strings of different length are never equal, since folding maps one byte to one byte.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void append_debug_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string debug_quote(std::string_view text) {
    std::string out;
    // Reserves room for the two quotes; escapes may still grow the string.
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

}  // namespace velmora
