// Test support: the counting loader over the generated trampolines.

#include <cstring>

#include "velmora/gl_binding/gles_counting.hpp"

namespace velmora::gl::testing {

namespace {

// Matches a primary name or any of its aliases and returns the command's position. An unknown name
// returns the table size (360) to mean "not found".
std::size_t index_of(const char* name) {
    auto cmds = gles_commands();
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        if (std::strcmp(cmds[i].name, name) == 0) return i;
        for (std::size_t k = 0; k < cmds[i].alias_count; ++k) {
            if (std::strcmp(cmds[i].aliases[k], name) == 0) return i;
        }
    }
    return cmds.size();
}

}  // namespace

GlesLoader counting_loader(GlesLoader inner) {
    return [inner = std::move(inner)](const char* name) -> void* {
        std::size_t i = index_of(name);
        // The inner loader is asked for every name, whether known or not.
        void* real = inner(name);
        // Names outside the table pass through unwrapped and uncounted.
        if (i == kGlesCommandCount) return real;
        return counting_wrap(i, real);
    };
}

std::uint64_t call_count(const char* name) {
    std::size_t i = index_of(name);
    // An alias name counts against its command's slot.
    return i == kGlesCommandCount ? 0 : call_count(i);
}

}  // namespace velmora::gl::testing
