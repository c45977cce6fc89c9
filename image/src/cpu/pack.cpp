// Layout, luma-only and element-type kernels.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "velmora/common/f16.hpp"
#include "velmora/image/detail/cpu.hpp"

namespace velmora::image::detail {
namespace {

// Returns true when a*b overflows size_t. The wrapped product is still written to out.
bool mul_ovf(std::size_t a, std::size_t b, std::size_t* out) { return __builtin_mul_overflow(a, b, out); }

ImageError shape(std::string text) { return ImageError::invalid_shape(std::move(text)); }

}  // namespace

std::expected<void, ImageError> planar_to_packed(const View& src, const View& dst, int planes_in, int channels) {
    std::size_t w = src.width, h = src.height, l = src.main.stride, m = dst.main.stride;
    // All four planes are read only when four planes are given and four channels are requested.
    // Otherwise three are read, and a four-channel output gets alpha 255.
    std::size_t planes = (planes_in == 4 && channels == 4) ? 4 : 3;
    std::size_t ch = static_cast<std::size_t>(channels);
    std::size_t plane = 0, total = 0, row = 0, dsize = 0;
    // The source holds `planes` consecutive planes of stride*h bytes each. Every size product is
    // checked for overflow before it is compared with a buffer length.
    if (mul_ovf(l, h, &plane)) return std::unexpected(shape(fmt::format("planar plane size overflow (stride={}, h={})", l, h)));
    if (mul_ovf(plane, planes, &total)) {
        return std::unexpected(shape(fmt::format("planar source size overflow (plane_stride={}, planes={})", plane, planes)));
    }
    if (src.main.len < total) {
        return std::unexpected(shape(fmt::format("planar source has {} bytes but needs {} (stride={}, h={}, planes={})",
                                                 src.main.len, total, l, h, planes)));
    }
    if (mul_ovf(w, ch, &row)) return std::unexpected(shape(fmt::format("packed dst row overflow (w={}, ch={})", w, ch)));
    if (mul_ovf(m, h, &dsize)) return std::unexpected(shape(fmt::format("packed dst size overflow (stride={}, h={})", m, h)));
    // The destination stride must fit a full packed row, and the buffer must hold stride*h bytes,
    // including the last row's padding.
    if (m < row || dst.main.len < dsize) {
        return std::unexpected(
            shape(fmt::format("packed dst has stride={}, {} bytes but needs stride>={} and {} bytes (w={}, h={}, ch={})",
                              m, dst.main.len, row, dsize, w, h, ch)));
    }
    if (m == 0 || h == 0) return {};
    const std::uint8_t* s = src.main.data;
    std::uint8_t* d = dst.main.data;
    // Rows are independent, so TBB splits them across threads. Row y of plane k starts at y*l +
    // k*plane.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h), [&](const tbb::blocked_range<std::size_t>& rows) {
        for (std::size_t y = rows.begin(); y < rows.end(); ++y) {
            std::uint8_t* out = d + y * m;
            const std::uint8_t* p0 = s + y * l;
            const std::uint8_t* p1 = p0 + plane;
            const std::uint8_t* p2 = p1 + plane;
            const std::uint8_t* p3 = p2 + plane;
            if (ch == 3) {
                for (std::size_t x = 0; x < w; ++x) {
                    out[3 * x] = p0[x];
                    out[3 * x + 1] = p1[x];
                    out[3 * x + 2] = p2[x];
                }
            } else {
                for (std::size_t x = 0; x < w; ++x) {
                    out[4 * x] = p0[x];
                    out[4 * x + 1] = p1[x];
                    out[4 * x + 2] = p2[x];
                    out[4 * x + 3] = planes == 4 ? p3[x] : 255;
                }
            }
        }
    });
    return {};
}

VELMORA_CLONES
void deinterleave_row(const std::uint8_t* row, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b, std::uint8_t* a,
                      std::size_t n, std::size_t step) {
    if (step == 3) {
        for (std::size_t x = 0; x < n; ++x) {
            r[x] = row[3 * x];
            g[x] = row[3 * x + 1];
            b[x] = row[3 * x + 2];
        }
        return;
    }
    if (a) {
        for (std::size_t x = 0; x < n; ++x) {
            r[x] = row[4 * x];
            g[x] = row[4 * x + 1];
            b[x] = row[4 * x + 2];
            a[x] = row[4 * x + 3];
        }
    } else {
        for (std::size_t x = 0; x < n; ++x) {
            r[x] = row[4 * x];
            g[x] = row[4 * x + 1];
            b[x] = row[4 * x + 2];
        }
    }
}

std::expected<void, ImageError> pack_to_planar(const View& src, const View& dst, int src_channels,
                                               std::span<const int> map) {
    std::size_t w = src.width, h = src.height, z = src.main.stride, yst = dst.main.stride;
    // d is the number of destination planes. map[k] names the source channel for plane k, or kFill
    // for a plane filled with 255.
    std::size_t s = static_cast<std::size_t>(src_channels), d = map.size();
    std::size_t row = 0, plane = 0, ssize = 0, dsize = 0;
    if (mul_ovf(w, s, &row)) return std::unexpected(shape(fmt::format("pack_to_planar src row overflow (w={}, ch={})", w, s)));
    if (mul_ovf(yst, h, &plane)) {
        return std::unexpected(shape(fmt::format("pack_to_planar plane size overflow (stride={}, h={})", yst, h)));
    }
    if (mul_ovf(z, h, &ssize)) {
        return std::unexpected(shape(fmt::format("pack_to_planar src size overflow (stride={}, h={})", z, h)));
    }
    if (mul_ovf(plane, d, &dsize)) {
        return std::unexpected(shape(fmt::format("pack_to_planar dst size overflow (plane={}, planes={})", plane, d)));
    }
    // The source stride must fit a full row of src_channels bytes. Both buffers must cover the
    // products checked above.
    if (z < row || src.main.len < ssize || dst.main.len < dsize) {
        return std::unexpected(shape(fmt::format(
            "pack_to_planar geometry exceeds buffers: src {} (need {}), dst {} (need {}), row {} vs stride {} (w={}, h={}, src_ch={})",
            src.main.len, ssize, dst.main.len, dsize, row, z, w, h, s)));
    }
    if (plane == 0) return {};
    const std::uint8_t* sp = src.main.data;
    std::uint8_t* dp = dst.main.data;
    // Fast path when the first three planes take channels 0, 1, 2 of a 3- or 4-byte source, and
    // any fourth plane is either filled or copies the source's fourth byte. When d is 3, map[3] is
    // never read because of the short-circuit.
    bool direct = map.size() >= 3 && map[0] == 0 && map[1] == 1 && map[2] == 2 && (s == 3 || s == 4) &&
                  (d == 3 || map[3] == kFill || (map[3] == 3 && s == 4));
    if (direct) {
        std::uint8_t* alpha = d == 4 ? dp + 3 * plane : nullptr;
        bool copy_alpha = d == 4 && map[3] == 3;
        // A filled alpha plane is written with memset before deinterleaving. The per-row call then
        // receives a null alpha pointer and skips the fourth byte.
        if (d == 4 && !copy_alpha) {
            for (std::size_t y = 0; y < h; ++y) std::memset(alpha + y * yst, 255, w);
        }
        for (std::size_t y = 0; y < h; ++y) {
            deinterleave_row(sp + y * z, dp + y * yst, dp + plane + y * yst, dp + 2 * plane + y * yst,
                             copy_alpha ? alpha + y * yst : nullptr, w, s);
        }
        return {};
    }
    // General path: one task per destination plane. Each gathers one channel at a stride of s
    // bytes, or fills rows with 255.
    tbb::parallel_for(std::size_t{0}, d, [&](std::size_t k) {
        std::uint8_t* out = dp + k * plane;
        int c = map[k];
        for (std::size_t y = 0; y < h; ++y) {
            std::uint8_t* o = out + y * yst;
            if (c == kFill) {
                std::memset(o, 255, w);
                continue;
            }
            const std::uint8_t* in = sp + y * z + static_cast<std::size_t>(c);
            for (std::size_t x = 0; x < w; ++x) o[x] = in[x * s];
        }
    });
    return {};
}

std::expected<void, ImageError> packed422_to_planar(const View& src, const View& dst,
                                                    const ConversionSettings& settings) {
    // Decodes first into a tightly packed temporary RGB image of w*h*3 bytes, then splits it into
    // planes. A PlanarRgba destination gets a fourth plane filled with 255.
    std::size_t w = src.width, h = src.height;
    std::vector<std::uint8_t> temp(w * h * 3);
    View rgb;
    rgb.fmt = Fmt::Rgb;
    rgb.width = w;
    rgb.height = h;
    rgb.main = Plane{temp.data(), temp.size(), w * 3};
    // The boolean argument is whether settings.range equals 1. The matrix is passed as its byte
    // value.
    auto ok = packed422_to_rgb(src.main, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                               src.fmt == Fmt::Vyuy, rgb.main, 3, settings.range == 1,
                               static_cast<std::uint8_t>(settings.matrix));
    if (!ok) return ok;
    static constexpr int kRgb[] = {0, 1, 2};
    static constexpr int kRgbFill[] = {0, 1, 2, kFill};
    if (dst.fmt == Fmt::PlanarRgba) return pack_to_planar(rgb, dst, 3, kRgbFill);
    return pack_to_planar(rgb, dst, 3, kRgb);
}

std::expected<PlaneSplit, ImageError> split_nv16_destination(std::span<std::uint8_t> bytes, std::size_t stride,
                                                       std::size_t height) {
    // Contiguous NV16 layout: h luma rows, then h interleaved chroma rows at the same stride, 2h
    // rows in total. The chroma span is everything after the luma, including any slack.
    std::size_t rows = 2 * height, need = 0;
    if (mul_ovf(stride, rows, &need)) {
        return std::unexpected(shape(fmt::format("Nv16 plane size overflow (stride={}, combined_h={})", stride, rows)));
    }
    if (bytes.size() < need) {
        return std::unexpected(shape(fmt::format("Nv16 destination has {} bytes but needs {} (stride={}, combined_h={})",
                                                 bytes.size(), need, stride, rows)));
    }
    std::size_t luma = stride * height;
    return PlaneSplit{bytes.subspan(0, luma), bytes.subspan(luma)};
}

std::expected<PlaneSplit, ImageError> split_semi_planar(std::span<std::uint8_t> bytes, std::size_t stride,
                                                        std::size_t height, Fmt fmt) {
    std::size_t rows = height;
    // Rows needed by format. NV12 adds ceil(h/2) chroma rows, so h=5 needs 5+3=8 rows. NV16 needs
    // 2h and NV24 needs 3h. Other formats count the luma rows alone.
    if (fmt == Fmt::Nv12) rows = height + (height + 1) / 2;
    if (fmt == Fmt::Nv16) rows = 2 * height;
    if (fmt == Fmt::Nv24) rows = 3 * height;
    std::size_t need = 0;
    if (mul_ovf(stride, rows, &need)) {
        return std::unexpected(
            shape(fmt::format("{} plane size overflow (stride={}, h={})", debug_name(fmt), stride, height)));
    }
    if (bytes.size() < need) {
        return std::unexpected(shape(fmt::format("{} source has {} bytes but needs {} (stride={}, h={})",
                                                 debug_name(fmt), bytes.size(), need, stride, height)));
    }
    std::size_t luma = stride * height;
    return PlaneSplit{bytes.subspan(0, luma), bytes.subspan(luma)};
}

// Destination planes of an NV16 image: a separate chroma plane when it has one (the first shape
// dimension is then the height), else the contiguous split at the destination stride.
static std::expected<PlaneSplit, ImageError> nv16_planes(const View& dst, std::size_t* chroma_stride) {
    *chroma_stride = dst.main.stride;
    if (dst.chroma) {
        *chroma_stride = dst.chroma->stride;
        if (auto ok = check_plane_buffer(dst.main.len, dst.main.stride, dst.height, dst.width, "nv16 dst luma"); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = check_plane_buffer(dst.chroma->len, dst.chroma->stride, dst.height, dst.width, "nv16 dst chroma");
            !ok) {
            return std::unexpected(ok.error());
        }
        return PlaneSplit{dst.main.bytes(), dst.chroma->bytes()};
    }
    // Without a chroma plane, the destination's rows0 is halved to get the luma height.
    return split_nv16_destination(dst.main.bytes(), dst.main.stride, dst.rows0 / 2);
}

// Splits packed 4:2:2 bytes into an NV16 luma plane and interleaved chroma. Each pair of pixels
// gives two luma bytes and one U,V pair, written at chroma[x] and chroma[x+1].
std::expected<void, ImageError> packed422_to_nv16(const View& src, const View& dst) {
    std::size_t w = src.width, h = src.height, zs = src.main.stride;
    std::size_t cstride = 0;
    auto planes = nv16_planes(dst, &cstride);
    if (!planes) return std::unexpected(planes.error());
    if (auto ok = check_plane_buffer(src.main.len, zs, h, 2 * w, src.fmt == Fmt::Vyuy ? "vyuy→nv16 src" : "yuyv→nv16 src");
        !ok) {
        return ok;
    }
    std::size_t yd = dst.main.stride;
    // Width rounded up to even, because each chroma row is written in U,V pairs. A row is
    // processed only if that many chroma bytes and w luma bytes fit.
    std::size_t even = (w + 1) / 2 * 2;
    // Rows are limited to both the source height and the number of whole luma rows in the
    // destination span.
    std::size_t rows = std::min<std::size_t>(h, planes->luma.size() / std::max<std::size_t>(yd, 1));
    bool vyuy = src.fmt == Fmt::Vyuy;
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* s = src.main.data + y * zs;
        std::uint8_t* luma = planes->luma.data() + y * yd;
        if (y * cstride + even > planes->chroma.size() || y * yd + w > planes->luma.size()) break;
        std::uint8_t* chroma = planes->chroma.data() + y * cstride;
        for (std::size_t x = 0; x < w; x += 2) {
            bool last_odd = x + 1 == w;
            // YUYV byte order is Y0 U Y1 V. VYUY is V Y0 U Y1, so luma sits at odd offsets and V
            // comes first.
            if (!vyuy) {
                luma[x] = s[2 * x];
                chroma[x] = s[2 * x + 1];
                if (last_odd) {
                    chroma[x + 1] = s[2 * x + 1];
                } else {
                    luma[x + 1] = s[2 * x + 2];
                    chroma[x + 1] = s[2 * x + 3];
                }
            } else {
                luma[x] = s[2 * x + 1];
                chroma[x + 1] = s[2 * x];
                if (last_odd) {
                    // Its U byte lies beyond the row: neutral chroma.
                    chroma[x] = 128;
                } else {
                    luma[x + 1] = s[2 * x + 3];
                    chroma[x] = s[2 * x + 2];
                }
            }
        }
    }
    return {};
}

// Expands limited-range luma (16..235) to 0..255 with rounding. Inputs outside that range clamp
// first. 16→0, 126→128, 235→255.
std::uint8_t luma_limited_to_full(std::uint8_t v) {
    int c = std::clamp<int>(v, 16, 235);
    return static_cast<std::uint8_t>((255 * (c - 16) + 109) / 219);
}

// Compresses 0..255 into 16..235 with rounding: 0→16, 128→126, 255→235.
std::uint8_t luma_full_to_limited(std::uint8_t v) { return static_cast<std::uint8_t>(16 + (219 * v + 127) / 255); }

// A plane passes when its stride covers row_bytes and len reaches stride*rows. The last row must
// therefore include its padding too.
std::expected<void, ImageError> check_plane_buffer(std::size_t len, std::size_t stride, std::size_t rows,
                                                   std::size_t row_bytes, std::string_view name) {
    std::size_t need = 0;
    if (mul_ovf(stride, rows, &need)) {
        return std::unexpected(shape(fmt::format("{} plane size overflow (stride={}, rows={})", name, stride, rows)));
    }
    if (stride >= row_bytes && len >= need) return {};
    return std::unexpected(shape(fmt::format("{} buffer too small: {} bytes, need {} (stride={}, rows={}, row_bytes={})",
                                             name, len, need, stride, rows, row_bytes)));
}

std::expected<void, ImageError> yuv_to_grey(const View& src, const View& dst, bool source_full_range) {
    std::size_t w = src.width, h = src.height, zs = src.main.stride, yd = dst.main.stride;
    std::size_t step = 1, offset = 0;
    // NV12 and NV24 store the luma plane first, so grey is a strided copy of it. For packed 4:2:2
    // formats every second byte is luma, starting at offset 1 for VYUY and 0 for YUYV.
    if (src.fmt == Fmt::Nv12 || src.fmt == Fmt::Nv24) {
        const char* s = src.fmt == Fmt::Nv12 ? "nv12→grey src" : "nv24→grey src";
        const char* d = src.fmt == Fmt::Nv12 ? "nv12→grey dst" : "nv24→grey dst";
        if (auto ok = check_plane_buffer(src.main.len, zs, h, w, s); !ok) return ok;
        if (auto ok = check_plane_buffer(dst.main.len, yd, h, w, d); !ok) return ok;
    } else {
        bool vyuy = src.fmt == Fmt::Vyuy;
        std::size_t row = 0;
        if (mul_ovf(w, 2, &row)) {
            return std::unexpected(shape(fmt::format("{}→grey src row overflow (w={})", vyuy ? "vyuy" : "yuyv", w)));
        }
        if (auto ok = check_plane_buffer(src.main.len, zs, h, row, vyuy ? "vyuy→grey src" : "yuyv→grey src"); !ok) {
            return ok;
        }
        if (auto ok = check_plane_buffer(dst.main.len, yd, h, w, vyuy ? "vyuy→grey dst" : "yuyv→grey dst"); !ok) {
            return ok;
        }
        step = 2;
        offset = vyuy ? 1 : 0;
    }
    // The range mapping is built once per call as a 256-entry table, so the pixel loop does one
    // lookup per pixel.
    std::uint8_t lut[256];
    for (int v = 0; v < 256; ++v) {
        lut[v] = source_full_range ? static_cast<std::uint8_t>(v) : luma_limited_to_full(static_cast<std::uint8_t>(v));
    }
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* s = src.main.data + y * zs + offset;
        std::uint8_t* d = dst.main.data + y * yd;
        for (std::size_t x = 0; x < w; ++x) d[x] = lut[s[x * step]];
    }
    return {};
}

std::expected<void, ImageError> grey_to_yuyv(const View& src, const View& dst, bool destination_full_range) {
    auto f = [&](std::uint8_t v) { return destination_full_range ? v : luma_full_to_limited(v); };
    std::size_t w = src.width;
    // Tight layout treats both buffers as one run. Each two grey bytes give one four-byte
    // Y,128,Y,128 group, and the group count is limited by both lengths.
    bool tight = src.main.stride == w && dst.main.stride == 2 * w;
    if (tight) {
        std::size_t n = std::min(dst.main.len / 4, src.main.len / 2);
        for (std::size_t k = 0; k < n; ++k) {
            dst.main.data[4 * k] = f(src.main.data[2 * k]);
            dst.main.data[4 * k + 1] = 128;
            dst.main.data[4 * k + 2] = f(src.main.data[2 * k + 1]);
            dst.main.data[4 * k + 3] = 128;
        }
        return {};
    }
    // Padded rows: row by row, so the padding never shears the picture.
    if (auto ok = check_plane_buffer(src.main.len, src.main.stride, src.height, w, "grey→yuyv src"); !ok) return ok;
    if (auto ok = check_plane_buffer(dst.main.len, dst.main.stride, src.height, 2 * w, "grey→yuyv dst"); !ok) return ok;
    for (std::size_t y = 0; y < src.height; ++y) {
        const std::uint8_t* s = src.main.data + y * src.main.stride;
        std::uint8_t* d = dst.main.data + y * dst.main.stride;
        for (std::size_t x = 0; x < w; ++x) {
            d[2 * x] = f(s[x]);
            d[2 * x + 1] = 128;
        }
    }
    return {};
}

std::expected<void, ImageError> grey_to_nv16(const View& src, const View& dst, bool destination_full_range) {
    std::size_t w = src.width, h = src.height, zs = src.main.stride, yd = dst.main.stride;
    if (auto ok = check_plane_buffer(src.main.len, zs, h, w, "grey→nv16 src"); !ok) return ok;
    std::size_t cstride = yd;
    // Placeholder that is replaced on both branches. A separate chroma plane goes through
    // nv16_planes, and a contiguous buffer is split at the luma height h.
    std::expected<PlaneSplit, ImageError> planes = std::unexpected(ImageError::internal(""));
    if (dst.chroma) {
        planes = nv16_planes(dst, &cstride);
    } else {
        planes = split_nv16_destination(dst.main.bytes(), yd, h);
    }
    if (!planes) return std::unexpected(planes.error());
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* s = src.main.data + y * zs;
        std::uint8_t* l = planes->luma.data() + y * yd;
        for (std::size_t x = 0; x < w; ++x) {
            l[x] = destination_full_range ? s[x] : luma_full_to_limited(s[x]);
        }
        // Neutral chroma: 128 for U and V alike across the w interleaved bytes of each row.
        std::memset(planes->chroma.data() + y * cstride, 128, w);
    }
    return {};
}

// XOR with 0x80 reinterprets unsigned bytes as offset signed values: 0 becomes -128 and 128
// becomes 0. In RGBA/BGRA every fourth byte (alpha) is left alone, as are trailing bytes that do
// not form a full group.
void bias_to_signed(std::span<std::uint8_t> bytes, Fmt fmt, std::size_t planar_plane_bytes) {
    if (fmt == Fmt::Rgba || fmt == Fmt::Bgra) {
        std::size_t groups = bytes.size() / 4;
        for (std::size_t g = 0; g < groups; ++g) {
            bytes[4 * g] ^= 0x80;
            bytes[4 * g + 1] ^= 0x80;
            bytes[4 * g + 2] ^= 0x80;
        }
        return;
    }
    std::size_t n = bytes.size();
    if (fmt == Fmt::PlanarRgba) {
        // Exactly the three colour planes; the alpha plane and any slack after it stay.
        n = std::min(bytes.size(), 3 * planar_plane_bytes);
    }
    for (std::size_t i = 0; i < n; ++i) bytes[i] ^= 0x80;
}

namespace {
// Scalar reference: one float division per byte. The vector paths hand their remainders to it.
void unit_f32(const std::uint8_t* __restrict in, float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i]) / 255.0f;
}

#if defined(__x86_64__)
// x / 255 without a division: q = x * (1/255), then one correction step q + (x - 255 q) / 255
// with fused multiply-adds. For every byte value this is the correctly rounded quotient, the
// scalar code's bits (the tests check all 256).
__attribute__((target("avx2,fma"))) void unit_f32_avx2(const std::uint8_t* in, float* out, std::size_t n) {
    const __m256 r = _mm256_set1_ps(1.0f / 255.0f), k = _mm256_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Eight bytes are zero-extended to 32-bit integers and then converted to float. The loop
        // runs while a full group of eight remains.
        const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i))));
        const __m256 q = _mm256_mul_ps(x, r);
        _mm256_storeu_ps(out + i, _mm256_fmadd_ps(_mm256_fnmadd_ps(q, k, x), r, q));
    }
    unit_f32(in + i, out + i, n - i);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12's 512-bit "undefined" vectors
__attribute__((target("avx512f"))) void unit_f32_avx512(const std::uint8_t* in, float* out, std::size_t n) {
    const __m512 r = _mm512_set1_ps(1.0f / 255.0f), k = _mm512_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // Sixteen bytes per step through an unaligned 128-bit load. The rest goes to the scalar
        // loop.
        const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
        const __m512 q = _mm512_mul_ps(x, r);
        _mm512_storeu_ps(out + i, _mm512_fmadd_ps(_mm512_fnmadd_ps(q, k, x), r, q));
    }
    unit_f32(in + i, out + i, n - i);
}
#pragma GCC diagnostic pop
#endif
}  // namespace

void bytes_to_unit_f32(std::span<const std::uint8_t> in, std::span<float> out) {
    // Only min(in, out) elements are converted. The CPU feature checks run once. The vector paths
    // are used only when vector_paths_enabled() allows them, and 512-bit only when
    // wide_vector_paths_enabled() does too.
    const std::size_t n = std::min(in.size(), out.size());
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (vector_paths_enabled()) {
        if (avx512 && wide_vector_paths_enabled()) return unit_f32_avx512(in.data(), out.data(), n);
        if (avx2) return unit_f32_avx2(in.data(), out.data(), n);
    }
#endif
    unit_f32(in.data(), out.data(), n);
}

void bytes_to_unit_f16(std::span<const std::uint8_t> in, std::span<std::uint16_t> out) {
    // Each byte v maps to the half-float bits of the f32 quotient v/255.0f. The table is rebuilt
    // on every call, and min(in, out) elements are converted.
    std::uint16_t lut[256];
    for (int v = 0; v < 256; ++v) {
        lut[v] = velmora::f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(static_cast<float>(v) / 255.0f));
    }
    std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = lut[in[i]];
}

}  // namespace velmora::image::detail
