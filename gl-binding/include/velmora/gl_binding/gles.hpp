#pragma once

// The process-wide OpenGL ES entry-point table: every command of OpenGL ES 3.2 plus
// glEGLImageTargetTexture2DOES and glEGLImageTargetRenderbufferStorageOES, resolved at run time
// through a loader (eglGetProcAddress in production). Nothing is linked at build time.

#ifndef GL_GLES_PROTOTYPES
#define GL_GLES_PROTOTYPES 0
#endif
// gl2ext.h needs the types of gl32.h.
// clang-format off
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
// clang-format on

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>

namespace velmora::gl {

inline constexpr std::size_t kGlesCommandCount = 360;

/// One command of the table: its primary name and the registry's equivalent names, in order.
struct GlesCommandInfo {
    const char* name;
    const char* const* aliases;
    std::size_t alias_count;
};

/// One slot: the resolved address, or `gles_missing_entry` when nothing was found.
struct GlesEntry {
    void* address;
    bool loaded;
};

/// The fault raised on the GL thread by a call through an unresolved slot.
class GlesNotLoaded : public std::runtime_error {
  public:
    GlesNotLoaded() : std::runtime_error("gles2 function was not loaded") {}
};

/// Returns a command's address or null.
using GlesLoader = std::function<void*(const char* name)>;

/// The 360 commands in alphabetical order of their primary names.
std::span<const GlesCommandInfo> gles_commands() noexcept;

/// The stub every unresolved slot points at; throws `GlesNotLoaded`.
[[noreturn]] void gles_missing_entry();

/// The first non-null address the loader gives for `name`, then for each alias in order; null if none.
void* resolve_gles_entry(const GlesLoader& loader, const char* name, std::span<const char* const> aliases);

/// Fills the table once per process (later calls do nothing); returns true for the call that filled it.
bool load_gles_functions(const GlesLoader& loader);

/// Whether the table has been filled.
bool gles_functions_loaded() noexcept;

/// Slot `index` (in the order of `gles_commands`).
GlesEntry gles_entry(std::size_t index) noexcept;
/// The slot of the command named `name`, or none.
const GlesEntry* find_gles_entry(const char* name) noexcept;

namespace detail {
extern const GlesCommandInfo kGlesCommands[kGlesCommandCount];
/// The address of slot `index`; throws `GlesNotLoaded` for an unresolved slot.
void* gles_address(std::size_t index);
}  // namespace detail

}  // namespace velmora::gl

#include "velmora/gl_binding/gles_calls.hpp"
