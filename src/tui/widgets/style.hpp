#pragma once

// Styled text as the widgets draw it: palette colours, modifiers, spans and lines.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tui {

/// A 256-colour palette index, or the terminal's default colour.
using Colour = std::int16_t;
inline constexpr Colour kDefaultColour = -1;
/// The terminal's standard light red (palette entry 9).
inline constexpr Colour kLightRed = 9;

enum Modifier : std::uint8_t {
    kBold = 1,
    kItalic = 2,
    kUnderline = 4,
    kReverse = 8,
};

struct Style {
    Colour fg = kDefaultColour;
    Colour bg = kDefaultColour;
    std::uint8_t modifiers = 0;

    static Style fg_of(Colour c) { return Style{c, kDefaultColour, 0}; }
    Style with(std::uint8_t m) const { return Style{fg, bg, static_cast<std::uint8_t>(modifiers | m)}; }
    Style on(Colour background) const { return Style{fg, background, modifiers}; }
    /// This style laid over `base`: set colours replace, modifiers add.
    Style over(const Style& base) const {
        return Style{fg != kDefaultColour ? fg : base.fg, bg != kDefaultColour ? bg : base.bg,
                     static_cast<std::uint8_t>(base.modifiers | modifiers)};
    }
    friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
    std::string text;
    Style style;
};

/// One line of spans.
struct Line {
    std::vector<Span> spans;

    Line() = default;
    Line(std::string text, Style style = {}) { spans.push_back({std::move(text), style}); }  // NOLINT
    Line(std::vector<Span> s) : spans(std::move(s)) {}                                       // NOLINT
    Line& add(std::string text, Style style = {}) {
        spans.push_back({std::move(text), style});
        return *this;
    }
    /// The text without styles.
    std::string text() const {
        std::string out;
        for (const auto& s : spans) out += s.text;
        return out;
    }
};

}  // namespace velmora::tui
