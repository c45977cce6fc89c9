// Colour conversion between YUV layouts and packed RGB. Our own kernels: the YUV-to-RGB steps
// need full and limited range for BT.601, BT.709 and BT.2020 within one step of the exact
// relations, and NV16, NV24 and VYUY layouts that the outside conversion library lacks.

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "velmora/image/detail/cpu.hpp"

namespace velmora::image::detail {
namespace {

// YUV to RGB with 13 fractional bits: R = ys*(Y-yo) + rv*(V-128), and so on. Every coefficient
// fits in 16 bits, so the vector path multiplies in 16-bit pairs with the same result as the scalar one.
struct DecodeCoef {
    // yo is the luma black level taken off before scaling (16 for limited range, 0 for full). ys,
    // rv, gu, gv and bu are the luma scale and chroma weights in units of 1/8192.
    std::int32_t ys, yo, rv, gu, gv, bu;
};

// The G weights come from kr + kg + kb = 1. In limited range, chroma is scaled by 255/224 and luma
// by 255/219. Worked: limited range gives ys = round(8192·255/219) = 9539, so Y = 235 yields ((235
// − 16)·9539 + 4096) >> 13 = 255 and Y = 16 yields 0. The matrix index is taken modulo 3, so only
// the first three entries of kKr and kKb are used.
DecodeCoef decode_coef(bool full, std::uint8_t matrix) {
    double kr = kKr[matrix % 3];
    double kb = kKb[matrix % 3];
    double kg = 1.0 - kr - kb;
    double ys = full ? 1.0 : 255.0 / 219.0;
    double cs = full ? 1.0 : 255.0 / 224.0;
    // lround rounds halves away from zero, so the negative weights gu and gv round the same way as
    // the positive ones.
    auto fx = [](double v) { return static_cast<std::int32_t>(std::lround(v * 8192.0)); };
    return DecodeCoef{fx(ys),
                      full ? 0 : 16,
                      fx(2.0 * (1.0 - kr) * cs),
                      fx(-2.0 * kb * (1.0 - kb) / kg * cs),
                      fx(-2.0 * kr * (1.0 - kr) / kg * cs),
                      fx(2.0 * (1.0 - kb) * cs)};
}

// Saturates rather than wraps, so overshoot from the chroma terms lands at 0 or 255.
inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Pixels per scalar step. It sizes the stack buffers here and in the callers, so the n given to
// decode_chunk must not exceed it.
constexpr std::size_t kChunk = 256;

// One chunk of pixels with chroma already expanded to one value per pixel.
VELMORA_CLONES
void decode_chunk(const std::uint8_t* __restrict y, const std::uint8_t* __restrict u, const std::uint8_t* __restrict v,
                  std::uint8_t* __restrict dst, std::size_t n, std::size_t bpp, const DecodeCoef& c) {
    // Channels are computed into separate arrays first and interleaved afterwards, which keeps the
    // arithmetic loop free of the 3- or 4-byte output stride.
    std::uint8_t r[kChunk], g[kChunk], b[kChunk];
    for (std::size_t i = 0; i < n; ++i) {
        // Adding 4096, half of 2^13, makes the final right shift round to nearest instead of
        // toward minus infinity.
        std::int32_t yy = (static_cast<std::int32_t>(y[i]) - c.yo) * c.ys + 4096;
        std::int32_t uu = static_cast<std::int32_t>(u[i]) - 128;
        std::int32_t vv = static_cast<std::int32_t>(v[i]) - 128;
        r[i] = clamp8((yy + c.rv * vv) >> 13);
        g[i] = clamp8((yy + c.gu * uu + c.gv * vv) >> 13);
        b[i] = clamp8((yy + c.bu * uu) >> 13);
    }
    // Any bpp other than 3 takes the four-byte layout with an opaque alpha of 255.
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


#if defined(__x86_64__)
// The CPU feature test runs once and its result is kept in the static; vector_paths_enabled is
// still called on every call.
bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && vector_paths_enabled();
}

// Puts two 16-bit coefficients into every 32-bit lane, so _mm256_madd_epi16 on interleaved (x, y)
// inputs computes a·x + b·y per pixel.
__attribute__((target("avx2"))) inline __m256i pair(int a, int b) {
    return _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(a) |
                                              (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16)));
}

// 16 pixels from 16 luma bytes and per-pixel chroma bytes: R, G and B as 16 bytes each.
__attribute__((target("avx2"))) inline void decode16(__m128i yb, __m128i ub, __m128i vb, const DecodeCoef& c,
                                                    __m128i* r, __m128i* g, __m128i* b) {
    // Widening to 16 bits before subtracting keeps Y − yo, U − 128 and V − 128 as signed values
    // without overflow.
    const __m256i y = _mm256_sub_epi16(_mm256_cvtepu8_epi16(yb), _mm256_set1_epi16(static_cast<short>(c.yo)));
    const __m256i u = _mm256_sub_epi16(_mm256_cvtepu8_epi16(ub), _mm256_set1_epi16(128));
    const __m256i v = _mm256_sub_epi16(_mm256_cvtepu8_epi16(vb), _mm256_set1_epi16(128));
    // k_g2 pairs gv with 4096 while v1 pairs V with the constant 1, so the G sum gets its rounding
    // term inside the second madd instead of from rnd.
    const __m256i k_r = pair(c.ys, c.rv), k_b = pair(c.ys, c.bu), k_g1 = pair(c.ys, c.gu), k_g2 = pair(c.gv, 4096);
    const __m256i rnd = _mm256_set1_epi32(4096), one = _mm256_set1_epi16(1);
    // Unpacks work inside each 128-bit lane, so the lo halves hold pixels 0–3 and 8–11 and the hi
    // halves pixels 4–7 and 12–15. The lane-wise pack below puts them back in the order 0–15.
    __m256i yv_lo = _mm256_unpacklo_epi16(y, v), yv_hi = _mm256_unpackhi_epi16(y, v);
    __m256i yu_lo = _mm256_unpacklo_epi16(y, u), yu_hi = _mm256_unpackhi_epi16(y, u);
    __m256i v1_lo = _mm256_unpacklo_epi16(v, one), v1_hi = _mm256_unpackhi_epi16(v, one);
    __m256i r_lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yv_lo, k_r), rnd), 13);
    __m256i r_hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yv_hi, k_r), rnd), 13);
    __m256i b_lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yu_lo, k_b), rnd), 13);
    __m256i b_hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yu_hi, k_b), rnd), 13);
    __m256i g_lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yu_lo, k_g1), _mm256_madd_epi16(v1_lo, k_g2)), 13);
    __m256i g_hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(yu_hi, k_g1), _mm256_madd_epi16(v1_hi, k_g2)), 13);
    // Signed saturation to 16 bits followed by unsigned saturation to bytes gives the same 0..255
    // clamp as clamp8, which keeps the vector and scalar paths byte-identical.
    __m256i r16 = _mm256_packs_epi32(r_lo, r_hi), g16 = _mm256_packs_epi32(g_lo, g_hi), b16 = _mm256_packs_epi32(b_lo, b_hi);
    // After packus each lane holds 8 R values followed by 8 G values. The 64-bit permute gathers R
    // 0–15 into the low half and G 0–15 into the high half. For B, the duplicated halves collapse
    // to B 0–15 in the low half.
    __m256i rg = _mm256_permute4x64_epi64(_mm256_packus_epi16(r16, g16), 0xD8);
    __m256i bb = _mm256_permute4x64_epi64(_mm256_packus_epi16(b16, b16), 0xD8);
    *r = _mm256_castsi256_si128(rg);
    *g = _mm256_extracti128_si256(rg, 1);
    *b = _mm256_castsi256_si128(bb);
}

// pshufb masks that build packed 3-byte RGB. For each of the three 16-byte output blocks there is
// one mask per channel, which picks source bytes and zeroes every other position.
struct RgbShuffles {
    __m128i m[3][3];  // [output block][channel]
};

const RgbShuffles& rgb_shuffles() {
    // Built once, on first use. Output byte pos belongs to pixel pos/3 and channel pos%3; for
    // example, block 1, byte 0 is pos 16, the G of pixel 5. Index −1 has the high bit set, so
    // pshufb writes zero there and the three channel results can simply be ORed.
    static const RgbShuffles s = [] {
        RgbShuffles t;
        for (int blk = 0; blk < 3; ++blk) {
            for (int ch = 0; ch < 3; ++ch) {
                alignas(16) std::int8_t idx[16];
                for (int i = 0; i < 16; ++i) {
                    int pos = blk * 16 + i;
                    idx[i] = pos % 3 == ch ? static_cast<std::int8_t>(pos / 3) : static_cast<std::int8_t>(-1);
                }
                t.m[blk][ch] = _mm_load_si128(reinterpret_cast<const __m128i*>(idx));
            }
        }
        return t;
    }();
    return s;
}

// Writes 16 pixels: 48 bytes when bpp is 3, otherwise 64 bytes with alpha 255.
__attribute__((target("avx2"))) inline void store16(std::uint8_t* dst, std::size_t bpp, __m128i r, __m128i g, __m128i b,
                                                   const RgbShuffles& sh) {
    if (bpp == 3) {
        for (int blk = 0; blk < 3; ++blk) {
            __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, sh.m[blk][0]), _mm_shuffle_epi8(g, sh.m[blk][1])),
                                     _mm_shuffle_epi8(b, sh.m[blk][2]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * blk), o);
        }
        return;
    }
    // Byte-interleaving R with G and B with alpha, then 16-bit interleaving those pairs, yields R,
    // G, B, A per pixel in pixel order across the four stores.
    __m128i a = _mm_set1_epi8(-1);
    __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
    __m128i ba_lo = _mm_unpacklo_epi8(b, a), ba_hi = _mm_unpackhi_epi8(b, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_unpackhi_epi16(rg_hi, ba_hi));
}

// Whole groups of 16 pixels of one semi-planar row; returns how many pixels it converted.
__attribute__((target("avx2"))) std::size_t semi_planar_row_avx2(const std::uint8_t* y, const std::uint8_t* uv,
                                                                std::size_t width, int shift_x, std::uint8_t* dst,
                                                                std::size_t bpp, const DecodeCoef& c) {
    const RgbShuffles& sh = rgb_shuffles();
    // With horizontal subsampling, pixel x uses the pair at byte 2·(x>>1), which for even x is
    // byte x. So 16 chroma bytes at uv + x cover 16 pixels, and dup_u and dup_v repeat each U and
    // V for two pixels.
    const __m128i dup_u = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m128i dup_v = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    const __m128i even = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t x = 0;
    // Only complete groups of 16 are converted here; the caller converts the remaining width − x
    // pixels with the scalar code.
    for (; x + 16 <= width; x += 16) {
        __m128i yb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
        __m128i ub, vb;
        if (shift_x) {
            __m128i c8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
            ub = _mm_shuffle_epi8(c8, dup_u);
            vb = _mm_shuffle_epi8(c8, dup_v);
        } else {
            // Without subsampling, 16 pixels need 32 chroma bytes. even and odd split U from V in
            // each 16-byte load, and unpacklo_epi64 joins the two 8-byte results.
            __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * x));
            __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * x + 16));
            ub = _mm_unpacklo_epi64(_mm_shuffle_epi8(c0, even), _mm_shuffle_epi8(c1, even));
            vb = _mm_unpacklo_epi64(_mm_shuffle_epi8(c0, odd), _mm_shuffle_epi8(c1, odd));
        }
        __m128i r, g, b;
        decode16(yb, ub, vb, c, &r, &g, &b);
        store16(dst + x * bpp, bpp, r, g, b, sh);
    }
    return x;
}

// Whole groups of 16 pixels of one packed 4:2:2 row.
__attribute__((target("avx2"))) std::size_t packed422_row_avx2(const std::uint8_t* row, std::size_t width, bool vyuy,
                                                              std::uint8_t* dst, std::size_t bpp, const DecodeCoef& c) {
    const RgbShuffles& sh = rgb_shuffles();
    // Per 8-byte half of a 16-byte block (4 pixels): luma and duplicated chroma positions.
    const __m128i ys = vyuy ? _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1)
                            : _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    // Each mask takes eight output bytes from one 16-byte load. In YUYV order, Y is at even bytes,
    // U at offset 1 and V at offset 3 of each group. In VYUY order, V is at 0, Y at odd bytes and
    // U at 2. Chroma indices repeat so that both pixels of a group share the same value.
    const __m128i us = vyuy ? _mm_setr_epi8(2, 2, 6, 6, 10, 10, 14, 14, -1, -1, -1, -1, -1, -1, -1, -1)
                            : _mm_setr_epi8(1, 1, 5, 5, 9, 9, 13, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i vs = vyuy ? _mm_setr_epi8(0, 0, 4, 4, 8, 8, 12, 12, -1, -1, -1, -1, -1, -1, -1, -1)
                            : _mm_setr_epi8(3, 3, 7, 7, 11, 11, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        // 16 pixels span 32 source bytes, hence two loads; the unpacklo_epi64 calls join the eight
        // useful bytes taken from each.
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x));
        __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x + 16));
        __m128i yb = _mm_unpacklo_epi64(_mm_shuffle_epi8(a, ys), _mm_shuffle_epi8(b2, ys));
        __m128i ub = _mm_unpacklo_epi64(_mm_shuffle_epi8(a, us), _mm_shuffle_epi8(b2, us));
        __m128i vb = _mm_unpacklo_epi64(_mm_shuffle_epi8(a, vs), _mm_shuffle_epi8(b2, vs));
        __m128i r, g, b;
        decode16(yb, ub, vb, c, &r, &g, &b);
        store16(dst + x * bpp, bpp, r, g, b, sh);
    }
    return x;
}
#endif

// Semi-planar chroma of one row: interleaved U,V pairs, one pair per 1 << shift pixels.
VELMORA_CLONES
void expand_uv(const std::uint8_t* __restrict uv, std::size_t x0, std::size_t n, int shift, std::uint8_t* __restrict u,
               std::uint8_t* __restrict v) {
    // Any nonzero shift is treated as halving: p = x>>1, so pixel 5 reads U and V at bytes 4 and
    // 5. The outputs are indexed from x0, while uv is indexed from the start of the row.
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
    // Offsets inside each 4-byte group: YUYV is Y0 U Y1 V, and VYUY is V Y0 U Y1.
    const std::size_t yo = vyuy ? 1 : 0, uo = vyuy ? 2 : 1, vo = vyuy ? 0 : 3;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t x = x0 + i;
        // g is the byte where the group starts, and luma of pixel x sits at 2x + yo because each
        // pixel owns two bytes. Example: YUYV with x = 3 reads Y at 6, U at 5 and V at 7.
        std::size_t g = (x >> 1) * 4;
        y[i] = row[2 * x + yo];
        u[i] = row[g + uo];
        v[i] = row[g + vo];
    }
}

// Callers run check_size first, because height − 1 is unsigned and a height of 0 would wrap.
std::expected<void, ImageError> check_buffer(const char* what, std::size_t len, std::size_t stride,
                                             std::uint32_t height, std::size_t row_bytes) {
    if (stride < row_bytes) {
        return std::unexpected(ImageError::yuv(fmt::format("{} stride {} below row size {}", what, stride, row_bytes)));
    }
    // The last row needs only row_bytes, not a full stride: height 3, stride 64 and row 60 need
    // 2·64 + 60 = 188 bytes. Overflow in either step is reported as an error instead of wrapping.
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
    // yr, yg and yb are the luma weights. ur and ug weight R and G into U; vg and vb weight G and
    // B into V. h is the shared weight of B in U and of R in V, since both equal cs/2, rounded up.
    // o is the luma offset added after the shift.
    std::int64_t yr, yg, yb, ur, ug, vg, vb, h, o;
};

// limited applies 219/255 luma and 224/255 chroma scaling; full range uses cs = 2^20, so h = 2^19.
// For a grey pixel, ur + ug is about −cs/2, which cancels h, so U and V come out near 128.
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
    // Rounds by adding 2^19 before the 20-bit shift. The offset is added after rounding, so
    // limited-range black maps to exactly 16.
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(c.o + ((c.yr * r + c.yg * g + c.yb * b + (1 << 19)) >> 20), 0, 255));
}
// Chroma of a pixel pair from the channel sums.
inline std::uint8_t enc_u2(const EncodeCoef& c, std::int64_t r, std::int64_t g, std::int64_t b) {
    // The inputs are sums of two pixels, so shifting by 21 instead of 20 also averages them; 2^20
    // is the rounding half.
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(128 + ((c.ur * r + c.ug * g + c.h * b + (1 << 20)) >> 21), 0, 255));
}
inline std::uint8_t enc_v2(const EncodeCoef& c, std::int64_t r, std::int64_t g, std::int64_t b) {
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(128 + ((c.h * r + c.vg * g + c.vb * b + (1 << 20)) >> 21), 0, 255));
}

VELMORA_CLONES
void encode_pairs(const std::uint8_t* __restrict s, std::uint8_t* __restrict d, std::size_t pairs, std::size_t bpp,
                  const EncodeCoef& c) {
    // Each pair reads 2·bpp source bytes, using only the first three of each pixel, and writes Y0
    // U Y1 V. Both pixels share chroma computed from the summed channels.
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
                                                   std::size_t dst_bpp, bool full_range, std::uint8_t matrix,
                                                   bool check_only) {
    if (auto ok = check_size(width, height); !ok) return ok;
    // cw is the chroma row in bytes: one U,V pair per two pixels, rounded up, so width 5 needs 6
    // bytes, and unsubsampled rows need 2·width. ch likewise rounds odd heights up.
    std::size_t cw = shift_x ? ((width + 1) / 2) * 2 : std::size_t{width} * 2;
    std::uint32_t ch = shift_y ? (height + 1) / 2 : height;
    if (auto ok = check_buffer("luma", luma.len, luma.stride, height, width); !ok) return ok;
    if (auto ok = check_buffer("chroma", chroma.len, chroma.stride, ch, cw); !ok) return ok;
    if (auto ok = check_buffer("destination", dst.len, dst.stride, height, std::size_t{width} * dst_bpp); !ok) {
        return ok;
    }
    // check_only returns after validation, before any pixel is read or written.
    if (check_only) return {};
    DecodeCoef c = decode_coef(full_range, matrix);
    std::uint8_t u[kChunk], v[kChunk];
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* yrow = luma.data + row * luma.stride;
        // One chroma row is shared by 1 << shift_y luma rows through row >> shift_y.
        const std::uint8_t* crow = chroma.data + (row >> shift_y) * chroma.stride;
        std::uint8_t* drow = dst.data + row * dst.stride;
        std::size_t start = 0;
#if defined(__x86_64__)
        // The vector pass converts the largest multiple of 16 pixels and returns that count. The
        // scalar loop resumes from there, so the two paths must produce the same bytes.
        if (cpu_has_avx2()) start = semi_planar_row_avx2(yrow, crow, width, shift_x, drow, dst_bpp, c);
#endif
        // Chunks of at most kChunk keep the expanded chroma within the stack buffers.
        for (std::size_t x0 = start; x0 < width; x0 += kChunk) {
            std::size_t n = std::min<std::size_t>(kChunk, width - x0);
            expand_uv(crow, x0, n, shift_x, u, v);
            decode_chunk(yrow + x0, u, v, drow + x0 * dst_bpp, n, dst_bpp, c);
        }
    }
    return {};
}

std::expected<void, ImageError> packed422_to_rgb(const Plane& src, std::uint32_t width, std::uint32_t height,
                                                 bool vyuy, const Plane& dst, std::size_t dst_bpp, bool full_range,
                                                 std::uint8_t matrix, bool check_only) {
    if (auto ok = check_size(width, height); !ok) return ok;
    // Two bytes per pixel, since each 4-byte group carries two pixels.
    std::size_t row_bytes = std::size_t{width} * 2;
    if (auto ok = check_buffer("source", src.len, src.stride, height, row_bytes); !ok) return ok;
    if (auto ok = check_buffer("destination", dst.len, dst.stride, height, std::size_t{width} * dst_bpp); !ok) {
        return ok;
    }
    if (check_only) return {};
    DecodeCoef c = decode_coef(full_range, matrix);
    std::uint8_t y[kChunk], u[kChunk], v[kChunk];
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* srow = src.data + row * src.stride;
        std::uint8_t* drow = dst.data + row * dst.stride;
        std::size_t start = 0;
#if defined(__x86_64__)
        if (cpu_has_avx2()) start = packed422_row_avx2(srow, width, vyuy, drow, dst_bpp, c);
#endif
        for (std::size_t x0 = start; x0 < width; x0 += kChunk) {
            std::size_t n = std::min<std::size_t>(kChunk, width - x0);
            // The last pixel of an odd row has only half of its group inside the row: its
            // missing chroma byte reads as neutral.
            bool odd_tail = (width & 1) && x0 + n == width;
            // Example: width 5 in YUYV. The last pixel's group starts at byte 8 but the row ends
            // at byte 10, so Y and U come from bytes 8 and 9 and V is set to 128. In VYUY, V is at
            // 8, Y at 9 and U is 128. expand_422 only handles the n − 1 complete pixels.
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
    // Each row holds one U,V pair per two pixels, with odd widths rounded up. Width 5 gives 6
    // bytes, which leaves room for the pair written at x = 4.
    std::size_t chroma_row = ((std::size_t{width} + 1) / 2) * 2;
    if (auto ok = check_buffer("source", src.len, src.stride, height, std::size_t{width} * src_bpp); !ok) return ok;
    // Luma and chroma share one stride, and the chroma plane has full height.
    if (auto ok = check_buffer("luma", luma_len, stride, height, width); !ok) return ok;
    if (auto ok = check_buffer("chroma", chroma_len, stride, height, chroma_row); !ok) return ok;
    // encode_coef takes a limited-range flag, hence the negation.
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
            // The channel sums feed the pair-averaging chroma encoders. For an odd last pixel the
            // sum is twice that pixel, which gives the pixel its own chroma.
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
    // Tight means neither buffer has row padding, so both images are single contiguous runs of
    // pixels.
    bool tight = src.main.stride == w * bpp && dst.main.stride == w * 2;
    if (tight || w == 0) {
        // Flat walk: pairs run on across row ends.
        std::size_t pairs = std::min(src.main.len / (2 * bpp), dst.main.len / 4);
        // The pair count comes from the buffer lengths, not from width and height, so a pair can
        // straddle two rows when the width is odd.
        encode_pairs(src.main.data, dst.main.data, pairs, bpp, c);
        return;
    }
    // Strided rows: each row on its own; an odd last pixel pairs with itself.
    std::size_t rows = std::min<std::size_t>(src.height, dst.height);
    for (std::size_t row = 0; row < rows; ++row) {
        std::size_t so = row * src.main.stride, d0 = row * dst.main.stride;
        // Stops at the first row that would read or write past either buffer; rows after it are
        // left untouched.
        if (so + w * bpp > src.main.len || d0 + ((w + 1) / 2) * 4 > dst.main.len) break;
        const std::uint8_t* s = src.main.data + so;
        std::uint8_t* d = dst.main.data + d0;
        encode_pairs(s, d, w / 2, bpp, c);
        // For odd widths the final pixel is encoded as a pair with itself: its luma is written
        // twice and its chroma comes from its doubled channels.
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
    // R is the low byte of color, then G, then B; the top byte is ignored.
    std::int64_t r = color & 0xff, g = (color >> 8) & 0xff, b = (color >> 16) & 0xff;
    auto y = static_cast<std::uint32_t>(enc_y(c, r, g, b));
    // A single pixel uses a 20-bit shift with 2^19 rounding. This equals the pair form, which
    // shifts a doubled value by 21.
    auto u = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(128 + ((c.ur * r + c.ug * g + c.h * b + (1 << 19)) >> 20), 0, 255));
    auto v = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(128 + ((c.h * r + c.vg * g + c.vb * b + (1 << 19)) >> 20), 0, 255));
    // Packs Y, U, Y, V starting from the low byte, forming one YUYV pixel pair.
    return y | (u << 8) | (y << 16) | (v << 24);
}

}  // namespace velmora::image::detail
