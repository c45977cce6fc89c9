#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

/// `text` without Unicode White_Space at either end (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Malformed bytes are kept and stop the
/// trim at their end.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
/// As `trim_unicode_whitespace`, trailing end only.
std::string_view trim_end_unicode_whitespace(std::string_view text) noexcept;

/// `text` with ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view text);

/// Byte-wise equality ignoring the case of ASCII letters.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

/// Appends `text` in double quotes as the errors' debug forms show it: `"` and `\` escaped, `\n`, `\r`,
/// `\t`, `\0`, other control bytes as `\u{hex}`; every other byte as it is.
void append_debug_quoted(std::string& out, std::string_view text);
/// `text` quoted as `append_debug_quoted` does.
std::string debug_quote(std::string_view text);

}  // namespace velmora
