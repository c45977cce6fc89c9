#pragma once

// A bordered box with a title on its top edge and an optional line on its bottom edge.

#include <optional>

#include "tui/widgets/buffer.hpp"
#include "tui/widgets/style.hpp"

namespace velmora::tui {

struct Block {
    std::optional<Line> title;
    std::optional<Line> bottom_title;
    Style border_style;
    bool rounded = true;

    /// The area inside the borders.
    static Rect inner(Rect area) { return area.inner(1); }
    void render(Rect area, Buffer& buf) const;
};

}  // namespace velmora::tui
