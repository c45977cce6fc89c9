/*
 * Implements the cell grid that widgets draw into, plus the text-width helpers it depends on. Text
 * goes through decode_for_display (lossy UTF-8, control characters to U+FFFD) and then char_width
 * per code point before set_string places it cell by cell; set_line chains set_string over a
 * line's spans. Coordinates are absolute screen positions, and index maps them into the row-major
 * cells_ relative to area_. set_style and clear clip their rectangle to the area, but callers of
 * at must pass coordinates inside it.
 */
#include "tui/widgets/buffer.hpp"

#include <locale.h>
#include <wchar.h>

#include <algorithm>

#include "tui/widgets/utf8.hpp"

namespace velmora::tui {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

/// A C.UTF-8 character-type locale, so widths do not depend on the process's locale.
locale_t utf8_ctype() {
    // Created once on first use and reused; newlocale can return a null locale, which char_width
    // checks for.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

Rect Rect::inner(std::uint16_t margin) const {
    // When the margins eat the whole width or height the result is empty but keeps the corner,
    // e.g. a 3×5 rect with margin 2 gives {x, y, 0, 0}.
    if (width < 2 * margin || height < 2 * margin) return Rect{x, y, 0, 0};
    return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                static_cast<std::uint16_t>(width - 2 * margin),
                static_cast<std::uint16_t>(height - 2 * margin)};
}

int char_width(char32_t c) {
    // ASCII below DEL is answered without switching locale: controls are -1, printable characters
    // 1.
    if (c < 0x7F) return c < 0x20 ? -1 : 1;
    const locale_t loc = utf8_ctype();
    // Without the UTF-8 locale every non-ASCII code point counts as one cell.
    if (loc == static_cast<locale_t>(nullptr)) return 1;
    // uselocale changes only the calling thread's locale, and the previous one is restored before
    // returning.
    const locale_t previous = ::uselocale(loc);
    const int w = ::wcwidth(static_cast<wchar_t>(c));
    ::uselocale(previous);
    return w;
}

std::u32string decode_for_display(std::string_view text) {
    std::u32string out = utf8_decode_lossy(text);
    for (char32_t& c : out) {
        if (is_control(c)) c = 0xFFFD;
    }
    return out;
}

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (char32_t c : decode_for_display(text)) w += static_cast<std::size_t>(std::max(char_width(c), 0));
    return w;
}

Buffer::Buffer(Rect area) : area_(area), cells_(static_cast<std::size_t>(area.width) * area.height) {}

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const {
    // Row-major from the area's origin: for a 10-wide area at (5, 2), cell (7, 4) is (4-2)*10 +
    // (7-5) = 22.
    return static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style,
                                 std::uint16_t max_width) {
    // A write starting above, below or left of the area changes nothing and returns x unchanged.
    if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
    // Computed in int so x + max_width cannot wrap; the default max_width makes the area's right
    // edge the limit.
    const std::uint16_t limit = static_cast<std::uint16_t>(std::min<int>(area_.right(), x + max_width));
    std::uint16_t cx = x;
    Cell* last = nullptr;
    for (char32_t c : decode_for_display(text)) {
        int w = char_width(c);
        // Code points wcwidth rejects are drawn as a one-cell U+FFFD.
        if (w < 0) c = 0xFFFD, w = 1;
        // A combining mark that comes before any base character in this call is dropped.
        if (w == 0) {
            // A combining mark joins the character before it.
            if (last != nullptr) last->symbol.push_back(c);
            continue;
        }
        // A character that would cross the limit ends the write, e.g. a width-2 character at limit
        // - 1 is not drawn and that cell keeps its old content.
        if (cx + w > limit) break;
        // Half of a double-width character is never left behind.
        if (at(cx, y).continuation && cx > area_.x)
            at(static_cast<std::uint16_t>(cx - 1), y) = Cell{U" ", style};
        const int after = cx + w;
        // Likewise, a continuation cell just past the new character belonged to a wide character
        // being cut, so it is blanked.
        if (after < area_.right() && at(static_cast<std::uint16_t>(after), y).continuation) {
            at(static_cast<std::uint16_t>(after), y) = Cell{U" ", style};
        }
        Cell& cell = at(cx, y);
        cell = Cell{std::u32string(1, c), style, false};
        last = &cell;
        // The extra cells of a wide character get an empty symbol and are marked as continuations.
        for (int k = 1; k < w; ++k) at(static_cast<std::uint16_t>(cx + k), y) = Cell{U"", style, true};
        cx = static_cast<std::uint16_t>(cx + w);
    }
    return cx;
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::uint16_t max_width) {
    // Each span gets only the width left before `end`, so later spans are clipped or skipped.
    const int end = std::min<int>(x + max_width, area_.right());
    std::uint16_t cx = x;
    for (const auto& span : line.spans) {
        if (cx >= end) break;
        cx = set_string(cx, y, span.text, span.style, static_cast<std::uint16_t>(end - cx));
    }
    return cx;
}

void Buffer::set_style(Rect rect, Style style) {
    const int x0 = std::max(rect.x, area_.x), x1 = std::min(rect.right(), area_.right());
    const int y0 = std::max(rect.y, area_.y), y1 = std::min(rect.bottom(), area_.bottom());
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            Cell& cell = at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            // Colours the new style leaves as default keep the cell's own, and modifiers
            // accumulate.
            cell.style = style.over(cell.style);
        }
    }
}

void Buffer::clear(Rect rect) {
    const int x0 = std::max(rect.x, area_.x), x1 = std::min(rect.right(), area_.right());
    const int y0 = std::max(rect.y, area_.y), y1 = std::min(rect.bottom(), area_.bottom());
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)) = Cell{};
    }
}

}  // namespace velmora::tui
