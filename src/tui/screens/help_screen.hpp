#pragma once

// The Help screen: a fixed page of keys and instructions, scrolled with j/k or the arrows.

#include <cstdint>
#include <vector>

#include "tui/key.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/style.hpp"

namespace velmora::tui {

struct HelpScreen {
    std::uint16_t offset = 0;

    void handle_key(const Key& key);
    void draw(Rect area, Buffer& buf) const;
    bool captures_input() const { return false; }
};

/// The page, 70 lines.
std::vector<Line> help_lines();

}  // namespace velmora::tui
