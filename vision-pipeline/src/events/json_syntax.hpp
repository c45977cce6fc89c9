#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::vision_pipeline::detail {

/// Why `text` is not one well-formed JSON value (surrounded by optional white space), in the
/// JSON reader's wording with the place it stopped: "EOF while parsing an object at line 1
/// column 9", "expected `,` or `}` at line 1 column 12", "trailing characters at line 1 column 30".
/// Nothing for well-formed text.
std::optional<std::string> json_syntax_error(std::string_view text);

}  // namespace velmora::vision_pipeline::detail
