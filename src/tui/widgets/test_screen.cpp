/*
 * Reads a TestScreen's buffer back as text. row concatenates cell symbols, and rows and text build
 * on it. find searches each row's code points and maps a match back to the column of its cell.
 */
#include "tui/widgets/test_screen.hpp"

#include "tui/widgets/utf8.hpp"

namespace velmora::tui {

std::string TestScreen::row(std::uint16_t y) const {
    std::string out;
    // Continuation cells hold an empty symbol, so a wide character's text appears once.
    for (std::uint16_t x = 0; x < buffer_.area().width; ++x) out += utf8_encode(buffer_.at(x, y).symbol);
    return out;
}

std::vector<std::string> TestScreen::rows() const {
    std::vector<std::string> out;
    for (std::uint16_t y = 0; y < buffer_.area().height; ++y) out.push_back(row(y));
    return out;
}

std::string TestScreen::text() const {
    std::string out;
    for (const auto& r : rows()) out += r + "\n";
    return out;
}

std::optional<TestScreen::Position> TestScreen::find(std::string_view needle) const {
    const auto want = utf8_decode_lossy(needle);
    const auto& area = buffer_.area();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        // The row's code points with the column each starts at.
        std::u32string chars;
        std::vector<std::uint16_t> cols;
        for (std::uint16_t x = 0; x < area.width; ++x) {
            // cols holds the cell column of each code point, so a match after wide characters or
            // combining marks still reports its cell column.
            for (char32_t c : buffer_.at(x, y).symbol) chars.push_back(c), cols.push_back(x);
        }
        // Matches never span two rows.
        const auto at = chars.find(want);
        if (at != std::u32string::npos) return Position{cols[at], y};
    }
    return std::nullopt;
}

}  // namespace velmora::tui
