// The GBM library record.

#include "velmora/gl_binding/gbm.hpp"

#include <dlfcn.h>

#include <mutex>

namespace velmora::gl {

namespace {

// Position i here is position i of every GbmLibrary's entries_ array. The array size is fixed by
// kGbmEntryCount, so this list and that count must change together.
const char* const kNames[kGbmEntryCount] = {"gbm_device_get_fd",
                                            "gbm_device_get_backend_name",
                                            "gbm_device_is_format_supported",
                                            "gbm_device_get_format_modifier_plane_count",
                                            "gbm_device_destroy",
                                            "gbm_create_device",
                                            "gbm_bo_create",
                                            "gbm_bo_create_with_modifiers",
                                            "gbm_bo_create_with_modifiers2",
                                            "gbm_bo_import",
                                            "gbm_bo_map",
                                            "gbm_bo_unmap",
                                            "gbm_bo_get_width",
                                            "gbm_bo_get_height",
                                            "gbm_bo_get_stride",
                                            "gbm_bo_get_stride_for_plane",
                                            "gbm_bo_get_format",
                                            "gbm_bo_get_bpp",
                                            "gbm_bo_get_offset",
                                            "gbm_bo_get_device",
                                            "gbm_bo_get_handle",
                                            "gbm_bo_get_fd",
                                            "gbm_bo_get_modifier",
                                            "gbm_bo_get_plane_count",
                                            "gbm_bo_get_handle_for_plane",
                                            "gbm_bo_get_fd_for_plane",
                                            "gbm_bo_write",
                                            "gbm_bo_set_user_data",
                                            "gbm_bo_get_user_data",
                                            "gbm_bo_destroy",
                                            "gbm_surface_create",
                                            "gbm_surface_create_with_modifiers",
                                            "gbm_surface_create_with_modifiers2",
                                            "gbm_surface_lock_front_buffer",
                                            "gbm_surface_release_buffer",
                                            "gbm_surface_has_free_buffers",
                                            "gbm_surface_destroy",
                                            "gbm_format_get_name"};

}  // namespace

std::span<const char* const> gbm_entry_names() noexcept { return kNames; }

// Takes ownership of `handle`; the destructor closes it.
GbmLibrary::GbmLibrary(void* handle, std::array<Entry, kGbmEntryCount> entries)
    : handle_(handle), entries_(std::move(entries)) {}

GbmLibrary::~GbmLibrary() {
    // A null handle is skipped.
    if (handle_) dlclose(handle_);
}

// Linear search by name. A name not in the list and a listed entry that did not resolve give the
// same message; the entry's stored loader error is not used here.
std::expected<void*, std::string> GbmLibrary::function(std::string_view name) const {
    for (std::size_t i = 0; i < kGbmEntryCount; ++i) {
        if (name == kNames[i] && entries_[i].address) return entries_[i].address;
    }
    return std::unexpected(std::string("Expected function, got error."));
}

// Only a failed dlopen fails the call. Entries that do not resolve are recorded, and the record is
// still returned.
std::expected<std::shared_ptr<GbmLibrary>, std::string> load_gbm_symbols(const char* file) {
    void* h = dlopen(file, RTLD_LAZY);
    if (!h) {
        const char* e = dlerror();
        // When dlerror gives nothing, the file name itself becomes the error text.
        return std::unexpected(std::string(e ? e : file));
    }
    std::array<GbmLibrary::Entry, kGbmEntryCount> entries;
    for (std::size_t i = 0; i < kGbmEntryCount; ++i) {
        // Clears the pending error, so the dlerror below belongs to this lookup.
        dlerror();
        entries[i].address = dlsym(h, kNames[i]);
        if (!entries[i].address) {
            const char* e = dlerror();
            // The loader's message, or the entry name when there is none.
            entries[i].error = e ? e : kNames[i];
        }
    }
    return std::make_shared<GbmLibrary>(h, std::move(entries));
}

// Serialised by a mutex. Only a successful load is cached, so after all three names fail, a later
// call tries them again.
std::expected<std::shared_ptr<GbmLibrary>, std::string> gbm_library() {
    static std::mutex lock;
    static std::shared_ptr<GbmLibrary> instance;
    std::lock_guard g(lock);
    if (instance) return instance;
    std::string last;
    // Tried in this order. The first file that opens wins, even if some of its entries do not
    // resolve.
    for (const char* file : {"libgbm.so", "libgbm.so.1", "libgbm.so.2"}) {
        auto l = load_gbm_symbols(file);
        if (l) {
            instance = std::move(*l);
            return instance;
        }
        // Only the latest failure is kept, so when all fail the error is that of "libgbm.so.2".
        last = l.error();
    }
    return std::unexpected(last);
}

}  // namespace velmora::gl
