/*
 * Writes text as a quoted JSON string. ASCII is copied or escaped by the JSON rules. Each byte
 * from 0x80 up must begin a well-formed UTF-8 sequence, which is then copied whole; a byte that
 * does not is replaced on its own.
 */
#include "json_text.hpp"

namespace velmora::vision_pipeline::detail {
namespace {

/// Length of the valid UTF-8 sequence starting at `s[i]`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The last continuation byte must lie inside the text, so a sequence cut off at the end is
    // refused. Its lead byte and each loose continuation byte after it then get one replacement
    // each, e.g. a trailing E2 82 becomes two.
    if (i + need >= s.size()) return 0;
    unsigned char first = b(i + 1);
    if (first < lo || first > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k) {
        unsigned char cc = b(i + k);
        if (cc < 0x80 || cc > 0xBF) return 0;
    }
    return need + 1;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text, i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

}  // namespace velmora::vision_pipeline::detail
