#pragma once

// Binding to the G2D 2-D blitter library of i.MX boards, opened at run time as libg2d.so.2.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::g2d {

/// The binding's error. Debug forms: `IoError(EINVAL)`, `LibraryError("text")` (or
/// `LibraryError(None)` when the loader gave no text), `InvalidFormat("BGRA")`.
class G2DError {
public:
    enum class Kind : std::uint8_t { IoError = 0, LibraryError = 1, InvalidFormat = 2 };

    static G2DError io(int errno_value) { return {Kind::IoError, errno_value, std::nullopt}; }
    static G2DError library(std::optional<std::string> text) { return {Kind::LibraryError, 0, std::move(text)}; }
    static G2DError invalid_format(std::string fourcc) { return {Kind::InvalidFormat, 0, std::move(fourcc)}; }

    Kind kind() const { return kind_; }
    int os_error() const { return errno_; }
    const std::optional<std::string>& text() const { return text_; }
    std::string debug() const;
    bool operator==(const G2DError&) const = default;

private:
    G2DError(Kind k, int e, std::optional<std::string> t) : kind_(k), errno_(e), text_(std::move(t)) {}
    Kind kind_;
    int errno_;
    std::optional<std::string> text_;
};

/// The library version; the defaults are what an unversioned library is taken to be.
struct Version {
    std::int64_t major = 6;
    std::int64_t minor = 4;
    std::int64_t patch = 11;
    std::int64_t num = 1049711;
    bool operator==(const Version&) const = default;
    /// `Version { major: 6, minor: 4, patch: 11, num: 1049711 }`
    std::string debug() const;
};

/// Parses a version text ("$VERSION$maj.min.patch:build"); every field falls back on its own.
Version parse_version(std::string_view text);
/// True when the library takes the 80-byte surface with 64-bit plane addresses.
bool uses_current_layout(const Version& v);

/// The surface record G2D reads (current layout, 80 bytes).
struct G2DSurface {
    std::int32_t format = 0;
    std::int32_t pad0 = 0;
    std::uint64_t planes[3] = {0, 0, 0};
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int32_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t blendfunc = 0;
    std::int32_t global_alpha = 0;
    std::int32_t clrcolor = 0;
    std::int32_t rot = 0;
    std::int32_t pad1 = 0;
};
static_assert(sizeof(G2DSurface) == 80);

/// Capability codes of g2d_enable / g2d_disable.
inline constexpr std::int32_t kCapBt601 = 5;
inline constexpr std::int32_t kCapBt709 = 6;

class G2DLibrary;

/// One opened G2D handle on the library; releasing it closes the handle, then the library.
class G2DContext {
public:
    /// Opens `path`, resolves the entry points, opens a handle and reads the version. An entry
    /// point the binding calls that did not resolve fails with `LibraryError` naming it.
    static std::expected<G2DContext, G2DError> create(const char* path);

    G2DContext(G2DContext&&) noexcept;
    G2DContext& operator=(G2DContext&&) noexcept;
    ~G2DContext();

    const Version& version() const { return version_; }

    std::expected<void, G2DError> set_colorspace_bt601();
    std::expected<void, G2DError> set_colorspace_bt709();
    /// One blit; with a legacy library the records are rewritten into the 60-byte layout, and a
    /// plane address that does not fit in 32 bits fails with `IoError(EOVERFLOW)` before the call.
    std::expected<void, G2DError> blit(const G2DSurface& src, const G2DSurface& dst);
    /// Clears `surface`'s rectangle with `colour` (R in the low byte). The clear-colour field reads 0
    /// after a successful clear and keeps the colour after a failed one.
    std::expected<void, G2DError> clear(G2DSurface& surface, std::uint32_t colour);
    std::expected<void, G2DError> finish();

private:
    G2DContext(std::shared_ptr<G2DLibrary> lib, void* handle, Version v);
    std::expected<void, G2DError> toggle(bool enable, std::int32_t cap);

    std::shared_ptr<G2DLibrary> lib_;
    void* handle_ = nullptr;
    Version version_;
};

}  // namespace velmora::g2d
