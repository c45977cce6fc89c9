/*
 * Opens the G2D library with dlopen and records, for each named entry point, either its address or
 * the loader's error text, so a missing entry point the binding never calls does not stop loading.
 * It also reports the first called entry point that failed to resolve, and reads and logs the
 * library's version text, turning it into a Version.
 */
#include "ffi.hpp"

#include <dlfcn.h>

#include <cstring>

#include "velmora/common/log.hpp"

namespace velmora::g2d {

namespace {

// dlerror returns the pending error and clears it, so each call reports only what failed since the
// previous one.
std::optional<std::string> loader_text() {
    const char* e = dlerror();
    if (e == nullptr) return std::nullopt;
    return std::string(e);
}

// Invalid UTF-8 sequences become U+FFFD so that the text logs cleanly.
std::string lossy_utf8(const char* s) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        unsigned char c = *p;
        // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
        // and 11110xxx is 4; a continuation byte or 0xF8 and above gives 0 and is replaced.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0;
        // A NUL inside a sequence fails the 10xxxxxx test, so the scan never reads past the
        // terminator.
        for (int i = 1; ok && i < len; ++i) ok = (p[i] & 0xC0) == 0x80;
        if (!ok) {
            out += "\xEF\xBF\xBD";
            // Only the bad lead byte is skipped, so the bytes after it are tried again as a new
            // sequence.
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
        p += len;
    }
    return out;
}

constexpr std::array<Entry, 7> kCalledEntries = {Entry::Open,   Entry::Close,   Entry::Clear, Entry::Blit,
                                                 Entry::Enable, Entry::Disable, Entry::Finish};

}  // namespace

std::expected<std::shared_ptr<G2DLibrary>, G2DError> G2DLibrary::open(const char* path) {
    void* h = dlopen(path, RTLD_LAZY);
    if (h == nullptr) return std::unexpected(G2DError::library(loader_text()));
    std::shared_ptr<G2DLibrary> lib(new G2DLibrary(h));
    for (std::size_t i = 0; i < kEntryNames.size(); ++i) {
        // Cleared before each lookup so that loader_text sees only this lookup's error.
        dlerror();
        void* a = dlsym(h, kEntryNames[i]);
        if (a != nullptr) {
            lib->slots_[i].address = a;
        } else {
            lib->slots_[i].failure = loader_text();
        }
    }
    return lib;
}

G2DLibrary::~G2DLibrary() { dlclose(handle_); }

std::optional<G2DError> G2DLibrary::missing_called_entry() const {
    for (Entry e : kCalledEntries) {
        const Slot& s = slot(e);
        if (s.address != nullptr) continue;
        // When the loader gave no text, the message falls back on the entry's name after
        // "undefined symbol: ".
        std::string why = s.failure.value_or(std::string("undefined symbol: ") +
                                             kEntryNames[static_cast<std::size_t>(e)]);
        return G2DError::library("Expected function, got error. " + why);
    }
    return std::nullopt;
}

std::optional<Version> read_g2d_version(const G2DLibrary& lib) {
    dlerror();
    void* sym = dlsym(lib.handle(), "_G2D_VERSION");
    if (sym == nullptr) {
        dlerror();
        return std::nullopt;
    }
    const char* base = *static_cast<const char* const*>(sym);
    // The first two bytes are skipped; a null pointer gives an empty text, which parse_version
    // turns into the default Version.
    std::string text = base != nullptr ? lossy_utf8(base + 2) : std::string();
    log::emit(log::Level::Debug, "g2d_sys", "G2D Version string is " + text);
    return parse_version(text);
}

}  // namespace velmora::g2d
