#pragma once

// Splitting a rectangle by constraints: fixed lengths and minimums.

#include <cstdint>
#include <span>
#include <vector>

#include "tui/widgets/buffer.hpp"

namespace velmora::tui {

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min };
    Kind kind;
    std::uint16_t value;
    static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
    static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

/// Splits `area` along `direction`: every constraint gets its value, the space left over goes to
/// the Min constraints in equal shares (the remainder to the last ones), and when the space is too
/// small the later parts are cut first.
std::vector<Rect> split(Rect area, Direction direction, std::span<const Constraint> constraints);

/// A `width` × `height` rectangle centred in `area` (split min 1 / fixed / min 1 both ways).
Rect centered(Rect area, std::uint16_t width, std::uint16_t height);

}  // namespace velmora::tui
