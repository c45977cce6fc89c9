#pragma once

// The GBM library record: libgbm opened at run time, 38 entries each holding an address or the
// loader's error (a missing entry is only an error when it is called).

#include <array>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmora::gl {

inline constexpr std::size_t kGbmEntryCount = 38;

/// The entry names, in table order.
std::span<const char* const> gbm_entry_names() noexcept;

class GbmLibrary {
  public:
    struct Entry {
        void* address = nullptr;
        std::string error;  // the loader's error when `address` is null
    };

    GbmLibrary(void* handle, std::array<Entry, kGbmEntryCount> entries);
    GbmLibrary(const GbmLibrary&) = delete;
    GbmLibrary& operator=(const GbmLibrary&) = delete;
    /// dlclose.
    ~GbmLibrary();

    const Entry& entry(std::size_t index) const { return entries_[index]; }
    /// The address of the named entry, or "Expected function, got error." when it did not resolve.
    std::expected<void*, std::string> function(std::string_view name) const;

  private:
    void* handle_;
    std::array<Entry, kGbmEntryCount> entries_;
};

/// Opens one file (dlopen, RTLD_LAZY) and resolves the 38 entries; the loader's error if it does not open.
std::expected<std::shared_ptr<GbmLibrary>, std::string> load_gbm_symbols(const char* file);

/// The process-wide library: "libgbm.so", "libgbm.so.1", "libgbm.so.2" tried in order on the first
/// call (and again after a failed one); the last loader error when none opens.
std::expected<std::shared_ptr<GbmLibrary>, std::string> gbm_library();

}  // namespace velmora::gl
