#pragma once

// Blanks a rectangle before a dialog is drawn over it.

#include "tui/widgets/buffer.hpp"

namespace velmora::tui {

struct Clear {
    void render(Rect area, Buffer& buf) const { buf.clear(area); }
};

}  // namespace velmora::tui
