/*
 * Repairs byte strings into UTF-8 text. utf8_lossy copies each well-formed sequence that
 * sequence_length measures and puts U+FFFD in place of each byte that starts none.
 */
#include "detail/text.hpp"

#include "velmora/common/text.hpp"

namespace velmora::client::detail {
namespace {

// The length of the well-formed UTF-8 sequence starting at `i`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF)
        n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF)
        n = 3;
    else if (b0 >= 0xF0 && b0 <= 0xF4)
        n = 4;
    else
        return 0;
    // A lead byte whose sequence would run past the end counts as ill-formed.
    if (i + n > s.size()) return 0;
    return is_valid_utf8(s.substr(i, n)) ? n : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    // Input that is already valid is copied whole, with no per-byte scan.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i);
        // Only one byte is consumed per failure. So a final "\xE2\x82" gives two U+FFFD: 0xE2
        // needs 3 bytes that are not there, and 0x82 is not a lead byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace velmora::client::detail
