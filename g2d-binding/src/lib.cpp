/*
 * Implements the public binding: error and version formatting, version parsing, and the G2DContext
 * calls. A context holds the shared library object and one G2D handle. Each call fetches its entry
 * point from the library. For blit and clear, the record layout is picked from the version read at
 * creation, and the surface is copied into the 60-byte record below 6.4.11 build 1049711. A
 * non-zero G2D return becomes IoError carrying errno.
 */
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "ffi.hpp"
#include "velmora/g2d/g2d.hpp"

namespace velmora::g2d {

namespace {

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    // One leading '+' is accepted and dropped, which from_chars alone rejects; a second sign after
    // it, as in "++7" or "+-6", makes the piece invalid.
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole piece must parse: "6x" or an out-of-range value such as 12345678901234567890 gives
    // none, so the caller keeps its default.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (s.front() == '-' && s.size() == 1) return std::nullopt;
    return v;
}

// Always yields at least one piece: "6.4" gives "6" and "4", and an empty text gives one empty
// piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

// An absent or unparsable piece leaves the field at its default, so each field falls back on its
// own.
void take(std::int64_t& field, const std::vector<std::string_view>& pieces, std::size_t i) {
    if (i >= pieces.size()) return;
    if (auto v = parse_i64(pieces[i])) field = *v;
}

bool fits_32(const G2DSurface& s) {
    for (auto p : s.planes) {
        if (p > 0xFFFFFFFFull) return false;
    }
    return true;
}

G2DSurfaceLegacy to_legacy(const G2DSurface& s) {
    return G2DSurfaceLegacy{s.format,
                            {static_cast<std::uint32_t>(s.planes[0]), static_cast<std::uint32_t>(s.planes[1]),
                             static_cast<std::uint32_t>(s.planes[2])},
                            s.left, s.top, s.right, s.bottom, s.stride, s.width, s.height,
                            s.blendfunc, s.global_alpha, s.clrcolor, s.rot};
}

std::expected<void, G2DError> checked(int rc) {
    if (rc != 0) return std::unexpected(G2DError::io(errno));
    return {};
}

}  // namespace

std::string G2DError::debug() const {
    switch (kind_) {
        case Kind::IoError: {
            // strerrorname_np gives a symbolic name such as EINVAL; a code it does not know prints
            // as the number.
            const char* name = strerrorname_np(errno_);
            return fmt::format("IoError({})", name != nullptr ? std::string(name) : std::to_string(errno_));
        }
        case Kind::LibraryError: return "LibraryError(" + (text_ ? quote(*text_) : std::string("None")) + ")";
        case Kind::InvalidFormat: return "InvalidFormat(" + quote(text_.value_or("")) + ")";
    }
    return {};
}

std::string Version::debug() const {
    return fmt::format("Version {{ major: {}, minor: {}, patch: {}, num: {} }}", major, minor, patch, num);
}

Version parse_version(std::string_view text) {
    Version v;
    constexpr std::string_view kPrefix = "$VERSION$";
    if (!text.starts_with(kPrefix)) return v;
    auto colon = split(text.substr(kPrefix.size()), ':');
    auto dots = split(colon[0], '.');
    take(v.major, dots, 0);
    take(v.minor, dots, 1);
    take(v.patch, dots, 2);
    take(v.num, colon, 1);
    return v;
}

bool uses_current_layout(const Version& v) {
    // Compares field by field against 6.4.11 build 1049711: 6.4.3 is decided at the patch (3 < 11)
    // as legacy, 6.4.11 build 1049710 is legacy, and 6.5.0 is current.
    if (v.major != 6) return v.major > 6;
    if (v.minor != 4) return v.minor > 4;
    if (v.patch != 11) return v.patch > 11;
    return v.num >= 1049711;
}

G2DContext::G2DContext(std::shared_ptr<G2DLibrary> lib, void* handle, Version v)
    : lib_(std::move(lib)), handle_(handle), version_(v) {}

// The handle is exchanged to null so that the moved-from destructor skips g2d_close; its lib_ is
// emptied by the move as well.
G2DContext::G2DContext(G2DContext&& o) noexcept
    : lib_(std::move(o.lib_)), handle_(std::exchange(o.handle_, nullptr)), version_(o.version_) {}

G2DContext& G2DContext::operator=(G2DContext&& o) noexcept {
    if (this != &o) {
        this->~G2DContext();
        new (this) G2DContext(std::move(o));
    }
    return *this;
}

G2DContext::~G2DContext() {
    // Runs before the members are destroyed, so g2d_close happens while lib_ still holds the
    // library open; dlclose follows only when the last reference goes.
    if (handle_ != nullptr && lib_) lib_->fn<CloseFn>(Entry::Close)(handle_);
    handle_ = nullptr;
}

std::expected<G2DContext, G2DError> G2DContext::create(const char* path) {
    auto lib = G2DLibrary::open(path);
    if (!lib) return std::unexpected(lib.error());
    // Checked before g2d_open, so a library lacking a called entry point never has a handle
    // opened.
    if (auto missing = (*lib)->missing_called_entry()) return std::unexpected(*missing);
    void* handle = nullptr;
    if ((*lib)->fn<OpenFn>(Entry::Open)(&handle) != 0) return std::unexpected(G2DError::io(errno));
    // Without the version symbol the default Version is used, which counts as the current layout.
    Version v = read_g2d_version(**lib).value_or(Version{});
    return G2DContext(std::move(*lib), handle, v);
}

std::expected<void, G2DError> G2DContext::toggle(bool enable, std::int32_t cap) {
    return checked(lib_->fn<CapFn>(enable ? Entry::Enable : Entry::Disable)(handle_, cap));
}

std::expected<void, G2DError> G2DContext::set_colorspace_bt601() {
    if (auto r = toggle(true, kCapBt601); !r) return r;
    return toggle(false, kCapBt709);
}

std::expected<void, G2DError> G2DContext::set_colorspace_bt709() {
    // Disables codes 5, 7 and 8, then enables BT.709; the first failing toggle ends the sequence
    // with its error.
    for (std::int32_t cap : {kCapBt601, 7, 8}) {
        if (auto r = toggle(false, cap); !r) return r;
    }
    return toggle(true, kCapBt709);
}

std::expected<void, G2DError> G2DContext::blit(const G2DSurface& src, const G2DSurface& dst) {
    auto call = lib_->fn<BlitFn>(Entry::Blit);
    if (uses_current_layout(version_)) {
        return checked(call(handle_, const_cast<G2DSurface*>(&src), const_cast<G2DSurface*>(&dst)));
    }
    // The legacy record holds 32-bit addresses: a higher one would reach the wrong memory.
    if (!fits_32(src) || !fits_32(dst)) return std::unexpected(G2DError::io(EOVERFLOW));
    // Both records pass the 32-bit check before either is converted, so the narrowing casts drop
    // no address bits.
    G2DSurfaceLegacy ls = to_legacy(src), ld = to_legacy(dst);
    return checked(call(handle_, &ls, &ld));
}

std::expected<void, G2DError> G2DContext::clear(G2DSurface& surface, std::uint32_t colour) {
    // Stored before the call because G2D reads the colour from the record, including the legacy
    // copy; it is reset to 0 only after the call succeeds.
    surface.clrcolor = static_cast<std::int32_t>(colour);
    auto call = lib_->fn<ClearFn>(Entry::Clear);
    int rc = 0;
    if (uses_current_layout(version_)) {
        rc = call(handle_, &surface);
    } else {
        if (!fits_32(surface)) return std::unexpected(G2DError::io(EOVERFLOW));
        G2DSurfaceLegacy l = to_legacy(surface);
        rc = call(handle_, &l);
    }
    if (rc != 0) return std::unexpected(G2DError::io(errno));
    surface.clrcolor = 0;
    return {};
}

std::expected<void, G2DError> G2DContext::finish() { return checked(lib_->fn<FinishFn>(Entry::Finish)(handle_)); }

}  // namespace velmora::g2d
