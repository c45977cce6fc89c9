// Colour conversion between YUV layouts and packed RGB. Our own kernels: the YUV-to-RGB steps
// need full and limited range for BT.601, BT.709 and BT.2020 within one step of the exact
// relations, and NV16, NV24 and VYUY layouts that the outside conversion library lacks.

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "simd.hpp"
#include "velmora/image/detail/cpu.hpp"

namespace velmora::image::detail {
namespace {

// YUV to RGB with 16 fractional bits: R = ys*(Y-yo) + rv*(V-128), and so on.
struct DecodeCoef {
    std::int32_t ys, yo, rv, gu, gv, bu;
};

DecodeCoef decode_coef(bool full, std::uint8_t matrix) {
    double kr = kKr[matrix % 3];
    double kb = kKb[matrix % 3];
    double kg = 1.0 - kr - kb;
    double ys = full ? 1.0 : 255.0 / 219.0;
    double cs = full ? 1.0 : 255.0 / 224.0;
    auto fx = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536.0)); };
    return DecodeCoef{fx(ys),
                      full ? 0 : 16,
                      fx(2.0 * (1.0 - kr) * cs),
                      fx(-2.0 * kb * (1.0 - kb) / kg * cs),
                      fx(-2.0 * kr * (1.0 - kr) / kg * cs),
                      fx(2.0 * (1.0 - kb) * cs)};
}

inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

constexpr std::size_t kChunk = 256;

// One chunk of pixels with chroma already expanded to one value per pixel.
VELMORA_CLONES
void decode_chunk(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u, const std::uint8_t* __restrict v,
                  std::uint8_t* __restrict dst, std::size_t n, std::size_t bpp, const DecodeCoef& c) {
    std::uint8_t r[kChunk], g[kChunk], b[kChunk];
    for (std::size_t i = 0; i < n; ++i) {
        std::int32_t yy = (static_cast<std::int32_t>(y[i]) - c.yo) * c.ys + 32768;
        std::int32_t uu = static_cast<std::int32_t>(u[i]) - 128;
        std::int32_t vv = static_cast<std::int32_t>(v[i]) - 128;
        r[i] = clamp8((yy + c.rv * vv) >> 16);
        g[i] = clamp8((yy + c.gu * uu + c.gv * vv) >> 16);
        b[i] = clamp8((yy + c.bu * uu) >> 16);
    }
    if (bpp == 3) {
        for (std::size_t i = 0; i < n; ++i) {
            dst[3 * i] = r[i];
            dst[3 * i + 1] = g[i];
            dst[3 * i + 2] = b[i];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            dst[4 * i] = r[i];
            dst[4 * i + 1] = g[i];
            dst[4 * i + 2] = b[i];
            dst[4 * i + 3] = 255;
        }
    }
}

// Semi-planar chroma of one row: interleaved U,V pairs, one pair per 1 << shift pixels.
VELMORA_CLONES
void expand_uv(const std::uint8_t* __restrict uv, std::size_t x0, std::size_t n, int shift, std::uint8_t* __restrict u,
               std::uint8_t* __restrict v) {
    if (shift == 0) {
        for (std::size_t i = 0; i < n; ++i) {
            u[i] = uv[2 * (x0 + i)];
            v[i] = uv[2 * (x0 + i) + 1];
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t p = (x0 + i) >> 1;
            u[i] = uv[2 * p];
            v[i] = uv[2 * p + 1];
        }
    }
}

// Packed 4:2:2: per pixel pair 4 bytes; offsets of Y0, U, Y1, V within the group.
VELMORA_CLONES
void expand_422(const std::uint8_t* __restrict row, std::size_t x0, std::size_t n, bool vyuy, std::uint8_t* __restrict y,
                std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
    const std::size_t yo = vyuy ? 1 : 0, uo = vyuy ? 2 : 1, vo = vyuy ? 0 : 3;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t x = x0 + i;
        std::size_t g = (x >> 1) * 4;
        y[i] = row[2 * x + yo];
        u[i] = row[g + uo];
        v[i] = row[g + vo];
    }
}

std::expected<void, ImageError> check_buffer(const char* what, std::size_t len, std::size_t stride,
                                             std::uint32_t height, std::size_t row_bytes) {
    if (stride < row_bytes) {
        return std::unexpected(ImageError::yuv(fmt::format("{} stride {} below row size {}", what, stride, row_bytes)));
    }
    std::size_t need = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(height - 1), stride, &need) ||
        __builtin_add_overflow(need, row_bytes, &need)) {
        return std::unexpected(ImageError::yuv(fmt::format("{} size overflow", what)));
    }
    if (len < need) {
        return std::unexpected(ImageError::yuv(fmt::format("{} buffer too small: {} bytes, need {}", what, len, need)));
    }
    return {};
}

std::expected<void, ImageError> check_size(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return std::unexpected(ImageError::yuv(fmt::format("invalid size {}x{}", width, height)));
    }
    return {};
}

// Fixed-point RGB to YUV coefficients (20 fractional bits).
struct EncodeCoef {
    std::int64_t yr, yg, yb, ur, ug, vg, vb, h, o;
};

EncodeCoef encode_coef(bool limited, std::uint8_t matrix_index) {
    double kr = kKr[matrix_index % 3];
    double kb = kKb[matrix_index % 3];
    double kg = 1.0 - kr - kb;
    double ys = limited ? 1048576.0 * 219.0 / 255.0 : 1048576.0;
    double cs = limited ? 1048576.0 * 224.0 / 255.0 : 1048576.0;
    auto rd = [](double v) { return static_cast<std::int64_t>(std::round(v)); };
    return EncodeCoef{rd(ys * kr),
                      rd(ys * kg),
                      rd(ys * kb),
                      rd(-cs * kr / (2.0 * (1.0 - kb))),
                      rd(-cs * kg / (2.0 * (1.0 - kb))),
                      rd(-cs * kg / (2.0 * (1.0 - kr))),
                      rd(-cs * kb / (2.0 * (1.0 - kr))),
                      static_cast<std::int64_t>(std::ceil(cs / 2.0)),
                      limited ? 16 : 0};
}

inline std::uint8_t enc_y(const EncodeCoef& c, std::int64_t r, std::int64_t g, std::int64_t b) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(c.o + ((c.yr * r + c.yg * g + c.yb * b + (1 << 19)) >> 20), 0, 255));
}
// Chroma of a pixel pair from the channel sums.
inline std::uint8_t enc_u2(const EncodeCoef& c, std::int64_t r, std::int64_t g, std::int64_t b) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(128 + ((c.ur * r + c.ug * g + c.h * b + (1 << 20)) >> 21), 0, 255));
}
inline std::uint8_t enc_v2(const EncodeCoef& c, std::int64_t r, std::int64_t g, std::int64_t b) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(128 + ((c.h * r + c.vg * g + c.vb * b + (1 << 20)) >> 21), 0, 255));
}

VELMORA_CLONES
void encode_pairs(const std::uint8_t* __restrict s, std::uint8_t* __restrict d, std::size_t pairs, std::size_t bpp,
                  const EncodeCoef& c) {
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::uint8_t* p = s + k * 2 * bpp;
        std::int64_t r0 = p[0], g0 = p[1], b0 = p[2];
        std::int64_t r1 = p[bpp], g1 = p[bpp + 1], b1 = p[bpp + 2];
        d[4 * k] = enc_y(c, r0, g0, b0);
        d[4 * k + 1] = enc_u2(c, r0 + r1, g0 + g1, b0 + b1);
        d[4 * k + 2] = enc_y(c, r1, g1, b1);
        d[4 * k + 3] = enc_v2(c, r0 + r1, g0 + g1, b0 + b1);
    }
}

}  // namespace

std::expected<void, ImageError> semi_planar_to_rgb(const Plane& luma, const Plane& chroma, std::uint32_t width,
                                                   std::uint32_t height, int shift_x, int shift_y, const Plane& dst,
                                                   std::size_t dst_bpp, bool full_range, std::uint8_t matrix) {
    if (auto ok = check_size(width, height); !ok) return ok;
    std::size_t cw = shift_x ? ((width + 1) / 2) * 2 : std::size_t{width} * 2;
    std::uint32_t ch = shift_y ? (height + 1) / 2 : height;
    if (auto ok = check_buffer("luma", luma.len, luma.stride, height, width); !ok) return ok;
    if (auto ok = check_buffer("chroma", chroma.len, chroma.stride, ch, cw); !ok) return ok;
    if (auto ok = check_buffer("destination", dst.len, dst.stride, height, std::size_t{width} * dst_bpp); !ok) {
        return ok;
    }
    DecodeCoef c = decode_coef(full_range, matrix);
    std::uint8_t u[kChunk], v[kChunk];
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* yrow = luma.data + row * luma.stride;
        const std::uint8_t* crow = chroma.data + (row >> shift_y) * chroma.stride;
        std::uint8_t* drow = dst.data + row * dst.stride;
        for (std::size_t x0 = 0; x0 < width; x0 += kChunk) {
            std::size_t n = std::min<std::size_t>(kChunk, width - x0);
            expand_uv(crow, x0, n, shift_x, u, v);
            decode_chunk(yrow + x0, u, v, drow + x0 * dst_bpp, n, dst_bpp, c);
        }
    }
    return {};
}

std::expected<void, ImageError> packed422_to_rgb(const Plane& src, std::uint32_t width, std::uint32_t height,
                                                 bool vyuy, const Plane& dst, std::size_t dst_bpp, bool full_range,
                                                 std::uint8_t matrix) {
    if (auto ok = check_size(width, height); !ok) return ok;
    std::size_t row_bytes = std::size_t{width} * 2;
    if (auto ok = check_buffer("source", src.len, src.stride, height, row_bytes); !ok) return ok;
    if (auto ok = check_buffer("destination", dst.len, dst.stride, height, std::size_t{width} * dst_bpp); !ok) {
        return ok;
    }
    DecodeCoef c = decode_coef(full_range, matrix);
    std::uint8_t y[kChunk], u[kChunk], v[kChunk];
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* srow = src.data + row * src.stride;
        std::uint8_t* drow = dst.data + row * dst.stride;
        for (std::size_t x0 = 0; x0 < width; x0 += kChunk) {
            std::size_t n = std::min<std::size_t>(kChunk, width - x0);
            // The last pixel of an odd row has only half of its group inside the row: its
            // missing chroma byte reads as neutral.
            bool odd_tail = (width & 1) && x0 + n == width;
            expand_422(srow, x0, odd_tail ? n - 1 : n, vyuy, y, u, v);
            if (odd_tail) {
                std::size_t x = width - 1;
                y[n - 1] = srow[2 * x + (vyuy ? 1 : 0)];
                u[n - 1] = vyuy ? 128 : srow[2 * x + 1];
                v[n - 1] = vyuy ? srow[2 * x] : 128;
            }
            decode_chunk(y, u, v, drow + x0 * dst_bpp, n, dst_bpp, c);
        }
    }
    return {};
}

std::expected<void, ImageError> rgb_to_nv16(const Plane& src, std::size_t src_bpp, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t* luma, std::uint8_t* chroma,
                                            std::size_t stride, std::size_t luma_len, std::size_t chroma_len,
                                            bool full_range, std::uint8_t matrix) {
    if (auto ok = check_size(width, height); !ok) return ok;
    std::size_t chroma_row = ((std::size_t{width} + 1) / 2) * 2;
    if (auto ok = check_buffer("source", src.len, src.stride, height, std::size_t{width} * src_bpp); !ok) return ok;
    if (auto ok = check_buffer("luma", luma_len, stride, height, width); !ok) return ok;
    if (auto ok = check_buffer("chroma", chroma_len, stride, height, chroma_row); !ok) return ok;
    EncodeCoef c = encode_coef(!full_range, matrix);
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* s = src.data + row * src.stride;
        std::uint8_t* yr = luma + row * stride;
        std::uint8_t* cr = chroma + row * stride;
        for (std::uint32_t x = 0; x < width; x += 2) {
            const std::uint8_t* p0 = s + x * src_bpp;
            // The last pixel of an odd row pairs with itself.
            const std::uint8_t* p1 = (x + 1 < width) ? p0 + src_bpp : p0;
            yr[x] = enc_y(c, p0[0], p0[1], p0[2]);
            if (x + 1 < width) yr[x + 1] = enc_y(c, p1[0], p1[1], p1[2]);
            std::int64_t rs = p0[0] + p1[0], gs = p0[1] + p1[1], bs = p0[2] + p1[2];
            cr[x] = enc_u2(c, rs, gs, bs);
            cr[x + 1] = enc_v2(c, rs, gs, bs);
        }
    }
    return {};
}

void rgb_to_yuyv(const View& src, const View& dst, std::size_t bpp, bool limited, std::uint8_t matrix_index) {
    EncodeCoef c = encode_coef(limited, matrix_index);
    std::size_t w = src.width;
    bool tight = src.main.stride == w * bpp && dst.main.stride == w * 2;
    if (tight || w == 0) {
        // Flat walk: pairs run on across row ends.
        std::size_t pairs = std::min(src.main.len / (2 * bpp), dst.main.len / 4);
        encode_pairs(src.main.data, dst.main.data, pairs, bpp, c);
        return;
    }
    // Strided rows: each row on its own; an odd last pixel pairs with itself.
    std::size_t rows = std::min<std::size_t>(src.height, dst.height);
    for (std::size_t row = 0; row < rows; ++row) {
        std::size_t so = row * src.main.stride, d0 = row * dst.main.stride;
        if (so + w * bpp > src.main.len || d0 + ((w + 1) / 2) * 4 > dst.main.len) break;
        const std::uint8_t* s = src.main.data + so;
        std::uint8_t* d = dst.main.data + d0;
        encode_pairs(s, d, w / 2, bpp, c);
        if (w % 2) {
            const std::uint8_t* p = s + (w - 1) * bpp;
            std::uint8_t* q = d + (w / 2) * 4;
            q[0] = enc_y(c, p[0], p[1], p[2]);
            q[1] = enc_u2(c, 2 * p[0], 2 * p[1], 2 * p[2]);
            q[2] = q[0];
            q[3] = enc_v2(c, 2 * p[0], 2 * p[1], 2 * p[2]);
        }
    }
}

std::uint32_t solid_color_to_yuyv(std::uint32_t color, bool limited, std::uint8_t matrix_index) {
    EncodeCoef c = encode_coef(limited, matrix_index);
    std::int64_t r = color & 0xff, g = (color >> 8) & 0xff, b = (color >> 16) & 0xff;
    auto y = static_cast<std::uint32_t>(enc_y(c, r, g, b));
    auto u = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(128 + ((c.ur * r + c.ug * g + c.h * b + (1 << 19)) >> 20), 0, 255));
    auto v = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(128 + ((c.h * r + c.vg * g + c.vb * b + (1 << 19)) >> 20), 0, 255));
    return y | (u << 8) | (y << 16) | (v << 24);
}

}  // namespace velmora::image::detail
