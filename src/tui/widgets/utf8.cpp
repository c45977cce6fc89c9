/*
 * Converts between UTF-8 bytes and code points. Decoding never fails: decode_one checks one
 * sequence, and utf8_decode_lossy replaces each rejected position with U+FFFD and resumes at the
 * next byte. Encoding writes one to four bytes chosen by the code point's size.
 */
#include "tui/widgets/utf8.hpp"

#include <cstdint>

namespace velmora::tui {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

/// The length of the valid sequence at `text[i]`, 0 when invalid; the code point goes to `out`.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    // ASCII bytes are their own code points.
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // The lead byte sets the length, its payload bits and the smallest code point that length may
    // carry; stray continuation bytes and 0xF8 and above are rejected.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, out = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, out = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, out = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        out = (out << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and
    // surrogates.
    if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::u32string utf8_decode_lossy(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t len = decode_one(text, i, c);
        out.push_back(len == 0 ? kReplacement : c);
        // After a failure only one byte is consumed, so E2 41 gives U+FFFD then 'A'.
        i += len == 0 ? 1 : len;
    }
    return out;
}

// The byte count follows the code point's size: U+00E9 becomes C3 A9.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) utf8_append(out, c);
    return out;
}

// A round trip through code points, so each invalid sequence comes back as U+FFFD.
std::string utf8_lossy(std::string_view text) { return utf8_encode(utf8_decode_lossy(text)); }

}  // namespace velmora::tui
