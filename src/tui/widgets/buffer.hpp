#pragma once

// The cell buffer every widget draws into, and the rectangle type of the layout.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/widgets/style.hpp"

namespace velmora::tui {

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
    std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
    bool empty() const { return width == 0 || height == 0; }
    /// The rectangle shrunk by `margin` cells on every side (empty when too small).
    Rect inner(std::uint16_t margin = 1) const;
    friend bool operator==(const Rect&, const Rect&) = default;
};

/// One terminal cell: the text drawn there (one character with any combining marks) and its style.
/// The cell after a double-width character is a continuation and draws nothing.
struct Cell {
    std::u32string symbol = U" ";
    Style style;
    bool continuation = false;
    friend bool operator==(const Cell&, const Cell&) = default;
};

/// The width of a code point in cells, as wcwidth gives it under a UTF-8 locale (-1: not printable).
int char_width(char32_t c);

/// The code points of `text`, invalid UTF-8 sequences and control characters (C0, DEL, C1) as
/// U+FFFD, so outside text can neither move the cursor nor send escape sequences.
std::u32string decode_for_display(std::string_view text);

/// The width of `text` in cells once decoded for display.
std::size_t display_width(std::string_view text);

class Buffer {
  public:
    explicit Buffer(Rect area);

    const Rect& area() const { return area_; }
    Cell& at(std::uint16_t x, std::uint16_t y);
    const Cell& at(std::uint16_t x, std::uint16_t y) const;

    /// Writes `text` from (x, y) on, at most `max_width` cells and never past the area's right edge;
    /// returns the x after the last cell written.
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                             std::uint16_t max_width = UINT16_MAX);
    /// Writes the spans of `line` one after the other, within `max_width` cells.
    std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width);
    /// Lays `style` over every cell of `rect` (clipped to the area).
    void set_style(Rect rect, Style style);
    /// Blanks every cell of `rect` (clipped).
    void clear(Rect rect);

  private:
    std::size_t index(std::uint16_t x, std::uint16_t y) const;
    Rect area_;
    std::vector<Cell> cells_;
};

}  // namespace velmora::tui
