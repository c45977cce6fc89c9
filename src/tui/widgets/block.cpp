/*
 * Draws a one-cell frame around `area` into a Buffer. The horizontal and vertical edges go first,
 * then the four corners (rounded or square by `rounded`), then the optional titles over the top
 * and bottom edges. Titles start one cell in from the left corner and are held to width minus two
 * cells, so they stop short of the right corner.
 */
#include "tui/widgets/block.hpp"

#include <algorithm>

namespace velmora::tui {

void Block::render(Rect area, Buffer& buf) const {
    // A frame needs distinct left/right columns and top/bottom rows, so anything smaller than 2×2
    // draws nothing.
    if (area.width < 2 || area.height < 2) return;
    const auto x1 = static_cast<std::uint16_t>(area.right() - 1);
    const auto y1 = static_cast<std::uint16_t>(area.bottom() - 1);
    for (auto x = static_cast<std::uint16_t>(area.x + 1); x < x1; ++x) {
        buf.set_string(x, area.y, "─", border_style);
        buf.set_string(x, y1, "─", border_style);
    }
    for (auto y = static_cast<std::uint16_t>(area.y + 1); y < y1; ++y) {
        buf.set_string(area.x, y, "│", border_style);
        buf.set_string(x1, y, "│", border_style);
    }
    buf.set_string(area.x, area.y, rounded ? "╭" : "┌", border_style);
    buf.set_string(x1, area.y, rounded ? "╮" : "┐", border_style);
    buf.set_string(area.x, y1, rounded ? "╰" : "└", border_style);
    buf.set_string(x1, y1, rounded ? "╯" : "┘", border_style);
    // Width 2 gives a title width of 0, so the titles draw nothing and the corners stay visible.
    const auto title_width = static_cast<std::uint16_t>(area.width - 2);
    if (title) buf.set_line(static_cast<std::uint16_t>(area.x + 1), area.y, *title, title_width);
    if (bottom_title) buf.set_line(static_cast<std::uint16_t>(area.x + 1), y1, *bottom_title, title_width);
}

}  // namespace velmora::tui
