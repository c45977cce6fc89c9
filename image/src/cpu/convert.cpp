// Pixel-format conversion of one image into another of the same size, kernel chosen by the pair.

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <fmt/format.h>

#include "velmora/image/detail/cpu.hpp"

namespace velmora::image::detail {
namespace {

// Shared rejection for any format pair that no branch of convert_format handles, naming both
// formats in their display form.
std::expected<void, ImageError> refuse(Fmt s, Fmt d) {
    return std::unexpected(
        ImageError::not_supported(fmt::format("Conversion from {} to {}", display_name(s), display_name(d))));
}

// Zero from the library means success; any other status becomes a Yuv error that names the
// operation and the status.
std::expected<void, ImageError> library_status(int status, const char* op) {
    if (status != 0) return std::unexpected(ImageError::yuv(fmt::format("{} failed with status {}", op, status)));
    return {};
}

// The outside library takes int geometry; refuse what does not fit before calling it.
std::expected<void, ImageError> lib_geometry(const View& src, const View& dst, std::size_t src_row,
                                             std::size_t dst_row) {
    // A zero width or height is refused first, so the height - 1 in fits below cannot wrap around.
    if (src.width == 0 || src.height == 0) {
        return std::unexpected(ImageError::yuv(fmt::format("invalid size {}x{}", src.width, src.height)));
    }
    // Only the source width and height are range-checked; the library calls receive the source
    // size for both sides.
    if (src.width > 0x7fffffff || src.height > 0x7fffffff || src.main.stride > 0x7fffffff ||
        dst.main.stride > 0x7fffffff) {
        return std::unexpected(ImageError::yuv("size overflow"));
    }
    auto fits = [&](const Plane& p, std::size_t row) {
        // A plane fits when its stride covers one row and the buffer reaches the end of the last
        // row, with no padding needed after it: 4 rows of 12 bytes at stride 16 need 3*16+12 = 60
        // bytes.
        return p.stride >= row && p.len >= (src.height - 1) * p.stride + row;
    };
    if (!fits(src.main, src_row)) return std::unexpected(ImageError::yuv("source buffer or stride too small"));
    if (!fits(dst.main, dst_row)) return std::unexpected(ImageError::yuv("destination buffer or stride too small"));
    return {};
}

std::expected<void, ImageError> semi_planar(const View& src, const View& dst, std::size_t dst_bpp,
                                            const ConversionSettings& s) {
    // Chroma subsampling shifts: NV12 halves both axes, NV16 only the columns, NV24 neither.
    int sx = src.fmt == Fmt::Nv24 ? 0 : 1;
    int sy = src.fmt == Fmt::Nv12 ? 1 : 0;
    Plane luma = src.main;
    Plane chroma;
    if (src.chroma) {
        // A separate chroma plane always uses its own stride.
        chroma = *src.chroma;
    } else {
        // A single buffer holding luma then chroma is cut into its two parts, both read at the
        // luma stride.
        auto split = split_semi_planar(src.main.bytes(), src.main.stride, src.height, src.fmt);
        if (!split) return std::unexpected(split.error());
        luma = Plane{split->luma.data(), split->luma.size(), src.main.stride};
        chroma = Plane{split->chroma.data(), split->chroma.size(), src.main.stride};
        // NV24 chroma rows hold two bytes per pixel: twice the luma stride.
        if (src.fmt == Fmt::Nv24) chroma.stride = 2 * src.main.stride;
    }
    // Range and matrix come from the settings; the output is written as packed 3- or 4-byte pixels
    // into the destination's main plane.
    return semi_planar_to_rgb(luma, chroma, static_cast<std::uint32_t>(src.width),
                              static_cast<std::uint32_t>(src.height), sx, sy, dst.main, dst_bpp, s.range == 1,
                              static_cast<std::uint8_t>(s.matrix));
}

// The swap runs only after success, turning the RGBA output into BGRA over every 4-byte group of
// the destination span.
std::expected<void, ImageError> with_swap(std::expected<void, ImageError> r, const View& dst) {
    if (r) swap_rb(dst.main.bytes());
    return r;
}

std::expected<void, ImageError> grey_to_rgb(const View& src, const View& dst) {
    // lib_geometry supplies the size and stride checks here even though the loop below replaces
    // any library call.
    if (auto ok = lib_geometry(src, dst, src.width, src.width * 3); !ok) return ok;
    for (std::size_t y = 0; y < src.height; ++y) {
        const std::uint8_t* s = src.main.data + y * src.main.stride;
        std::uint8_t* d = dst.main.data + y * dst.main.stride;
        // Each luma byte is copied into R, G and B of the same pixel.
        for (std::size_t x = 0; x < src.width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    }
    return {};
}

std::expected<void, ImageError> rgb_nv16(const View& src, const View& dst, std::size_t bpp,
                                         const ConversionSettings& s) {
    // With a separate chroma plane rows0 is the luma height; otherwise rows0 counts both halves of
    // the single NV16 buffer (2*h rows), so halving it gives the picture height.
    std::uint64_t height = dst.chroma ? dst.rows0 : dst.rows0 / 2;
    // The destination buffer is cut into luma and chroma parts for that height at the main stride.
    auto split = split_nv16_destination(dst.main.bytes(), dst.main.stride, height);
    if (!split) return std::unexpected(split.error());
    return rgb_to_nv16(src.main, bpp, static_cast<std::uint32_t>(dst.width), static_cast<std::uint32_t>(height),
                       split->luma.data(), split->chroma.data(), dst.main.stride, split->luma.size(),
                       split->chroma.size(), s.range == 1, static_cast<std::uint8_t>(s.matrix));
}

}  // namespace

// Keeps the view, output bytes per pixel and settings; the converter hands this object to the
// resampler so source rows are converted on demand rather than as a whole image.
YuvRowSource::YuvRowSource(const View& src, std::size_t bpp, const ConversionSettings& settings)
    : src_(src), bpp_(bpp), settings_(settings) {}

// Resolves the planes as semi_planar does: a separate chroma plane is used as given, otherwise the
// single buffer is split, with NV24 chroma rows at twice the luma stride.
std::expected<void, ImageError> YuvRowSource::planes(Plane* luma, Plane* chroma) const {
    *luma = src_.main;
    if (src_.chroma) {
        *chroma = *src_.chroma;
        return {};
    }
    auto split = split_semi_planar(src_.main.bytes(), src_.main.stride, src_.height, src_.fmt);
    if (!split) return std::unexpected(split.error());
    *luma = Plane{split->luma.data(), split->luma.size(), src_.main.stride};
    *chroma = Plane{split->chroma.data(), split->chroma.size(),
                    src_.fmt == Fmt::Nv24 ? 2 * src_.main.stride : src_.main.stride};
    return {};
}

std::expected<void, ImageError> YuvRowSource::validate() const {
    auto w = static_cast<std::uint32_t>(src_.width), h = static_cast<std::uint32_t>(src_.height);
    // The destination is the rows the resampler asks for; only the source side is checked here.
    Plane any{nullptr, std::size_t{w} * bpp_ * h, std::size_t{w} * bpp_};
    if (is_semi_planar(src_.fmt)) {
        Plane luma, chroma;
        if (auto ok = planes(&luma, &chroma); !ok) return ok;
        return semi_planar_to_rgb(luma, chroma, w, h, src_.fmt == Fmt::Nv24 ? 0 : 1, src_.fmt == Fmt::Nv12 ? 1 : 0, any,
                                  bpp_, settings_.range == 1, static_cast<std::uint8_t>(settings_.matrix), true);
    }
    // Every source that is not semi-planar is handled as packed 4:2:2, with VYUY chosen by format
    // and YUYV otherwise.
    return packed422_to_rgb(src_.main, w, h, src_.fmt == Fmt::Vyuy, any, bpp_, settings_.range == 1,
                            static_cast<std::uint8_t>(settings_.matrix), true);
}

std::expected<void, ImageError> YuvRowSource::rows(std::uint32_t first, std::uint32_t count, std::uint8_t* out,
                                                   std::size_t stride) const {
    auto w = static_cast<std::uint32_t>(src_.width);
    // The output plane spans exactly count rows at the caller's stride.
    Plane dst{out, count * stride, stride};
    bool full = settings_.range == 1;
    auto m = static_cast<std::uint8_t>(settings_.matrix);
    if (is_semi_planar(src_.fmt)) {
        Plane luma, chroma;
        if (auto ok = planes(&luma, &chroma); !ok) return ok;
        int sy = src_.fmt == Fmt::Nv12 ? 1 : 0;
        // Luma starts at row first and chroma at row first >> sy, so for NV12 a block starting at
        // luma row 32 reads chroma from row 16.
        std::size_t lo = first * luma.stride, co = static_cast<std::size_t>(first >> sy) * chroma.stride;
        Plane l{luma.data + lo, luma.len - lo, luma.stride};
        Plane c{chroma.data + co, chroma.len - co, chroma.stride};
        return semi_planar_to_rgb(l, c, w, count, src_.fmt == Fmt::Nv24 ? 0 : 1, sy, dst, bpp_, full, m);
    }
    // Packed sources advance by whole rows of the main plane.
    std::size_t so = first * src_.main.stride;
    Plane p{src_.main.data + so, src_.main.len - so, src_.main.stride};
    return packed422_to_rgb(p, w, count, src_.fmt == Fmt::Vyuy, dst, bpp_, full, m);
}

// Swaps bytes 0 and 2 of each 4-byte group, which turns RGBA into BGRA and back; trailing bytes
// past the last whole group are left as they are.
void swap_rb(std::span<std::uint8_t> bytes) {
    std::size_t groups = bytes.size() / 4;
    for (std::size_t g = 0; g < groups; ++g) std::swap(bytes[4 * g], bytes[4 * g + 2]);
}

std::expected<void, ImageError> copy_image(const View& src, const View& dst) {
    // Visible bytes per row for a packed format.
    std::size_t row = src.width * packed_bpp(src.fmt);
    auto holds = [&](const Plane& p) { return p.stride >= row && p.len >= (src.height - 1) * p.stride + row; };
    // The row-wise path needs differing strides, a nonzero equal height and both planes large
    // enough; height is tested before holds so height - 1 cannot wrap. Any other case falls to the
    // whole-buffer copy, which demands equal lengths.
    if (src.main.stride != dst.main.stride && src.height > 0 && dst.height == src.height && holds(src.main) &&
        holds(dst.main)) {
        // Different paddings: copy the rows and leave the padding alone.
        for (std::size_t y = 0; y < src.height; ++y) {
            std::memcpy(dst.main.data + y * dst.main.stride, src.main.data + y * src.main.stride, row);
        }
        return {};
    }
    if (src.main.len != dst.main.len) {
        return std::unexpected(ImageError::invalid_shape(fmt::format(
            "copy_image source/destination size mismatch: {} vs {} bytes", src.main.len, dst.main.len)));
    }
    // Two empty buffers succeed without touching memory.
    if (src.main.len) std::memcpy(dst.main.data, src.main.data, src.main.len);
    return {};
}

std::expected<void, ImageError> convert_format(const View& src, const View& dst, Fmt sf, Fmt df,
                                               const ConversionSettings& s) {
    // Channel maps for pack_to_planar, one entry per output plane: the 012 maps take planes from
    // channels 0, 1, 2 (and 3), the 000 maps take every plane from the single grey channel, and
    // the F maps give the fourth plane kFill instead of a source channel.
    static constexpr int kMap012[] = {0, 1, 2};
    static constexpr int kMap012F[] = {0, 1, 2, kFill};
    static constexpr int kMap0123[] = {0, 1, 2, 3};
    static constexpr int kMap000[] = {0, 0, 0};
    static constexpr int kMap000F[] = {0, 0, 0, kFill};
    // Narrowed to int for the library; every branch below that calls the library runs lib_geometry
    // first, which caps width, height and both strides.
    const int w = static_cast<int>(src.width), h = static_cast<int>(src.height);
    const int ss = static_cast<int>(src.main.stride), ds = static_cast<int>(dst.main.stride);
    switch (sf) {
        case Fmt::Rgb:
        case Fmt::Rgba: {
            std::size_t bpp = sf == Fmt::Rgb ? 3 : 4;
            switch (df) {
                case Fmt::Rgb:
                    // RGB to RGB is a plain copy; RGBA to RGB keeps the first three bytes of each
                    // pixel in their order and drops the fourth.
                    if (sf == Fmt::Rgb) return copy_image(src, dst);
                    if (auto ok = lib_geometry(src, dst, src.width * 4, src.width * 3); !ok) return ok;
                    return library_status(libyuv::ARGBToRGB24(src.main.data, ss, dst.main.data, ds, w, h), "RGBA to RGB");
                case Fmt::Rgba:
                case Fmt::Bgra: {
                    std::expected<void, ImageError> r;
                    if (sf == Fmt::Rgba) {
                        // Copy (row by row when the paddings differ), then swap in place.
                        r = copy_image(src, dst);
                    } else {
                        // The row sizes passed match 3-byte source pixels and 4-byte destination
                        // pixels.
                        if (auto ok = lib_geometry(src, dst, src.width * 3, src.width * 4); !ok) return ok;
                        // Adds the alpha byte after each 3-byte group, whatever the channel order.
                        r = library_status(libyuv::RGB24ToARGB(src.main.data, ss, dst.main.data, ds, w, h),
                                           "RGB to RGBA");
                    }
                    // Both RGBA and BGRA destinations are first produced as RGBA; only BGRA gets
                    // the swap.
                    return df == Fmt::Bgra ? with_swap(r, dst) : r;
                }
                case Fmt::Grey: {
                    if (auto ok = lib_geometry(src, dst, src.width * bpp, src.width); !ok) return ok;
                    // RAWToJ400 reads R,G,B byte order and ABGRToJ400 R,G,B,A byte order, matching
                    // the two sources.
                    int st = sf == Fmt::Rgb ? libyuv::RAWToJ400(src.main.data, ss, dst.main.data, ds, w, h)
                                            : libyuv::ABGRToJ400(src.main.data, ss, dst.main.data, ds, w, h);
                    return library_status(st, "RGB to luma");
                }
                case Fmt::Yuyv:
                    // rgb_to_yuyv returns no status, so this pair reports success once the call
                    // returns; it takes the limited flag and matrix index from the settings.
                    rgb_to_yuyv(src, dst, bpp, s.limited != 0, s.matrix_index);
                    return {};
                case Fmt::Nv16: return rgb_nv16(src, dst, bpp, s);
                // An RGB or RGBA source keeps its first three channels as the three planes.
                case Fmt::PlanarRgb: return pack_to_planar(src, dst, static_cast<int>(bpp), kMap012);
                case Fmt::PlanarRgba:
                    // RGB into four planes has no alpha channel to copy, so the fourth map entry
                    // is kFill; RGBA maps all four channels.
                    return pack_to_planar(src, dst, static_cast<int>(bpp), sf == Fmt::Rgb ? std::span<const int>(kMap012F)
                                                                                          : std::span<const int>(kMap0123));
                default: return refuse(sf, df);
            }
        }
        case Fmt::Bgra:
            if (df == Fmt::Bgra) return copy_image(src, dst);
            return refuse(sf, df);
        case Fmt::Grey:
            switch (df) {
                case Fmt::Rgb: return grey_to_rgb(src, dst);
                case Fmt::Rgba:
                case Fmt::Bgra: {
                    if (auto ok = lib_geometry(src, dst, src.width, src.width * 4); !ok) return ok;
                    // J400ToARGB writes equal R, G and B, so the BGRA swap leaves the colour of a
                    // grey image unchanged.
                    auto r = library_status(libyuv::J400ToARGB(src.main.data, ss, dst.main.data, ds, w, h),
                                            "luma to RGBA");
                    return df == Fmt::Bgra ? with_swap(r, dst) : r;
                }
                case Fmt::Grey: return copy_image(src, dst);
                // The grey-to-YUV kernels take the destination's range flag, the grey-from-YUV
                // kernels below the source's.
                case Fmt::Yuyv: return grey_to_yuyv(src, dst, s.destination_full_range != 0);
                case Fmt::Nv16: return grey_to_nv16(src, dst, s.destination_full_range != 0);
                case Fmt::PlanarRgb: return pack_to_planar(src, dst, 1, kMap000);
                case Fmt::PlanarRgba: return pack_to_planar(src, dst, 1, kMap000F);
                default: return refuse(sf, df);
            }
        case Fmt::Yuyv:
        case Fmt::Vyuy: {
            bool vyuy = sf == Fmt::Vyuy;
            switch (df) {
                case Fmt::Rgb:
                case Fmt::Rgba:
                case Fmt::Bgra: {
                    // The packed 4:2:2 kernel writes 3 bytes per pixel for RGB and 4 for RGBA or
                    // BGRA.
                    auto r = packed422_to_rgb(src.main, static_cast<std::uint32_t>(src.width),
                                              static_cast<std::uint32_t>(src.height), vyuy, dst.main,
                                              df == Fmt::Rgb ? 3 : 4, s.range == 1, static_cast<std::uint8_t>(s.matrix));
                    return df == Fmt::Bgra ? with_swap(r, dst) : r;
                }
                case Fmt::Grey: return yuv_to_grey(src, dst, s.source_full_range != 0);
                case Fmt::Nv16: return packed422_to_nv16(src, dst);
                case Fmt::PlanarRgb:
                // Both planar targets share one kernel, which receives the full settings.
                case Fmt::PlanarRgba: return packed422_to_planar(src, dst, s);
                default:
                    // YUYV to YUYV or VYUY to VYUY is a copy; any other destination here,
                    // including the other 4:2:2 order, is refused.
                    if (df == sf) return copy_image(src, dst);
                    return refuse(sf, df);
            }
        }
        case Fmt::Nv12:
        case Fmt::Nv16:
        case Fmt::Nv24:
            switch (df) {
                case Fmt::Rgb: return semi_planar(src, dst, 3, s);
                case Fmt::Rgba: return semi_planar(src, dst, 4, s);
                case Fmt::Bgra: return with_swap(semi_planar(src, dst, 4, s), dst);
                case Fmt::Grey:
                    // NV16 has no grey path here and is refused; NV12 and NV24 reach yuv_to_grey.
                    if (sf == Fmt::Nv16) return refuse(sf, df);
                    return yuv_to_grey(src, dst, s.source_full_range != 0);
                default: return refuse(sf, df);
            }
        case Fmt::PlanarRgb:
        case Fmt::PlanarRgba: {
            // The plane count of the source; the last argument below is the packed bytes per pixel
            // of the destination.
            int planes = sf == Fmt::PlanarRgb ? 3 : 4;
            switch (df) {
                case Fmt::Rgb: return planar_to_packed(src, dst, planes, 3);
                case Fmt::Rgba: return planar_to_packed(src, dst, planes, 4);
                case Fmt::Bgra: return with_swap(planar_to_packed(src, dst, planes, 4), dst);
                default: return refuse(sf, df);
            }
        }
        case Fmt::None: break;
    }
    // Reached only by Fmt::None as the source.
    return refuse(sf, df);
}

}  // namespace velmora::image::detail
