#pragma once

// Test support: a loader wrapper that routes every GLES command through a counting trampoline.

#include <cstdint>

#include "velmora/gl_binding/gles.hpp"

namespace velmora::gl::testing {

/// Remembers `real` for command `index` and returns its counting trampoline (null for null).
void* counting_wrap(std::size_t index, void* real);
/// Calls made through command `index`'s trampoline since the last reset.
std::uint64_t call_count(std::size_t index);
void reset_call_counts();

/// A loader that wraps `inner`: every command it resolves is counted.
GlesLoader counting_loader(GlesLoader inner);
/// The calls of the command named `name` (0 when unknown).
std::uint64_t call_count(const char* name);

}  // namespace velmora::gl::testing
