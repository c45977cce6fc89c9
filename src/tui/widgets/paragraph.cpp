/*
 * Renders lines of styled spans, optionally word-wrapped to the area's width, scrolled and
 * centred. Wrapping works on a flat sequence of decoded characters carrying style and width
 * (chars_of). wrap_line picks the break points, and line_of rebuilds each piece into spans,
 * merging neighbours of equal style.
 */
#include "tui/widgets/paragraph.hpp"

#include <algorithm>

#include "tui/widgets/utf8.hpp"

namespace velmora::tui {

namespace {

struct StyledChar {
    char32_t c;
    Style style;
    int width;
};

std::vector<StyledChar> chars_of(const Line& line) {
    std::vector<StyledChar> out;
    for (const auto& span : line.spans) {
        for (char32_t c : decode_for_display(span.text))
            out.push_back({c, span.style, std::max(char_width(c), 0)});
    }
    return out;
}

Line line_of(const std::vector<StyledChar>& chars, std::size_t from, std::size_t to) {
    Line out;
    for (std::size_t i = from; i < to; ++i) {
        // A new span starts whenever the style changes.
        if (out.spans.empty() || !(out.spans.back().style == chars[i].style))
            out.spans.push_back({"", chars[i].style});
        utf8_append(out.spans.back().text, chars[i].c);
    }
    return out;
}

}  // namespace

std::vector<Line> wrap_line(const Line& line, std::uint16_t width) {
    const auto chars = chars_of(line);
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < chars.size()) {
        int used = 0;
        std::size_t end = start;
        std::size_t last_space = std::string::npos;
        while (end < chars.size() && used + chars[end].width <= width) {
            if (chars[end].c == U' ') last_space = end;
            used += chars[end].width;
            ++end;
        }
        // If the run stopped mid-word and a space lies after the start, break there: "hello world"
        // at width 8 gives "hello", not "hello wo".
        if (end < chars.size() && last_space != std::string::npos && last_space > start &&
            chars[end].c != U' ') {
            end = last_space;
        }
        // This guarantees progress even at width 0.
        if (end == start) end = start + 1;  // a character wider than the line
        out.push_back(line_of(chars, start, end));
        start = end;
        while (start < chars.size() && chars[start].c == U' ') ++start;
    }
    // An empty input line still yields one empty line, so it takes a row.
    if (out.empty()) out.emplace_back();
    return out;
}

void Paragraph::render(Rect area, Buffer& buf) const {
    std::vector<Line> shown;
    for (const auto& line : lines) {
        if (!wrap) {
            shown.push_back(line);
            continue;
        }
        for (auto& part : wrap_line(line, area.width)) shown.push_back(std::move(part));
    }
    for (std::uint16_t row = 0; row < area.height; ++row) {
        // scroll counts wrapped rows, not source lines.
        const std::size_t i = static_cast<std::size_t>(scroll) + row;
        if (i >= shown.size()) break;
        std::uint16_t x = area.x;
        if (centre) {
            const std::size_t w = display_width(shown[i].text());
            // Centring adds half the free width, rounded down: width 10 and text 5 gives an offset
            // of 2.
            if (w < area.width) x = static_cast<std::uint16_t>(x + (area.width - w) / 2);
        }
        buf.set_line(x, static_cast<std::uint16_t>(area.y + row), shown[i],
                     static_cast<std::uint16_t>(area.right() - x));
    }
}

}  // namespace velmora::tui
