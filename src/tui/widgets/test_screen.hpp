#pragma once

// An in-memory screen: a frame drawn into a buffer of a fixed size, read back as text and styles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace velmora::tui {

class TestScreen {
  public:
    TestScreen(std::uint16_t width, std::uint16_t height) : buffer_(Rect{0, 0, width, height}) {}

    Buffer& buffer() { return buffer_; }
    const Buffer& buffer() const { return buffer_; }
    /// The text of row `y` (continuation cells add nothing).
    std::string row(std::uint16_t y) const;
    std::vector<std::string> rows() const;
    /// Every row joined by "\n".
    std::string text() const;
    /// The cell column and row where `needle` starts, first match in reading order.
    struct Position {
        std::uint16_t x;
        std::uint16_t y;
    };
    std::optional<Position> find(std::string_view needle) const;
    const Style& style_at(Position p) const { return buffer_.at(p.x, p.y).style; }

  private:
    Buffer buffer_;
};

}  // namespace velmora::tui
