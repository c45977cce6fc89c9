#pragma once

// Run-time binding of NVIDIA's nvjpeg library: six entry points resolved from the first candidate
// file that has them all.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmora::codec::nvjpeg {

/// nvjpeg's published output image record: four channel pointers, then four row pitches.
struct NvjpegImage {
    unsigned char* channel[4];
    std::size_t pitch[4];
};
static_assert(sizeof(NvjpegImage) == 64);

/// Output format code of interleaved 8-bit RGB.
inline constexpr int kNvjpegOutputRgbi = 5;

struct NvjpegApi {
    int (*create_ex)(int backend, void* device_allocator, void* pinned_allocator, unsigned flags,
                     void** handle) = nullptr;
    int (*jpeg_state_create)(void* handle, void** state) = nullptr;
    int (*get_image_info)(void* handle, const unsigned char* data, std::size_t length, int* components,
                          int* subsampling, int* widths, int* heights) = nullptr;
    int (*decode)(void* handle, void* state, const unsigned char* data, std::size_t length, int output_format,
                  NvjpegImage* destination, void* stream) = nullptr;
    int (*destroy)(void* handle) = nullptr;
    int (*jpeg_state_destroy)(void* state) = nullptr;
};

/// The loaded library: `handle` null when nvjpeg is off or no candidate had every entry point.
struct NvjpegLibrary {
    void* handle = nullptr;
    std::string path;
    NvjpegApi api;
};

/// The candidate files, tried in this order.
std::span<const char* const> default_nvjpeg_candidates() noexcept;

/// Opens the first of `candidates` that has all six entry points (files lacking one are closed),
/// logging "nvjpeg loaded from {}" or that none was found. Does not read the enabling flag.
NvjpegLibrary open_nvjpeg_library(std::span<const char* const> candidates);

/// The process-wide binding, set up on first call (concurrent first callers wait) and never closed:
/// absent unless VELMORA_ENABLE_NVJPEG is set and a default candidate has every entry point.
const NvjpegLibrary& load_nvjpeg_library();

}  // namespace velmora::codec::nvjpeg
