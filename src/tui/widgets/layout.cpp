/*
 * Divides a rectangle along one axis. solve turns constraints into lengths for a total, split lays
 * those lengths out as consecutive sub-rectangles, and centered applies split once vertically and
 * once horizontally. Each constraint first gets its value; spare space goes to Min constraints and
 * any shortfall is taken from the end.
 */
#include "tui/widgets/layout.hpp"

#include <algorithm>
#include <array>

namespace velmora::tui {

namespace {

/// The lengths along one axis of `total` cells.
std::vector<int> solve(int total, std::span<const Constraint> constraints) {
    std::vector<int> lengths;
    int used = 0;
    int mins = 0;
    for (const auto& c : constraints) {
        lengths.push_back(c.value);
        used += c.value;
        if (c.kind == Constraint::Kind::Min) ++mins;
    }
    int spare = total - used;
    if (spare >= 0) {
        // With no Min constraint the spare cells stay unassigned, so the parts do not fill the
        // area.
        if (mins == 0) return lengths;
        // Spare is shared evenly among Mins and the remainder adds one each to the last ones:
        // spare 7 over three Mins gives 2, 2, 3.
        const int share = spare / mins;
        const int remainder = spare % mins;
        int seen = 0;
        for (std::size_t i = 0; i < constraints.size(); ++i) {
            if (constraints[i].kind != Constraint::Kind::Min) continue;
            ++seen;
            lengths[i] += share + (seen > mins - remainder ? 1 : 0);
        }
        return lengths;
    }
    // Cut from the last length backwards, each at most down to zero: total 10 with lengths 4, 4, 4
    // becomes 4, 4, 2.
    for (std::size_t i = lengths.size(); i-- > 0 && spare < 0;) {
        const int cut = std::min(lengths[i], -spare);
        lengths[i] -= cut;
        spare += cut;
    }
    return lengths;
}

}  // namespace

std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints) {
    const bool vertical = direction == Direction::Vertical;
    const auto lengths = solve(vertical ? area.height : area.width, constraints);
    std::vector<Rect> out;
    int at = vertical ? area.y : area.x;
    for (int len : lengths) {
        Rect r = area;
        if (vertical) {
            r.y = static_cast<std::uint16_t>(at), r.height = static_cast<std::uint16_t>(len);
        } else {
            r.x = static_cast<std::uint16_t>(at), r.width = static_cast<std::uint16_t>(len);
        }
        out.push_back(r);
        at += len;
    }
    return out;
}

Rect centered(Rect area, std::uint16_t width, std::uint16_t height) {
    // In a 20-row area with height 6, the lengths are 1+6+1 with spare 12, giving 7, 6, 7, so the
    // band starts at y + 7.
    const std::array rows{Constraint::min(1), Constraint::length(height), Constraint::min(1)};
    const Rect band = split(area, Direction::Vertical, rows)[1];
    const std::array cols{Constraint::min(1), Constraint::length(width), Constraint::min(1)};
    return split(band, Direction::Horizontal, cols)[1];
}

}  // namespace velmora::tui
