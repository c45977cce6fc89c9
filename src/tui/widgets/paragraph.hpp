#pragma once

// Lines of styled spans, optionally word-wrapped, centred and scrolled.

#include <cstdint>
#include <vector>

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/style.hpp"

namespace velmora::tui {

struct Paragraph {
    std::vector<Line> lines;
    /// Lines scrolled off the top.
    std::uint16_t scroll = 0;
    bool wrap = false;
    bool centre = false;

    void render(Rect area, Buffer& buf) const;
};

/// `line` broken at spaces into lines of at most `width` cells (a longer word is cut); the spaces
/// at a break are dropped.
std::vector<Line> wrap_line(const Line& line, std::uint16_t width);

}  // namespace velmora::tui
