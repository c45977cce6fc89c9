#pragma once

// Lossy UTF-8 decoding and encoding for outside text.

#include <string>
#include <string_view>

namespace velmora::tui {

/// The code points of `text`; each invalid sequence (bad lead, truncated, overlong, surrogate,
/// beyond U+10FFFF) becomes one U+FFFD.
std::u32string utf8_decode_lossy(std::string_view text);
void utf8_append(std::string& out, char32_t c);
std::string utf8_encode(std::u32string_view text);
/// `text` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace velmora::tui
