// The GLES entry-point table and its one-time load.

#include "velmora/gl_binding/gles.hpp"

#include <cstring>
#include <mutex>

namespace velmora::gl {

namespace {

// Slot i belongs to detail::kGlesCommands[i]; one table serves the whole process.
GlesEntry g_table[kGlesCommandCount];
std::once_flag g_once;
bool g_loaded = false;

// Every slot starts as the stub, before any load.
[[maybe_unused]] const bool g_initialised = [] {
    // Runs when this file's globals are initialised, so before any load every slot reads as the
    // stub with loaded=false.
    for (auto& e : g_table) e = {reinterpret_cast<void*>(&gles_missing_entry), false};
    return true;
}();

}  // namespace

std::span<const GlesCommandInfo> gles_commands() noexcept { return detail::kGlesCommands; }

void gles_missing_entry() { throw GlesNotLoaded(); }

void* resolve_gles_entry(const GlesLoader& loader, const char* name, std::span<const char* const> aliases) {
    if (void* p = loader(name)) return p;
    for (const char* a : aliases) {
        if (void* p = loader(a)) return p;
    }
    return nullptr;
}

// std::call_once lets exactly one call run the fill. `filled` is set only inside it, so every
// other call, concurrent or later, returns false and leaves the table unchanged. If the loader
// throws, the flag stays unset and a later call fills again.
bool load_gles_functions(const GlesLoader& loader) {
    bool filled = false;
    std::call_once(g_once, [&] {
        for (std::size_t i = 0; i < kGlesCommandCount; ++i) {
            const auto& c = detail::kGlesCommands[i];
            void* p = resolve_gles_entry(loader, c.name, {c.aliases, c.alias_count});
            // A command with no address keeps the stub and loaded=false.
            g_table[i] =
                p ? GlesEntry{p, true} : GlesEntry{reinterpret_cast<void*>(&gles_missing_entry), false};
        }
        g_loaded = true;
        filled = true;
    });
    return filled;
}

bool gles_functions_loaded() noexcept { return g_loaded; }

// No bounds check: index must be below kGlesCommandCount.
GlesEntry gles_entry(std::size_t index) noexcept { return g_table[index]; }

// Matches primary names only, so an alias name returns null.
const GlesEntry* find_gles_entry(const char* name) noexcept {
    for (std::size_t i = 0; i < kGlesCommandCount; ++i) {
        if (std::strcmp(detail::kGlesCommands[i].name, name) == 0) return &g_table[i];
    }
    return nullptr;
}

namespace detail {

// Decides by `loaded`, not by the address, so the stub's address is never handed out as a command.
void* gles_address(std::size_t index) {
    const GlesEntry& e = g_table[index];
    if (!e.loaded) gles_missing_entry();
    return e.address;
}

}  // namespace detail

}  // namespace velmora::gl
