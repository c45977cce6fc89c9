/*
 * Shared helpers of the CPU converter: switches for the vectorised paths, format names for
 * messages, per-format byte and row geometry, and the reading of a four-byte colour description
 * into converter settings. The geometry helpers agree with one another: natural_stride times
 * buffer_rows is the byte size of a tightly packed image, which is how the converter sizes its
 * intermediates. colour_info is applied once per side, and make_settings combines the two results
 * into the settings handed to the kernels.
 */
#include "velmora/image/detail/cpu.hpp"

#include <atomic>

namespace velmora::image::detail {

namespace {
// Both switches start on; loads are relaxed because each flag stands alone and orders no other
// memory.
std::atomic<bool> g_vector_paths{true};
std::atomic<bool> g_wide_vector_paths{true};
}

bool vector_paths_enabled() { return g_vector_paths.load(std::memory_order_relaxed); }
void set_vector_paths_for_tests(bool enabled) { g_vector_paths.store(enabled); }
bool wide_vector_paths_enabled() { return g_wide_vector_paths.load(std::memory_order_relaxed); }
void set_wide_vector_paths_for_tests(bool enabled) { g_wide_vector_paths.store(enabled); }

// Names for error texts; Grey shows as Y800, and Fmt::None or any value outside the switch falls
// through to "None".
std::string_view display_name(Fmt f) {
    switch (f) {
        case Fmt::Rgb: return "RGB";
        case Fmt::Rgba: return "RGBA";
        case Fmt::Bgra: return "BGRA";
        case Fmt::Grey: return "Y800";
        case Fmt::Yuyv: return "YUYV";
        case Fmt::Vyuy: return "VYUY";
        case Fmt::Nv12: return "NV12";
        case Fmt::Nv16: return "NV16";
        case Fmt::PlanarRgb: return "PlanarRgb";
        case Fmt::PlanarRgba: return "PlanarRgba";
        case Fmt::Nv24: return "NV24";
        case Fmt::None: break;
    }
    return "None";
}

std::string_view debug_name(Fmt f) {
    switch (f) {
        case Fmt::Rgb: return "Rgb";
        case Fmt::Rgba: return "Rgba";
        case Fmt::Bgra: return "Bgra";
        case Fmt::Grey: return "Grey";
        case Fmt::Yuyv: return "Yuyv";
        case Fmt::Vyuy: return "Vyuy";
        case Fmt::Nv12: return "Nv12";
        case Fmt::Nv16: return "Nv16";
        case Fmt::PlanarRgb: return "PlanarRgb";
        case Fmt::PlanarRgba: return "PlanarRgba";
        case Fmt::Nv24: return "Nv24";
        case Fmt::None: break;
    }
    return "None";
}

bool is_yuv(Fmt f) {
    return f == Fmt::Yuyv || f == Fmt::Vyuy || f == Fmt::Nv12 || f == Fmt::Nv16 || f == Fmt::Nv24;
}
bool is_semi_planar(Fmt f) { return f == Fmt::Nv12 || f == Fmt::Nv16 || f == Fmt::Nv24; }
bool is_planar(Fmt f) { return f == Fmt::PlanarRgb || f == Fmt::PlanarRgba; }

// Bytes per pixel of the main plane: YUYV and VYUY take two bytes per pixel, and every semi-planar
// or planar format counts one byte per plane sample.
std::size_t packed_bpp(Fmt f) {
    switch (f) {
        case Fmt::Rgb: return 3;
        case Fmt::Rgba:
        case Fmt::Bgra: return 4;
        case Fmt::Yuyv:
        case Fmt::Vyuy: return 2;
        default: return 1;
    }
}

// The resampler treats a planar RGB(A) image as one sample of 3 or 4 bytes per pixel, whereas
// packed_bpp gives 1 for them.
std::size_t resize_bpp(Fmt f) {
    switch (f) {
        case Fmt::PlanarRgb: return 3;
        case Fmt::PlanarRgba: return 4;
        default: return packed_bpp(f);
    }
}

// Semi-planar widths round up to even so an interleaved chroma row of an odd width still holds
// whole pairs, e.g. w=5 gives stride 6.
std::size_t natural_stride(Fmt f, std::uint64_t w) {
    if (is_semi_planar(f)) return w + (w & 1);
    if (is_planar(f)) return w;
    return w * packed_bpp(f);
}

// Rows of the one contiguous buffer: NV12 adds half the luma rows rounded up (h=5 gives 5+3=8),
// NV16 a second h rows, NV24 two more h rows, planar formats h rows per plane.
std::uint64_t buffer_rows(Fmt f, std::uint64_t h) {
    switch (f) {
        case Fmt::Nv12: return h + (h + 1) / 2;
        case Fmt::Nv16: return 2 * h;
        case Fmt::Nv24: return 3 * h;
        case Fmt::PlanarRgb: return 3 * h;
        case Fmt::PlanarRgba: return 4 * h;
        default: return h;
    }
}

// Byte 0 equal to 255 marks the description absent; then full_range is false and the matrix comes
// from the height: 0 below 720 rows, otherwise 1, also when the height is unknown. A present
// matrix byte above 2 takes the same fallback.
ColourInfo colour_info(const std::array<std::uint8_t, 4>& c, std::optional<std::uint64_t> height) {
    ColourInfo info;
    bool present = c[0] != 255;
    info.full_range = present && c[0] == 0;
    if (present && c[1] <= 2) {
        info.matrix = c[1];
    } else {
        info.matrix = (height && *height < 720) ? 0 : 1;
    }
    return info;
}

// Each byte that is 255, or all of them when byte 0 is 255, gets a default; an absent description
// or a range byte of 2 becomes 1. Example: an absent description with height 480 gives {1, 0, 3,
// 0}.
std::array<std::uint8_t, 4> resolve_colorimetry(const std::array<std::uint8_t, 4>& c,
                                                std::optional<std::uint64_t> height) {
    bool present = c[0] != 255;
    bool small = height && *height < 720;
    std::array<std::uint8_t, 4> out{};
    out[0] = (!present || c[0] == 2) ? 1 : c[0];
    out[1] = (present && c[1] != 255) ? c[1] : (small ? 0 : 1);
    out[2] = (present && c[2] != 255) ? c[2] : (small ? 3 : 0);
    out[3] = (present && c[3] != 255) ? c[3] : 0;
    return out;
}

// x is the side whose range and matrix drive the conversion; range and limited always hold
// opposite values, and matrix_index repeats matrix.
ConversionSettings make_settings(const ColourInfo& x, const ColourInfo& src, const ColourInfo& dst) {
    ConversionSettings s;
    s.range = x.full_range ? 1 : 0;
    s.matrix = x.matrix;
    s.limited = x.full_range ? 0 : 1;
    s.source_full_range = src.full_range ? 1 : 0;
    s.destination_full_range = dst.full_range ? 1 : 0;
    s.matrix_index = x.matrix;
    return s;
}

}  // namespace velmora::image::detail
