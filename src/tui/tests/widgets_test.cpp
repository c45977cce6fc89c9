// The cell buffer, layout and widgets, checked on the in-memory screen.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tui/widgets/block.hpp"
#include "tui/widgets/buffer.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/list.hpp"
#include "tui/widgets/paragraph.hpp"
#include "tui/widgets/test_screen.hpp"
#include "tui/widgets/utf8.hpp"

namespace velmora::tui {
namespace {

// char_width gives 0 for a combining mark such as U+0301 and -1 for a control character such as
// BEL.
TEST(CellWidth, MatchesTheTerminalForTheIconsWeDraw) {
    struct Case {
        char32_t c;
        int width;
    };
    // tmux draws the folder and test-tube icons two cells wide and the weight lifter one.
    const Case cases[] = {{U'a', 1}, {U'─', 1},    {U'▴', 1},    {U'◆', 1},   {U'界', 2},
                          {U'📁', 2}, {U'🧪', 2}, {U'🏋', 1}, {0x0301, 0}, {0x07, -1}};
    for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
}

TEST(CellText, OutsideControlCharactersAndBadBytesShowAsReplacement) {
    struct Case {
        std::string in;
        std::u32string out;
    };
    // Controls, DEL, the C1 CSI and each bad byte become one replacement character each. The
    // truncated two-byte sequence gives two, and the encoded surrogate gives three, one per byte.
    const Case cases[] = {
        {"a\nb", U"a\uFFFDb"},
        {"\x1b[31mred", U"\uFFFD[31mred"},
        {"x\xffy", U"x\uFFFDy"},
        {"\xc2\x9b"
         "2J",
         U"\uFFFD2J"},                            // C1 CSI
        {"\xe2\x82", U"\uFFFD\uFFFD"},            // truncated sequence
        {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"del\x7f", U"del\uFFFD"},
        {"ok ✓", U"ok ✓"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_for_display(c.in), c.out) << c.in;
}

TEST(CellBuffer, WideCharactersNeverLeaveHalves) {
    TestScreen s(6, 1);
    auto& b = s.buffer();
    // The return value is the column after the last drawn cell: three wide characters fill columns
    // 0 to 5, so the result is 6 and the x is dropped.
    EXPECT_EQ(b.set_string(0, 0, "界界界x", {}), 6);  // the x does not fit
    EXPECT_EQ(s.row(0), "界界界");
    b.set_string(1, 0, "a", {});  // over the second half of the first wide character
    // Writing over either half of a wide character blanks its other half. Here column 0 becomes a
    // space, and the next write below clears column 3.
    EXPECT_EQ(s.row(0), " a界界");
    b.set_string(2, 0, "b", {});  // over the first half of the second
    EXPECT_EQ(s.row(0), " ab 界");
    // A wide character needs two cells, but only column 5 is left, so the column comes back
    // unchanged.
    EXPECT_EQ(b.set_string(5, 0, "界", {}), 5);  // one cell left: nothing drawn
}

TEST(Layout, SplitsGiveFixedPartsAndShareTheRest) {
    struct Case {
        Rect area;
        std::vector<Constraint> constraints;
        std::vector<std::uint16_t> lengths;
    };
    const auto L = Constraint::length;
    const auto M = Constraint::min;
    // Length parts get their fixed size and Min parts share what is left, with the later one
    // taking the odd cell: 24 − 1 = 23 splits as 11 and 12. With only 3 rows, Min(1) takes 1,
    // Length(5) gets the 2 that remain, and the last part gets 0.
    const Case cases[] = {
        {{0, 0, 80, 24}, {M(1), L(1)}, {23, 1}},
        {{0, 0, 80, 24}, {M(1), L(1), M(1)}, {11, 1, 12}},
        {{0, 0, 120, 40}, {M(1), L(13), M(1)}, {13, 13, 14}},
        {{0, 0, 80, 3}, {M(1), L(5), M(1)}, {1, 2, 0}},  // too small: later parts are cut
        {{0, 0, 10, 4}, {L(2), L(2)}, {2, 2}},
    };
    for (const auto& c : cases) {
        const auto rects = split(c.area, Direction::Vertical, c.constraints);
        ASSERT_EQ(rects.size(), c.lengths.size());
        std::uint16_t y = 0;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].height, c.lengths[i]) << i;
            EXPECT_EQ(rects[i].y, y);
            EXPECT_EQ(rects[i].width, c.area.width);
            y = static_cast<std::uint16_t>(y + rects[i].height);
        }
    }
    // Sizes are centred with the remainder rounded down: (80 − 40) / 2 = 20, and (24 − 5) / 2 = 9
    // from 9.5.
    EXPECT_EQ(centered({0, 0, 80, 24}, 40, 5), (Rect{20, 9, 40, 5}));
    EXPECT_EQ(centered({0, 0, 120, 40}, 68, 13), (Rect{26, 13, 68, 13}));
}

TEST(Widgets, BlockParagraphAndListDrawTheirCells) {
    TestScreen s(20, 6);
    Block block;
    block.title = Line(" T ", Style::fg_of(37));
    block.bottom_title = Line("[k]", Style::fg_of(178).with(kBold));
    block.render({0, 0, 20, 6}, s.buffer());
    List list;
    for (const char* name : {"zero", "one", "two", "three", "four\nfive"}) list.items.emplace_back(name);
    list.highlight_symbol = "▌ ";
    list.highlight_style = Style{}.on(235);
    // Item 4 is selected with offset 0. The inner area is only four rows high, so the list scrolls
    // to offset 1.
    ListState state{4, 0};
    list.render(Block::inner({0, 0, 20, 6}), s.buffer(), state);
    EXPECT_EQ(state.offset, 1U);  // scrolled so that the selection is the last visible row
    // Rows that are not selected are indented by the width of the highlight symbol. The bottom
    // title replaces the start of the lower border, and the newline in the last item is shown as a
    // replacement character.
    const std::vector<std::string> want{
        "╭ T ───────────────╮", "│  one             │",      "│  two             │",
        "│  three           │", "│▌ four\uFFFDfive       │", "╰[k]───────────────╯",
    };
    EXPECT_EQ(s.rows(), want);
    EXPECT_EQ(s.style_at({2, 4}).bg, 235);
    EXPECT_EQ(s.style_at({1, 0}).fg, 37);
    EXPECT_EQ(s.style_at({1, 5}), Style::fg_of(178).with(kBold));

    TestScreen p(12, 4);
    Paragraph para;
    para.wrap = true;
    para.lines.emplace_back("one two three fourfivesixseven");
    para.render({0, 0, 12, 4}, p.buffer());
    // Wrapping breaks at spaces. A word wider than the 12 columns is cut at the edge and continues
    // on the next line.
    EXPECT_EQ(p.rows(),
              (std::vector<std::string>{"one two     ", "three       ", "fourfivesixs", "even        "}));
}

}  // namespace
}  // namespace velmora::tui
