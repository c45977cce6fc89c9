/*
 * Binds nvjpeg at run time. open_nvjpeg_library dlopens each candidate path in order and resolves
 * the six entry points with dlsym. It keeps the first file that has all six and closes each file
 * that lacks one. load_nvjpeg_library wraps this in a function-local static, so the search runs at
 * most once per process and only when VELMORA_ENABLE_NVJPEG is set. The handle it keeps is never
 * closed.
 */
#include "jpeg/nvjpeg/loader.hpp"

#include <dlfcn.h>

#include "velmora/codec/codec.hpp"
#include "velmora/common/log.hpp"

namespace velmora::codec::nvjpeg {
namespace {

constexpr const char* kTarget = "velmora_codec::jpeg::nvjpeg::loader";

constexpr const char* kCandidates[] = {
    "/usr/local/cuda/targets/aarch64-linux/lib/libnvjpeg.so.12",
    "/usr/local/cuda/targets/aarch64-linux/lib/libnvjpeg.so",
    "/usr/local/cuda/targets/x86_64-linux/lib/libnvjpeg.so.12",
    "/usr/local/cuda/lib64/libnvjpeg.so.12",
    "/usr/local/cuda/lib64/libnvjpeg.so",
    "libnvjpeg.so.12",
};

template <class Fn>
bool resolve(void* handle, const char* name, Fn*& slot) {
    slot = reinterpret_cast<Fn*>(::dlsym(handle, name));
    return slot != nullptr;
}

// All six entry points, in their documented order, or false.
bool resolve_all(void* h, NvjpegApi& api) {
    // The && chain stops at the first missing symbol, leaving the later pointers unset.
    return resolve(h, "nvjpegCreateEx", api.create_ex) &&
           resolve(h, "nvjpegJpegStateCreate", api.jpeg_state_create) &&
           resolve(h, "nvjpegGetImageInfo", api.get_image_info) && resolve(h, "nvjpegDecode", api.decode) &&
           resolve(h, "nvjpegDestroy", api.destroy) &&
           resolve(h, "nvjpegJpegStateDestroy", api.jpeg_state_destroy);
}

}  // namespace

std::span<const char* const> default_nvjpeg_candidates() noexcept { return kCandidates; }

NvjpegLibrary open_nvjpeg_library(std::span<const char* const> candidates) {
    for (const char* path : candidates) {
        // RTLD_LAZY defers binding until first call. The bare file name in the candidate list is
        // searched along the dynamic loader's usual paths.
        void* h = ::dlopen(path, RTLD_LAZY);
        if (!h) continue;
        NvjpegLibrary lib{h, path, {}};
        if (resolve_all(h, lib.api)) {
            VELMORA_INFO(kTarget, "nvjpeg loaded from {}", path);
            return lib;
        }
        ::dlclose(h);
    }
    VELMORA_DEBUG(kTarget, "nvjpeg unavailable (no libnvjpeg.so.12 with nvjpeg* symbols found)");
    return {};
}

const NvjpegLibrary& load_nvjpeg_library() {
    // Function-local static initialization runs once; concurrent first callers wait for it to
    // finish.
    static const NvjpegLibrary library = [] {
        if (!env_flag("VELMORA_ENABLE_NVJPEG")) {
            VELMORA_DEBUG(kTarget, "nvjpeg off by default; set {}=1 to enable", "VELMORA_ENABLE_NVJPEG");
            return NvjpegLibrary{};
        }
        return open_nvjpeg_library(default_nvjpeg_candidates());
    }();
    return library;
}

}  // namespace velmora::codec::nvjpeg
