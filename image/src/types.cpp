/*
 * Renders image enums and rectangles as debug text; the Rect form and its Some(...)/None wrapper
 * appear verbatim inside crop error messages.
 */
#include "velmora/image/types.hpp"

#include <fmt/format.h>

namespace velmora::image {

std::string debug_string(Rotation r) {
    switch (r) {
        case Rotation::None: return "None";
        case Rotation::Clockwise90: return "Clockwise90";
        case Rotation::Rotate180: return "Rotate180";
        case Rotation::CounterClockwise90: return "CounterClockwise90";
    }
    // Reached only for values outside the named enumerators, since every case returns.
    return "Unknown";
}

std::string debug_string(Flip f) {
    switch (f) {
        case Flip::None: return "None";
        case Flip::Vertical: return "Vertical";
        case Flip::Horizontal: return "Horizontal";
    }
    return "Unknown";
}

std::string debug_string(ComputeBackend b) {
    switch (b) {
        case ComputeBackend::Auto: return "Auto";
        case ComputeBackend::Cpu: return "Cpu";
        case ComputeBackend::G2d: return "G2d";
        case ComputeBackend::OpenGl: return "OpenGl";
    }
    return "Unknown";
}

// Any value other than Fast prints as Exact.
std::string debug_string(ColorimetryMode m) { return m == ColorimetryMode::Fast ? "Fast" : "Exact"; }

std::string debug_string(const Rect& r) {
    // Doubled braces are fmt's escape for a literal brace.
    return fmt::format("Rect {{ left: {}, top: {}, width: {}, height: {} }}", r.left, r.top, r.width, r.height);
}

std::string debug_string(const std::optional<Rect>& r) {
    // None is wrapped in std::string so both branches of the conditional have one type.
    return r ? "Some(" + debug_string(*r) + ")" : std::string("None");
}

}  // namespace velmora::image
