/*
 * Draws a List into a Buffer using the caller's ListState. Selection and offset are clamped to the
 * items, and the offset is scrolled so the selection is visible. One item is then drawn per row.
 */
#include "tui/widgets/list.hpp"

#include <algorithm>

namespace velmora::tui {

void List::render(Rect area, Buffer& buf, ListState& state) const {
    if (area.empty()) return;
    if (items.empty()) {
        state.offset = 0;
        return;
    }
    // A selection past the end moves to the last item.
    if (state.selected && *state.selected >= items.size()) state.selected = items.size() - 1;
    state.offset = std::min(state.offset, items.size() - 1);
    if (state.selected) {
        const std::size_t sel = *state.selected;
        if (sel < state.offset) state.offset = sel;
        // A selection below the window scrolls to sit on the last row: height 5, selected 12 gives
        // offset 8.
        if (sel >= state.offset + area.height) state.offset = sel + 1 - area.height;
    }
    const auto symbol_width = static_cast<std::uint16_t>(display_width(highlight_symbol));
    const std::string blank(symbol_width, ' ');
    for (std::uint16_t row = 0; row < area.height; ++row) {
        const std::size_t i = state.offset + row;
        if (i >= items.size()) break;
        const auto y = static_cast<std::uint16_t>(area.y + row);
        const bool selected = state.selected == i;
        std::uint16_t x = area.x;
        // With a selection, every row gets a prefix as wide as the symbol (the symbol or spaces),
        // so items stay aligned.
        if (state.selected) x = buf.set_string(x, y, selected ? highlight_symbol : blank, {}, area.width);
        buf.set_line(x, y, items[i], static_cast<std::uint16_t>(area.right() - x));
        // The highlight covers the whole row width and is laid over what was drawn.
        if (selected) buf.set_style(Rect{area.x, y, area.width, 1}, highlight_style);
    }
}

}  // namespace velmora::tui
