#pragma once

// A scrolling list with a highlighted selection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/style.hpp"

namespace velmora::tui {

/// The selection and scroll offset of a list, kept by its owner between draws.
struct ListState {
    std::optional<std::size_t> selected;
    std::size_t offset = 0;
};

struct List {
    std::vector<Line> items;
    Style highlight_style;
    std::string highlight_symbol;

    /// Draws the items from the state's offset, moved first so that the selection is visible.
    void render(Rect area, Buffer& buf, ListState& state) const;
};

}  // namespace velmora::tui
