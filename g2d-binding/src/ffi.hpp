#pragma once

// The library's entry points as the binding resolves them, and the legacy surface record.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "velmora/g2d/g2d.hpp"

namespace velmora::g2d {

/// The 60-byte surface of libraries older than 6.4.11 build 1049711 (32-bit plane addresses).
struct G2DSurfaceLegacy {
    std::int32_t format;
    std::uint32_t planes[3];
    std::int32_t left, top, right, bottom, stride, width, height, blendfunc, global_alpha, clrcolor, rot;
};
static_assert(sizeof(G2DSurfaceLegacy) == 60);

enum class Entry : std::uint8_t {
    Open, Close, MakeCurrent, Clear, Blit, Copy, MultiBlit, QueryHardware, QueryFeature, QueryCap,
    Enable, Disable, CacheOp, Alloc, Free, Flush, Finish, Count
};
inline constexpr std::array<const char*, 17> kEntryNames = {
    "g2d_open", "g2d_close", "g2d_make_current", "g2d_clear", "g2d_blit", "g2d_copy",
    "g2d_multi_blit", "g2d_query_hardware", "g2d_query_feature", "g2d_query_cap", "g2d_enable",
    "g2d_disable", "g2d_cache_op", "g2d_alloc", "g2d_free", "g2d_flush", "g2d_finish"};
static_assert(kEntryNames.size() == static_cast<std::size_t>(Entry::Count));

/// A resolved address, or the loader's failure text (none when it gave no text).
struct Slot {
    void* address = nullptr;
    std::optional<std::string> failure;
};

/// The opened library and its entry points; dlclose when released.
class G2DLibrary {
public:
    static std::expected<std::shared_ptr<G2DLibrary>, G2DError> open(const char* path);
    ~G2DLibrary();
    G2DLibrary(const G2DLibrary&) = delete;
    G2DLibrary& operator=(const G2DLibrary&) = delete;

    void* handle() const { return handle_; }
    const Slot& slot(Entry e) const { return slots_[static_cast<std::size_t>(e)]; }
    /// The first entry point the binding calls that did not resolve, as a `LibraryError`.
    std::optional<G2DError> missing_called_entry() const;

    template <class Fn>
    Fn fn(Entry e) const {
        return reinterpret_cast<Fn>(slot(e).address);
    }

private:
    explicit G2DLibrary(void* handle) : handle_(handle) {}
    void* handle_;
    std::array<Slot, 17> slots_{};
};

/// The version text `_G2D_VERSION` points at (two bytes in), or none without the symbol.
std::optional<Version> read_g2d_version(const G2DLibrary& lib);

using OpenFn = int (*)(void**);
using CloseFn = int (*)(void*);
using ClearFn = int (*)(void*, void*);
using BlitFn = int (*)(void*, void*, void*);
using CapFn = int (*)(void*, int);
using FinishFn = int (*)(void*);

}  // namespace velmora::g2d
