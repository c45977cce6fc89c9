// Resampling, quarter-turn rotation, flip and the letterbox border fill.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "velmora/image/detail/cpu.hpp"

namespace velmora::image::detail {
namespace {

constexpr int kBits = 14;   // fixed-point bits of the horizontal weights (32-bit sums)
constexpr int kVBits = 15;  // bits of the vertical weights: unsigned, 16-bit sums (below)
constexpr int kMaxFixedPairs = 6;  // widest tap-pair count with its own unrolled horizontal kernel

// The vertical pass works in 16 bits: each tap adds ((pixel << 8) * w) >> 16, w in Q15, so the
// sum counts 1/128ths of a level and stays below 2^15 for weights that sum to one. Each product
// is truncated, half a unit low on average; the starting value makes up for that and rounds.
inline std::uint16_t vertical_start(int taps) { return static_cast<std::uint16_t>(64 + std::min(taps, 1024) / 2); }

}  // namespace

// Triangle-filter taps of each output sample along one axis. Sample centres are at
// (i + 0.5) * scale + in0; the kernel is widened by the scale when reducing. Taps whose weight is
// zero at either end are left out.
struct Resampler::AxisTaps {
    int in_size = 0;
    double in0 = 0, in1 = 0;
    int out_size = 0;
    std::vector<int> first;  // first input index per output
    std::vector<int> count;  // taps per output
    int ksize = 0;           // stride of the weight tables, at least max(count) rounded up to even
    std::vector<std::int16_t> weights;    // horizontal, Q14, `ksize` per output, zero after `count`
    std::vector<std::uint16_t> vweights;  // vertical, Q15, `ksize` per output
    int pair_count = 0;                   // (max(count) + 1) / 2
    std::vector<std::uint32_t> pairs;     // horizontal weights 2q and 2q + 1 packed, `pair_count` per output

    // Tables of the 64-byte-window horizontal kernel for pixels of `bpp` bytes. Each group of
    // `group` outputs reads one window of input from pixel `base[g]` on; per tap pair q, byte
    // 4l and 4l + 2 of `index` name the window bytes of output lane l's two taps (lane l is
    // output pixel l / bpp of the group, channel l % bpp) and `gweights` holds their packed weights.
    // `group` is 0 when some group's taps do not fit a window.
    std::size_t bpp = 0;
    int group = 0;
    std::vector<int> base;
    std::vector<std::uint8_t> index;      // 64 bytes per pair, `pair_count` pairs per group
    std::vector<std::uint32_t> gweights;  // 16 lanes per pair, `pair_count` pairs per group
};

namespace {

using AxisTaps = Resampler::AxisTaps;

AxisTaps axis_taps(int in_size, double in0, double in1, int out_size) {
    AxisTaps a;
    a.in_size = in_size;
    a.in0 = in0;
    a.in1 = in1;
    a.out_size = out_size;
    double scale = (in1 - in0) / out_size;
    double filterscale = std::max(scale, 1.0);
    double support = filterscale;
    a.ksize = static_cast<int>(std::ceil(support)) * 2 + 2;
    a.first.resize(out_size);
    a.count.resize(out_size);
    a.weights.assign(static_cast<std::size_t>(out_size) * a.ksize, 0);
    a.vweights.assign(static_cast<std::size_t>(out_size) * a.ksize, 0);
    std::vector<double> k(a.ksize, 0.0);
    int widest = 0;
    for (int xx = 0; xx < out_size; ++xx) {
        double center = in0 + (xx + 0.5) * scale;
        double ss = 1.0 / filterscale;
        int xmin = static_cast<int>(center - support + 0.5);
        if (xmin < 0) xmin = 0;
        int xmax = static_cast<int>(center + support + 0.5);
        if (xmax > in_size) xmax = in_size;
        xmax -= xmin;
        if (xmax > a.ksize - 1) xmax = a.ksize - 1;
        if (xmax < 0) xmax = 0;
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            double t = std::fabs((x + xmin - center + 0.5) * ss);
            double w = t < 1.0 ? 1.0 - t : 0.0;
            k[x] = w;
            ww += w;
        }
        int lo = 0, hi = xmax;
        while (lo < hi && k[lo] == 0.0) ++lo;
        while (hi > lo && k[hi - 1] == 0.0) --hi;
        std::int16_t* out = &a.weights[static_cast<std::size_t>(xx) * a.ksize];
        std::uint16_t* vout = &a.vweights[static_cast<std::size_t>(xx) * a.ksize];
        for (int x = lo; x < hi; ++x) {
            double w = ww != 0.0 ? k[x] / ww : 0.0;
            out[x - lo] = static_cast<std::int16_t>(0.5 + w * (1 << kBits));
            vout[x - lo] = static_cast<std::uint16_t>(0.5 + w * (1 << kVBits));
        }
        a.first[xx] = xmin + (hi > lo ? lo : 0);
        a.count[xx] = hi - lo;
        widest = std::max(widest, hi - lo);
    }
    a.pair_count = (widest + 1) / 2;
    a.pairs.assign(static_cast<std::size_t>(out_size) * a.pair_count, 0);
    for (int xx = 0; xx < out_size; ++xx) {
        const std::int16_t* w = &a.weights[static_cast<std::size_t>(xx) * a.ksize];
        for (int q = 0; q < a.pair_count; ++q) {
            a.pairs[static_cast<std::size_t>(xx) * a.pair_count + q] =
                static_cast<std::uint16_t>(w[2 * q]) |
                (static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[2 * q + 1])) << 16);
        }
    }
    return a;
}

constexpr int kWindow = 64;       // bytes of input one wide gather reads
constexpr int kMaxGatherPairs = 8;  // widest tap-pair count the wide kernel is built for

// The wide kernel's tables for `bpp`-byte pixels: the largest group of outputs (at most 16 lanes)
// whose every window holds all of its taps.
void gather_tables(AxisTaps& a, std::size_t bpp) {
    a.bpp = bpp;
    a.group = 0;
    if (a.pair_count == 0 || a.pair_count > kMaxGatherPairs || a.out_size == 0) return;
    const int b = static_cast<int>(bpp);
    auto fits = [&](int g) {
        for (int x0 = 0; x0 < a.out_size; x0 += g) {
            const int x1 = std::min(a.out_size, x0 + g);
            int lo = a.first[x0], hi = lo;
            for (int x = x0; x < x1; ++x) {
                lo = std::min(lo, a.first[x]);
                hi = std::max(hi, a.first[x] + std::max(a.count[x], 1));
            }
            if ((hi - lo) * b > kWindow) return false;
        }
        return true;
    };
    int g = 16 / b;
    while (g > 0 && !fits(g)) --g;
    if (g == 0) return;
    a.group = g;
    const int groups = (a.out_size + g - 1) / g;
    const std::size_t q_count = static_cast<std::size_t>(a.pair_count);
    a.base.assign(static_cast<std::size_t>(groups), 0);
    a.index.assign(static_cast<std::size_t>(groups) * q_count * kWindow, 0);
    a.gweights.assign(static_cast<std::size_t>(groups) * q_count * 16, 0);
    for (int gi = 0; gi < groups; ++gi) {
        const int x0 = gi * g, x1 = std::min(a.out_size, x0 + g);
        int lo = a.first[x0];
        for (int x = x0; x < x1; ++x) lo = std::min(lo, a.first[x]);
        a.base[static_cast<std::size_t>(gi)] = lo;
        for (std::size_t q = 0; q < q_count; ++q) {
            const std::size_t slot = static_cast<std::size_t>(gi) * q_count + q;
            std::uint8_t* idx = &a.index[slot * kWindow];
            std::uint32_t* w = &a.gweights[slot * 16];
            for (int x = x0; x < x1; ++x) {
                const int tap = 2 * static_cast<int>(q);
                for (int c = 0; c < b; ++c) {
                    const int lane = (x - x0) * b + c;
                    // A tap past the sample's own count has zero weight: any window byte will do.
                    if (tap < a.count[x]) idx[4 * lane] = static_cast<std::uint8_t>((a.first[x] + tap - lo) * b + c);
                    if (tap + 1 < a.count[x]) {
                        idx[4 * lane + 2] = static_cast<std::uint8_t>((a.first[x] + tap + 1 - lo) * b + c);
                    }
                    w[lane] = a.pairs[static_cast<std::size_t>(x) * q_count + q];
                }
            }
        }
    }
}

// One output row of the vertical pass over `bytes` bytes of each input row.
VELMORA_CLONES
void vertical_row(const std::uint8_t* base, std::size_t stride, const std::uint16_t* w, int n, std::size_t bytes,
                  std::uint16_t* __restrict acc, std::uint8_t* __restrict out) {
    const std::uint16_t start = vertical_start(n);
    for (std::size_t j = 0; j < bytes; ++j) acc[j] = start;
    for (int k = 0; k < n; ++k) {
        const std::uint8_t* __restrict row = base + static_cast<std::size_t>(k) * stride;
        const std::uint32_t wk = w[k];
        for (std::size_t j = 0; j < bytes; ++j) {
            acc[j] = static_cast<std::uint16_t>(acc[j] + (((static_cast<std::uint32_t>(row[j]) << 8) * wk) >> 16));
        }
    }
    for (std::size_t j = 0; j < bytes; ++j) out[j] = static_cast<std::uint8_t>(std::min(acc[j] >> 7, 255));
}

#if defined(__x86_64__)
// The same sums, 64 or 32 bytes of a row at a time, without byte shuffles: in each 16-bit lane a
// shift puts the even byte in the high half and a mask keeps the odd one there (pixel << 8 both
// times); an unsigned high multiply applies the weight. The even and odd results recombine by
// a shift and an or, as the scalar code's min(acc >> 7, 255) per byte.
__attribute__((target("avx2"))) void vertical_row_avx2(const std::uint8_t* base, std::size_t stride,
                                                      const std::uint16_t* w, int n, std::size_t bytes,
                                                      std::uint8_t* out) {
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i top = _mm256_set1_epi16(255);
    const __m256i start = _mm256_set1_epi16(static_cast<short>(vertical_start(n)));
    // The weights broadcast once per row rather than once per 64 bytes, for the usual few taps.
    constexpr int kHeld = 16;
    __m256i held[kHeld];
    const bool hold = n <= kHeld;
    for (int k = 0; k < std::min(n, kHeld); ++k) held[k] = _mm256_set1_epi16(static_cast<short>(w[k]));
#define VELMORA_FINISH(even, odd)                                              \
    _mm256_or_si256(_mm256_min_epu16(_mm256_srli_epi16(even, 7), top), \
                    _mm256_slli_epi16(_mm256_min_epu16(_mm256_srli_epi16(odd, 7), top), 8))
    std::size_t j = 0;
    for (; j + 64 <= bytes; j += 64) {
        __m256i e0 = start, o0 = start, e1 = start, o1 = start;
        const std::uint8_t* r = base + j;
        for (int k = 0; k < n; ++k, r += stride) {
            const __m256i wk = hold ? held[k] : _mm256_set1_epi16(static_cast<short>(w[k]));
            const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
            const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 32));
            e0 = _mm256_add_epi16(e0, _mm256_mulhi_epu16(_mm256_slli_epi16(v0, 8), wk));
            o0 = _mm256_add_epi16(o0, _mm256_mulhi_epu16(_mm256_and_si256(v0, high), wk));
            e1 = _mm256_add_epi16(e1, _mm256_mulhi_epu16(_mm256_slli_epi16(v1, 8), wk));
            o1 = _mm256_add_epi16(o1, _mm256_mulhi_epu16(_mm256_and_si256(v1, high), wk));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), VELMORA_FINISH(e0, o0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j + 32), VELMORA_FINISH(e1, o1));
    }
    for (; j + 32 <= bytes; j += 32) {
        __m256i e = start, o = start;
        const std::uint8_t* r = base + j;
        for (int k = 0; k < n; ++k, r += stride) {
            const __m256i wk = hold ? held[k] : _mm256_set1_epi16(static_cast<short>(w[k]));
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
            e = _mm256_add_epi16(e, _mm256_mulhi_epu16(_mm256_slli_epi16(v, 8), wk));
            o = _mm256_add_epi16(o, _mm256_mulhi_epu16(_mm256_and_si256(v, high), wk));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), VELMORA_FINISH(e, o));
    }
    for (; j < bytes; ++j) {
        std::uint32_t acc = vertical_start(n);
        for (int k = 0; k < n; ++k) {
            acc = (acc + (((static_cast<std::uint32_t>(base[k * stride + j]) << 8) * w[k]) >> 16)) & 0xFFFFu;
        }
        out[j] = static_cast<std::uint8_t>(std::min(acc >> 7, 255u));
    }
#undef VELMORA_FINISH
}

// The same again, 128 or 64 bytes at a time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512bw"))) void vertical_row_avx512(const std::uint8_t* base, std::size_t stride,
                                                                   const std::uint16_t* w, int n, std::size_t bytes,
                                                                   std::uint8_t* out) {
    const __m512i high = _mm512_set1_epi16(static_cast<short>(0xFF00));
    const __m512i top = _mm512_set1_epi16(255);
    const __m512i start = _mm512_set1_epi16(static_cast<short>(vertical_start(n)));
    // The weights broadcast once per row rather than once per 128 bytes, for the usual few taps.
    constexpr int kHeld = 16;
    __m512i held[kHeld];
    const bool hold = n <= kHeld;
    for (int k = 0; k < std::min(n, kHeld); ++k) held[k] = _mm512_set1_epi16(static_cast<short>(w[k]));
#define VELMORA_FINISH(even, odd)                                              \
    _mm512_or_si512(_mm512_min_epu16(_mm512_srli_epi16(even, 7), top), \
                    _mm512_slli_epi16(_mm512_min_epu16(_mm512_srli_epi16(odd, 7), top), 8))
    std::size_t j = 0;
    for (; j + 128 <= bytes; j += 128) {
        __m512i e0 = start, o0 = start, e1 = start, o1 = start;
        const std::uint8_t* r = base + j;
        for (int k = 0; k < n; ++k, r += stride) {
            const __m512i wk = hold ? held[k] : _mm512_set1_epi16(static_cast<short>(w[k]));
            const __m512i v0 = _mm512_loadu_si512(r);
            const __m512i v1 = _mm512_loadu_si512(r + 64);
            e0 = _mm512_add_epi16(e0, _mm512_mulhi_epu16(_mm512_slli_epi16(v0, 8), wk));
            o0 = _mm512_add_epi16(o0, _mm512_mulhi_epu16(_mm512_and_si512(v0, high), wk));
            e1 = _mm512_add_epi16(e1, _mm512_mulhi_epu16(_mm512_slli_epi16(v1, 8), wk));
            o1 = _mm512_add_epi16(o1, _mm512_mulhi_epu16(_mm512_and_si512(v1, high), wk));
        }
        _mm512_storeu_si512(out + j, VELMORA_FINISH(e0, o0));
        _mm512_storeu_si512(out + j + 64, VELMORA_FINISH(e1, o1));
    }
    for (; j + 64 <= bytes; j += 64) {
        __m512i e = start, o = start;
        const std::uint8_t* r = base + j;
        for (int k = 0; k < n; ++k, r += stride) {
            const __m512i wk = hold ? held[k] : _mm512_set1_epi16(static_cast<short>(w[k]));
            const __m512i v = _mm512_loadu_si512(r);
            e = _mm512_add_epi16(e, _mm512_mulhi_epu16(_mm512_slli_epi16(v, 8), wk));
            o = _mm512_add_epi16(o, _mm512_mulhi_epu16(_mm512_and_si512(v, high), wk));
        }
        _mm512_storeu_si512(out + j, VELMORA_FINISH(e, o));
    }
#undef VELMORA_FINISH
    // The last bytes through the 256-bit kernel.
    if (j < bytes) vertical_row_avx2(base + j, stride, w, n, bytes - j, out + j);
}
#pragma GCC diagnostic pop

// Taps in pairs: two pixels' channels become (c0, c1) 16-bit pairs that one multiply-add weighs.
// `safe` is how many bytes from `in` may be read; pixels whose loads would pass it use scalar code.
template <int Bpp>
__attribute__((target("avx2"))) void horizontal_row_avx2(const std::uint8_t* in, std::size_t safe,
                                                        const AxisTaps& a, int x_offset, int out_w,
                                                        std::uint8_t* out, int from = 0) {
    static_assert(Bpp == 3 || Bpp == 4);
    const __m128i shuf = Bpp == 3 ? _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1)
                                  : _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m128i rnd = _mm_set1_epi32(1 << (kBits - 1));
    for (int xx = from; xx < out_w; ++xx) {
        std::size_t start = static_cast<std::size_t>(a.first[xx] - x_offset) * Bpp;
        const std::uint8_t* p = in + start;
        const std::int16_t* w = &a.weights[static_cast<std::size_t>(xx) * a.ksize];
        const std::uint32_t* wp = &a.pairs[static_cast<std::size_t>(xx) * a.pair_count];
        int n = a.count[xx];
        int pairs = (n + 1) / 2;
        std::uint8_t* o = out + static_cast<std::size_t>(xx) * Bpp;
        if (pairs == 0 || start + static_cast<std::size_t>(2 * pairs - 2) * Bpp + 8 > safe) {
            std::int32_t s[Bpp];
            for (int c = 0; c < Bpp; ++c) s[c] = 1 << (kBits - 1);
            for (int k = 0; k < n; ++k) {
                for (int c = 0; c < Bpp; ++c) s[c] += w[k] * p[k * Bpp + c];
            }
            for (int c = 0; c < Bpp; ++c) o[c] = static_cast<std::uint8_t>(std::clamp(s[c] >> kBits, 0, 255));
            continue;
        }
        __m128i acc = rnd;
        for (int q = 0; q < pairs; ++q) {
            __m128i v = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * q * Bpp)), shuf);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_set1_epi32(static_cast<int>(wp[q]))));
        }
        acc = _mm_srai_epi32(acc, kBits);
        __m128i b = _mm_packus_epi16(_mm_packs_epi32(acc, acc), acc);
        std::uint32_t px = static_cast<std::uint32_t>(_mm_cvtsi128_si32(b));
        if (Bpp == 4 || xx + 1 < out_w) {
            // For RGB the fourth byte lands on the next pixel, which is written after this one.
            std::memcpy(o, &px, 4);
        } else {
            std::memcpy(o, &px, 3);
        }
    }
}

// Two rows at once: the rows share every weight, so each 256-bit multiply-add serves both.
template <int Bpp>
__attribute__((target("avx2"))) void horizontal_2rows_avx2(const std::uint8_t* in0, const std::uint8_t* in1,
                                                          std::size_t safe, const AxisTaps& a, int x_offset,
                                                          int out_w, std::uint8_t* out0, std::uint8_t* out1,
                                                          int from = 0) {
    static_assert(Bpp == 3 || Bpp == 4);
    const __m128i s128 = Bpp == 3 ? _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1)
                                  : _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m256i shuf = _mm256_broadcastsi128_si256(s128);
    const __m256i rnd = _mm256_set1_epi32(1 << (kBits - 1));
    int xx = from;
    for (; xx < out_w; ++xx) {
        std::size_t start = static_cast<std::size_t>(a.first[xx] - x_offset) * Bpp;
        int n = a.count[xx];
        int pairs = (n + 1) / 2;
        if (pairs == 0 || start + static_cast<std::size_t>(2 * pairs - 2) * Bpp + 8 > safe) break;
        const std::uint32_t* wp = &a.pairs[static_cast<std::size_t>(xx) * a.pair_count];
        const std::uint8_t* p0 = in0 + start;
        const std::uint8_t* p1 = in1 + start;
        __m256i acc = rnd;
        for (int q = 0; q < pairs; ++q) {
            __m256i v = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + 2 * q * Bpp))),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + 2 * q * Bpp)), 1);
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, shuf),
                                                          _mm256_set1_epi32(static_cast<int>(wp[q]))));
        }
        acc = _mm256_srai_epi32(acc, kBits);
        __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(acc, acc), acc);
        auto px0 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(b)));
        auto px1 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(b, 1)));
        std::size_t n_store = (Bpp == 4 || xx + 1 < out_w) ? 4 : 3;
        std::memcpy(out0 + static_cast<std::size_t>(xx) * Bpp, &px0, n_store);
        std::memcpy(out1 + static_cast<std::size_t>(xx) * Bpp, &px1, n_store);
    }
    if (xx < out_w) {
        // The pixels whose loads would pass the readable end take the one-row path.
        horizontal_row_avx2<Bpp>(in0, safe, a, x_offset, out_w, out0, xx);
        horizontal_row_avx2<Bpp>(in1, safe, a, x_offset, out_w, out1, xx);
    }
}

// Four rows at a fixed number of tap pairs (zero weights past a sample's own taps): one 16-byte
// load per row holds two pairs, one weight broadcast serves two 256-bit multiply-adds, and the
// loop over the pairs unrolls. `safe` is the readable byte count from the last row's pointer (the
// others have more). Pixels whose loads would pass it, and an RGB row's last pixel (its 4-byte
// store would pass the row), go to the two-row path.
template <int Bpp, int Pairs>
__attribute__((target("avx2"))) void horizontal_4rows_avx2(const std::uint8_t* const* in, std::size_t safe,
                                                          const AxisTaps& a, int x_offset, int out_w,
                                                          std::uint8_t* const* out) {
    static_assert(Bpp == 3 || Bpp == 4);
    constexpr int kGroups = (Pairs + 1) / 2;
    constexpr std::size_t kGroupBytes = 4 * Bpp;  // two pairs of pixels
    const __m256i first_pair = _mm256_broadcastsi128_si256(
        Bpp == 3 ? _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1)
                 : _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1));
    const __m256i second_pair = _mm256_broadcastsi128_si256(
        Bpp == 3 ? _mm_setr_epi8(6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1)
                 : _mm_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1));
    const __m256i rnd = _mm256_set1_epi32(1 << (kBits - 1));
    const int last = Bpp == 3 ? out_w - 1 : out_w;
    int xx = 0;
#pragma GCC unroll 2
    for (; xx < last; ++xx) {
        const std::size_t start = static_cast<std::size_t>(a.first[xx] - x_offset) * Bpp;
        if (start + (kGroups - 1) * kGroupBytes + 16 > safe) break;
        const std::uint32_t* wp = &a.pairs[static_cast<std::size_t>(xx) * Pairs];
        __m256i a01 = rnd, a23 = rnd;
        for (int g = 0; g < kGroups; ++g) {
            const std::size_t o = start + static_cast<std::size_t>(g) * kGroupBytes;
            const __m256i v01 = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[0] + o))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[1] + o)), 1);
            const __m256i v23 = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in[2] + o))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[3] + o)), 1);
            const __m256i w0 = _mm256_set1_epi32(static_cast<int>(wp[2 * g]));
            a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(_mm256_shuffle_epi8(v01, first_pair), w0));
            a23 = _mm256_add_epi32(a23, _mm256_madd_epi16(_mm256_shuffle_epi8(v23, first_pair), w0));
            if (2 * g + 1 < Pairs) {
                const __m256i w1 = _mm256_set1_epi32(static_cast<int>(wp[2 * g + 1]));
                a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(_mm256_shuffle_epi8(v01, second_pair), w1));
                a23 = _mm256_add_epi32(a23, _mm256_madd_epi16(_mm256_shuffle_epi8(v23, second_pair), w1));
            }
        }
        // 16-bit packing puts rows 0 and 2 in the low lane, rows 1 and 3 in the high one. The four
        // pixels leave through a stack slot: plain 4-byte copies keep the shuffle port free.
        const __m256i p = _mm256_packs_epi32(_mm256_srai_epi32(a01, kBits), _mm256_srai_epi32(a23, kBits));
        alignas(32) std::uint8_t px[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(px), _mm256_packus_epi16(p, p));
        const std::size_t d = static_cast<std::size_t>(xx) * Bpp;
        std::memcpy(out[0] + d, px, 4);
        std::memcpy(out[1] + d, px + 16, 4);
        std::memcpy(out[2] + d, px + 4, 4);
        std::memcpy(out[3] + d, px + 20, 4);
    }
    if (xx < out_w) {
        const std::size_t stride = static_cast<std::size_t>(in[1] - in[0]);
        horizontal_2rows_avx2<Bpp>(in[0], in[1], safe + 2 * stride, a, x_offset, out_w, out[0], out[1], xx);
        horizontal_2rows_avx2<Bpp>(in[2], in[3], safe, a, x_offset, out_w, out[2], out[3], xx);
    }
}

using FourRows = void (*)(const std::uint8_t* const*, std::size_t, const AxisTaps&, int, int, std::uint8_t* const*);

template <int Bpp, int... P>
FourRows four_rows_kernel(int pairs, std::integer_sequence<int, P...>) {
    FourRows k = nullptr;
    ((pairs == P + 1 ? (k = &horizontal_4rows_avx2<Bpp, P + 1>, 0) : 0), ...);
    return k;
}

/// The unrolled four-row kernel for this pixel size and pair count, or null.
FourRows four_rows_for(std::size_t bpp, int pairs) {
    using Seq = std::make_integer_sequence<int, kMaxFixedPairs>;
    if (bpp == 3) return four_rows_kernel<3>(pairs, Seq{});
    if (bpp == 4) return four_rows_kernel<4>(pairs, Seq{});
    return nullptr;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && vector_paths_enabled();
}

bool cpu_can_gather() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return has;
}
bool cpu_has_wide() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return has && vector_paths_enabled() && wide_vector_paths_enabled();
}
bool cpu_has_gather() { return cpu_can_gather() && vector_paths_enabled() && wide_vector_paths_enabled(); }

// The horizontal pass through the 64-byte windows: per group of outputs and tap pair, one byte
// permute gathers every lane's two taps (zero-extended to 16 bits) and one multiply-add weighs
// them; the sums are the scalar code's. `count` rows of `stride` bytes from `in`, `safe` bytes
// readable from the first; windows that would pass the end are loaded under a mask.
// GCC 12's 512-bit intrinsics start from a self-initialised "undefined" vector that its
// uninitialised-use analysis reports; the value is never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int Q>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) void horizontal_gather(
    const std::uint8_t* in, std::size_t stride, std::size_t safe, int count, const AxisTaps& a, int x_offset,
    int out_w, std::uint8_t* out, std::size_t out_stride) {
    const int b = static_cast<int>(a.bpp), g = a.group;
    const int groups = (out_w + g - 1) / g;
    const __m512i rnd = _mm512_set1_epi32(1 << (kBits - 1));
    const __m512i zero = _mm512_setzero_si512();
    constexpr __mmask64 kLow = 0x5555555555555555ull;  // the low byte of each 16-bit lane
    for (int gi = 0; gi < groups; ++gi) {
        const std::size_t slot = static_cast<std::size_t>(gi) * Q;
        __m512i idx[Q], w[Q];
        for (int q = 0; q < Q; ++q) {
            idx[q] = _mm512_loadu_si512(&a.index[(slot + q) * kWindow]);
            w[q] = _mm512_loadu_si512(&a.gweights[(slot + q) * 16]);
        }
        const std::size_t from = static_cast<std::size_t>(a.base[static_cast<std::size_t>(gi)] - x_offset) * b;
        const int x0 = gi * g;
        const int n = std::min(g, out_w - x0);
        const __mmask16 keep = static_cast<__mmask16>((1u << (n * b)) - 1);
        for (int r = 0; r < count; ++r) {
            const std::uint8_t* p = in + static_cast<std::size_t>(r) * stride + from;
            const std::size_t left = safe - static_cast<std::size_t>(r) * stride - from;
            const __m512i v = left >= kWindow ? _mm512_loadu_si512(p)
                                              : _mm512_maskz_loadu_epi8((1ull << left) - 1, p);
            __m512i acc = rnd;
            for (int q = 0; q < Q; ++q) {
                acc = _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maskz_permutexvar_epi8(kLow, idx[q], v), w[q]));
            }
            acc = _mm512_max_epi32(_mm512_srai_epi32(acc, kBits), zero);
            _mm_mask_storeu_epi8(out + static_cast<std::size_t>(r) * out_stride + static_cast<std::size_t>(x0) * b, keep,
                                 _mm512_cvtusepi32_epi8(acc));
        }
    }
}

#pragma GCC diagnostic pop

using Gather = void (*)(const std::uint8_t*, std::size_t, std::size_t, int, const AxisTaps&, int, int, std::uint8_t*,
                        std::size_t);

template <int... P>
Gather gather_kernel(int pairs, std::integer_sequence<int, P...>) {
    Gather k = nullptr;
    ((pairs == P + 1 ? (k = &horizontal_gather<P + 1>, 0) : 0), ...);
    return k;
}

/// The wide kernel for these tables, or null when the processor or the tables rule it out.
Gather gather_for(const AxisTaps& a) {
    if (!cpu_has_gather() || a.group == 0) return nullptr;
    return gather_kernel(a.pair_count, std::make_integer_sequence<int, kMaxGatherPairs>{});
}
#endif

template <int Bpp>
VELMORA_CLONES void horizontal_row(const std::uint8_t* __restrict in, const AxisTaps& a, int x_offset, int out_w,
                                   std::uint8_t* __restrict out) {
    for (int xx = 0; xx < out_w; ++xx) {
        const std::uint8_t* p = in + static_cast<std::size_t>(a.first[xx] - x_offset) * Bpp;
        const std::int16_t* w = &a.weights[static_cast<std::size_t>(xx) * a.ksize];
        int n = a.count[xx];
        std::int32_t s[Bpp];
        for (int c = 0; c < Bpp; ++c) s[c] = 1 << (kBits - 1);
        for (int k = 0; k < n; ++k) {
            for (int c = 0; c < Bpp; ++c) s[c] += w[k] * p[k * Bpp + c];
        }
        for (int c = 0; c < Bpp; ++c) out[xx * Bpp + c] = static_cast<std::uint8_t>(std::clamp(s[c] >> kBits, 0, 255));
    }
}

void horizontal_row_any(std::size_t bpp, const std::uint8_t* in, std::size_t safe, const AxisTaps& a,
                        int x_offset, int out_w, std::uint8_t* out) {
#if defined(__x86_64__)
    if (cpu_has_avx2() && bpp != 1) {
        if (bpp == 3) {
            horizontal_row_avx2<3>(in, safe, a, x_offset, out_w, out);
        } else {
            horizontal_row_avx2<4>(in, safe, a, x_offset, out_w, out);
        }
        return;
    }
#endif
    (void)safe;
    switch (bpp) {
        case 1: horizontal_row<1>(in, a, x_offset, out_w, out); break;
        case 3: horizontal_row<3>(in, a, x_offset, out_w, out); break;
        default: horizontal_row<4>(in, a, x_offset, out_w, out); break;
    }
}

// Output rows are handed out in whole groups of four, so that only the image's last group can be
// short: the four-row horizontal kernel then serves every other row.
int quads(int rows) { return (rows + 3) / 4; }
struct RowSpan {
    int lo, hi;
    int begin() const { return lo; }
    int end() const { return hi; }
};
RowSpan rows_of(const tbb::blocked_range<int>& q, int rows) { return {q.begin() * 4, std::min(rows, q.end() * 4)}; }

std::vector<std::uint16_t>& acc_buffer(std::size_t n) {
    thread_local std::vector<std::uint16_t> acc;
    if (acc.size() < n) acc.resize(n);
    return acc;
}

}  // namespace

std::shared_ptr<const Resampler::AxisTaps> Resampler::taps(std::shared_ptr<const AxisTaps>& cached, int in_size,
                                                           double in0, double in1, int out_size, std::size_t bpp) {
    if (!cached || cached->in_size != in_size || cached->in0 != in0 || cached->in1 != in1 ||
        cached->out_size != out_size || cached->bpp != bpp) {
        auto a = std::make_shared<AxisTaps>(axis_taps(in_size, in0, in1, out_size));
#if defined(__x86_64__)
        if (bpp != 0 && cpu_can_gather()) gather_tables(*a, bpp);
#endif
        a->bpp = bpp;
        cached = std::move(a);
    }
    return cached;
}

std::expected<void, ImageError> Resampler::resize(const std::uint8_t* src, std::size_t src_stride, std::uint32_t sw,
                                                   std::uint32_t sh, std::size_t bpp, const Box& box,
                                                   std::uint8_t* dst, std::size_t dst_stride, const Rect& target,
                                                   const RowSource* rows) {
    if (bpp != 1 && bpp != 3 && bpp != 4) return std::unexpected(ImageError::resize("unsupported pixel type"));
    if (target.width == 0 || target.height == 0 || sw == 0 || sh == 0) {
        return std::unexpected(ImageError::resize("zero-sized image"));
    }
    if (!(box.width > 0.0) || !(box.height > 0.0) || box.left < 0.0 || box.top < 0.0 ||
        box.left + box.width > sw + 1e-9 || box.top + box.height > sh + 1e-9) {
        return std::unexpected(ImageError::resize("source crop box outside the image"));
    }
    const int tw = static_cast<int>(target.width), th = static_cast<int>(target.height);
    const bool need_h = !(static_cast<std::uint32_t>(tw) == sw && box.left == 0.0 && box.width == sw);
    const bool need_v = !(static_cast<std::uint32_t>(th) == sh && box.top == 0.0 && box.height == sh);
    std::uint8_t* out0 = dst + target.top * dst_stride + target.left * bpp;

    // Input columns the horizontal pass reads.
    std::shared_ptr<const AxisTaps> htaps;
    int xlo = 0, xhi = static_cast<int>(sw);
    if (need_h) {
        htaps = taps(h_taps_, static_cast<int>(sw), box.left, box.left + box.width, tw, bpp);
        xlo = htaps->first.front();
        xhi = 0;
        for (int i = 0; i < tw; ++i) {
            xlo = std::min(xlo, htaps->first[i]);
            xhi = std::max(xhi, htaps->first[i] + htaps->count[i]);
        }
        if (xhi <= xlo) xhi = xlo + 1;
    }
    const AxisTaps* hw = htaps.get();
    const std::size_t span_bytes = static_cast<std::size_t>(xhi - xlo) * bpp;

#if defined(__x86_64__)
    const bool vector = cpu_has_avx2();
    const FourRows four = need_h && vector && bpp != 1 ? four_rows_for(bpp, htaps->pair_count) : nullptr;
    const Gather gather = need_h ? gather_for(*htaps) : nullptr;
    const bool wide = cpu_has_wide();
#endif
    // The horizontal pass over `count` (1 to 4) rows of `stride` bytes from `in`, `safe` bytes
    // readable from the first of them, into output rows from `yy` on.
    auto horizontal_rows = [&](const std::uint8_t* in, std::size_t stride, std::size_t safe, int count, int yy) {
        std::uint8_t* o = out0 + static_cast<std::size_t>(yy) * dst_stride;
        int k = 0;
#if defined(__x86_64__)
        if (gather) {
            gather(in, stride, safe, count, *hw, xlo, tw, o, dst_stride);
            return;
        }
        if (four && count == 4) {
            const std::uint8_t* rows_in[4] = {in, in + stride, in + 2 * stride, in + 3 * stride};
            std::uint8_t* rows_out[4] = {o, o + dst_stride, o + 2 * dst_stride, o + 3 * dst_stride};
            four(rows_in, safe - 3 * stride, *hw, xlo, tw, rows_out);
            return;
        }
        if (vector && bpp != 1) {
            for (; k + 1 < count; k += 2) {
                const std::uint8_t* r0 = in + static_cast<std::size_t>(k) * stride;
                std::uint8_t* o0 = o + static_cast<std::size_t>(k) * dst_stride;
                const std::size_t s1 = safe - static_cast<std::size_t>(k + 1) * stride;
                if (bpp == 3) {
                    horizontal_2rows_avx2<3>(r0, r0 + stride, s1, *hw, xlo, tw, o0, o0 + dst_stride);
                } else {
                    horizontal_2rows_avx2<4>(r0, r0 + stride, s1, *hw, xlo, tw, o0, o0 + dst_stride);
                }
            }
        }
#endif
        for (; k < count; ++k) {
            horizontal_row_any(bpp, in + static_cast<std::size_t>(k) * stride, safe - static_cast<std::size_t>(k) * stride,
                               *hw, xlo, tw, o + static_cast<std::size_t>(k) * dst_stride);
        }
    };

    if (!need_v) {
        // No vertical change: rows map one to one.
        if (rows) return std::unexpected(ImageError::internal("row source without a vertical resample"));
        if (!need_h) {
            // Neither axis changes: a row copy.
            for (int yy = 0; yy < th; ++yy) {
                std::memcpy(out0 + static_cast<std::size_t>(yy) * dst_stride,
                            src + static_cast<std::size_t>(yy) * src_stride, static_cast<std::size_t>(tw) * bpp);
            }
            return {};
        }
        const std::uint8_t* mid = src + static_cast<std::size_t>(xlo) * bpp;
        tbb::parallel_for(tbb::blocked_range<int>(0, quads(th), 4), [&](const tbb::blocked_range<int>& q) {
            const RowSpan r = rows_of(q, th);
            for (int yy = r.begin(); yy < r.end(); yy += 4) {
                // Readable bytes from this row: to the end of the source's last row.
                const std::size_t safe = (sh - 1 - static_cast<std::size_t>(yy)) * src_stride +
                                         static_cast<std::size_t>(sw - xlo) * bpp;
                horizontal_rows(mid + static_cast<std::size_t>(yy) * src_stride, src_stride, safe,
                                std::min(4, r.end() - yy), yy);
            }
        });
        return {};
    }

    // Vertical pass first, over the needed columns only. With a horizontal pass too, four rows at a
    // time go through a small band buffer that stays in cache between the two passes.
    const auto vtaps = taps(v_taps_, static_cast<int>(sh), box.top, box.top + box.height, th, 0);
    const AxisTaps& vw = *vtaps;
    std::mutex err_mu;
    std::optional<ImageError> first_error;
    const std::size_t src_row = static_cast<std::size_t>(sw) * bpp;
    // Larger blocks when rows are converted on demand: neighbouring blocks share input rows.
    const int grain = rows ? 8 : 4;
    tbb::parallel_for(tbb::blocked_range<int>(0, quads(th), grain), [&](const tbb::blocked_range<int>& q) {
        const RowSpan r = rows_of(q, th);
        auto& acc = acc_buffer(span_bytes);
        // With a row source, this block's input rows are produced into a block-local buffer.
        const std::uint8_t* in = src;
        std::size_t in_stride = src_stride;
        int row0 = 0;
        if (rows) {
            thread_local std::vector<std::uint8_t> block;
            int lo = vw.first[r.begin()], hi = 0;
            for (int yy = r.begin(); yy < r.end(); ++yy) {
                lo = std::min(lo, vw.first[yy]);
                hi = std::max(hi, vw.first[yy] + vw.count[yy]);
            }
            lo -= lo % static_cast<int>(rows->align());
            if (hi <= lo) return;
            block.resize(static_cast<std::size_t>(hi - lo) * src_row);
            auto ok =
                rows->rows(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi - lo), block.data(), src_row);
            if (!ok) {
                std::lock_guard lock(err_mu);
                if (!first_error) first_error = ok.error();
                return;
            }
            in = block.data();
            in_stride = src_row;
            row0 = lo;
        }
        auto vertical = [&](int yy, std::uint8_t* o) {
            const std::uint8_t* base = in + static_cast<std::size_t>(vw.first[yy] - row0) * in_stride +
                                       static_cast<std::size_t>(xlo) * bpp;
            const std::uint16_t* w = &vw.vweights[static_cast<std::size_t>(yy) * vw.ksize];
#if defined(__x86_64__)
            if (wide) {
                vertical_row_avx512(base, in_stride, w, vw.count[yy], span_bytes, o);
                return;
            }
            if (vector) {
                vertical_row_avx2(base, in_stride, w, vw.count[yy], span_bytes, o);
                return;
            }
#endif
            vertical_row(base, in_stride, w, vw.count[yy], span_bytes, acc.data(), o);
        };
        if (!need_h) {
            for (int yy = r.begin(); yy < r.end(); ++yy) vertical(yy, out0 + static_cast<std::size_t>(yy) * dst_stride);
            return;
        }
        // Slack after the last band row lets the paired loads of the horizontal pass run past it.
        thread_local std::vector<std::uint8_t> band;
        band.resize(4 * span_bytes + 64);
        for (int yy = r.begin(); yy < r.end(); yy += 4) {
            const int count = std::min(4, r.end() - yy);
            for (int k = 0; k < count; ++k) vertical(yy + k, band.data() + static_cast<std::size_t>(k) * span_bytes);
            horizontal_rows(band.data(), span_bytes, band.size(), count, yy);
        }
    });
    if (first_error) return std::unexpected(*first_error);
    return {};
}

std::expected<void, ImageError> rotate_flip_copy(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst,
                                                 std::size_t dst_stride, std::uint64_t dw, std::uint64_t dh,
                                                 std::size_t bpp, Rotation rotation, Flip flip) {
    bool quarter = rotation == Rotation::Clockwise90 || rotation == Rotation::CounterClockwise90;
    std::uint64_t iw = quarter ? dh : dw, ih = quarter ? dw : dh;
    std::size_t src_need = iw * ih * bpp;
    if (src.size() < src_need) {
        return std::unexpected(ImageError::internal(
            fmt::format("source view of {}x{}x{} needs {} bytes, buffer has {}", iw, ih, bpp, src_need, src.size())));
    }
    if (dh == 0 || dw == 0) return {};
    std::size_t dst_need = (dh - 1) * dst_stride + dw * bpp;
    if (dst_stride < dw * bpp || dst.size() < dst_need) {
        return std::unexpected(ImageError::internal(fmt::format(
            "destination view of {}x{}x{} needs {} bytes, buffer has {}", dw, dh, bpp, dst_need, dst.size())));
    }
    const std::uint8_t* s = src.data();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, dh, 16), [&](const tbb::blocked_range<std::uint64_t>& rr) {
        for (std::uint64_t r = rr.begin(); r < rr.end(); ++r) {
            std::uint8_t* d = dst.data() + r * dst_stride;
            for (std::uint64_t c = 0; c < dw; ++c) {
                std::uint64_t y = 0, x = 0;
                switch (rotation) {
                    case Rotation::None: y = r; x = c; break;
                    case Rotation::Clockwise90: y = ih - 1 - c; x = r; break;
                    case Rotation::Rotate180: y = ih - 1 - r; x = iw - 1 - c; break;
                    case Rotation::CounterClockwise90: y = c; x = iw - 1 - r; break;
                }
                if (flip == Flip::Vertical) y = ih - 1 - y;
                if (flip == Flip::Horizontal) x = iw - 1 - x;
                std::memcpy(d + c * bpp, s + (y * iw + x) * bpp, bpp);
            }
        }
    });
    return {};
}

std::expected<void, ImageError> resize_flip_rotate(ResizeState& state, const View& src, const View& dst, Fmt fmt,
                                                   Rotation rotation, Flip flip, const ResolvedCrop& crop) {
    std::size_t bpp = resize_bpp(fmt);
    if (bpp == 2) return std::unexpected(ImageError::not_implemented("Unsupported source image format"));
    std::uint64_t sw = src.width, sh = src.height, dw = dst.width, dh = dst.height;
    std::size_t ss = src.main.stride, ds = dst.main.stride;
    if (sh > 0 && (ss < sw * bpp || src.main.len < (sh - 1) * ss + sw * bpp)) {
        return std::unexpected(ImageError::resize_buffer(fmt::format(
            "source buffer of {} bytes is too small for {}x{}x{} at stride {}", src.main.len, sw, sh, bpp, ss)));
    }
    if (dh > 0 && (ds < dw * bpp || dst.main.len < (dh - 1) * ds + dw * bpp)) {
        return std::unexpected(ImageError::resize_buffer(fmt::format(
            "destination buffer of {} bytes is too small for {}x{}x{} at stride {}", dst.main.len, dw, dh, bpp, ds)));
    }
    Rect t = crop.dst_rect.value_or(Rect{0, 0, dw, dh});
    bool quarter = rotation == Rotation::Clockwise90 || rotation == Rotation::CounterClockwise90;
    std::uint64_t iw = quarter ? dh : dw, ih = quarter ? dw : dh;
    Rect p;
    switch (rotation) {
        case Rotation::None: p = {t.left, t.top, t.width, t.height}; break;
        case Rotation::Clockwise90: p = {t.top, dw - t.left - t.width, t.height, t.width}; break;
        case Rotation::Rotate180: p = {dw - t.left - t.width, dh - t.top - t.height, t.width, t.height}; break;
        case Rotation::CounterClockwise90: p = {dh - t.top - t.height, t.left, t.height, t.width}; break;
    }
    if (flip == Flip::Vertical) p.top = ih - p.top - p.height;
    if (flip == Flip::Horizontal) p.left = iw - p.left - p.width;

    Rect full_src{0, 0, sw, sh};
    bool whole_src = !crop.src_rect || *crop.src_rect == full_src;
    bool whole_dst = !crop.dst_rect || *crop.dst_rect == Rect{0, 0, dw, dh};
    if (sw == iw && sh == ih && whole_src && whole_dst) {
        // Pure rotation or flip: one copy through the rotated view, no resampling.
        std::span<const std::uint8_t> packed = src.main.bytes();
        if (ss != sw * bpp) {
            state.repack.assign(sh * sw * bpp, 0);
            for (std::uint64_t r = 0; r < sh; ++r) {
                std::memcpy(state.repack.data() + r * sw * bpp, src.main.data + r * ss, sw * bpp);
            }
            packed = state.repack;
        }
        return rotate_flip_copy(packed, dst.main.bytes(), ds, dw, dh, bpp, rotation, flip);
    }

    Resampler::Box box{0.0, 0.0, static_cast<double>(sw), static_cast<double>(sh)};
    if (crop.src_rect) {
        box = {static_cast<double>(crop.src_rect->left), static_cast<double>(crop.src_rect->top),
               static_cast<double>(crop.src_rect->width), static_cast<double>(crop.src_rect->height)};
    }
    auto check_box = [](const Rect& r, std::uint64_t w, std::uint64_t h) -> std::expected<void, ImageError> {
        if (r.left >= w || r.top >= h) {
            return std::unexpected(ImageError::internal("Position of the crop box is out of the image boundaries"));
        }
        if (r.left + r.width > w || r.top + r.height > h) {
            return std::unexpected(ImageError::internal("Size of the crop box is out of the image boundaries"));
        }
        return {};
    };
    auto sw32 = static_cast<std::uint32_t>(sw), sh32 = static_cast<std::uint32_t>(sh);
    if (rotation == Rotation::None && flip == Flip::None) {
        if (auto ok = check_box(p, dw, dh); !ok) return ok;
        return state.resampler.resize(src.main.data, ss, sw32, sh32, bpp, box, dst.main.data, ds, p, state.source_rows);
    }
    // Resample upright into a zeroed temporary, then rotate the whole of it into the destination.
    std::vector<std::uint8_t> temp(ih * iw * bpp, 0);
    if (auto ok = check_box(p, iw, ih); !ok) return ok;
    if (auto ok = state.resampler.resize(src.main.data, ss, sw32, sh32, bpp, box, temp.data(), iw * bpp, p); !ok) {
        return ok;
    }
    return rotate_flip_copy(temp, dst.main.bytes(), ds, dw, dh, bpp, rotation, flip);
}

namespace {

void paint(std::uint8_t* d, std::size_t elems, const std::uint8_t* value, std::size_t esize) {
    if (esize == 1) {
        std::memset(d, value[0], elems);
        return;
    }
    // Write a few elements, then double the painted run: the pattern's period is the element size.
    std::size_t total = elems * esize;
    std::size_t done = std::min(elems, std::size_t{16}) * esize;
    for (std::size_t i = 0; i < done; i += esize) std::memcpy(d + i, value, esize);
    while (done < total) {
        std::size_t n = std::min(done, total - done);
        std::memcpy(d + done, d, n);
        done += n;
    }
}

void paint_parallel(std::uint8_t* d, std::size_t elems, const std::uint8_t* value, std::size_t esize) {
    if (elems == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, elems, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        paint(d + r.begin() * esize, r.size(), value, esize);
    });
}

// Paints the complement of rect (x, y, w, h) on a grid of `row_elems` elements per row and
// `rows` rows at `stride` bytes per row. A tightly packed grid is painted as one run of
// elements to the end of the region; a padded one row by row, never touching the padding.
void fill_grid(std::uint8_t* base, std::size_t len, std::size_t stride, std::size_t esize, const std::uint8_t* value,
               std::size_t row_elems, std::size_t rows, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
    if (row_elems == 0) return;
    std::size_t total = len / esize;
    if (stride == row_elems * esize) {
        std::size_t before = std::min(total, x + row_elems * y);
        paint_parallel(base, before, value, esize);
        std::size_t after = std::min(total, x + row_elems * (y + h));
        paint_parallel(base + after * esize, total - after, value, esize);
        if (w < row_elems && h > 0) {
            std::size_t gap = row_elems - w;
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, h), [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t k = r.begin(); k < r.end(); ++k) {
                    std::size_t start = x + row_elems * (y + k) + w;
                    if (start >= total) break;
                    paint(base + start * esize, std::min(gap, total - start), value, esize);
                }
            });
        }
        return;
    }
    std::size_t usable = std::min(rows, len >= row_elems * esize ? (len - row_elems * esize) / stride + 1 : 0);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, usable), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t row = r.begin(); row < r.end(); ++row) {
            std::uint8_t* d = base + row * stride;
            if (row < y || row >= y + h) {
                paint(d, row_elems, value, esize);
            } else {
                paint(d, std::min(x, row_elems), value, esize);
                if (x + w < row_elems) paint(d + (x + w) * esize, row_elems - x - w, value, esize);
            }
        }
    });
}

}  // namespace

std::expected<void, ImageError> fill_outside_rect(const View& dst, std::uint32_t color, const Rect& rect) {
    const std::size_t W = dst.width, H = dst.height;
    const std::size_t x = rect.left, y = rect.top, w = rect.width, h = rect.height;
    std::uint8_t rgba[4] = {static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 8),
                            static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 24)};
    std::uint8_t* base = dst.main.data;
    std::size_t len = dst.main.len, stride = dst.main.stride;
    switch (dst.fmt) {
        case Fmt::Rgb: fill_grid(base, len, stride, 3, rgba, W, H, x, y, w, h); return {};
        case Fmt::Rgba:
        case Fmt::Bgra: fill_grid(base, len, stride, 4, rgba, W, H, x, y, w, h); return {};
        case Fmt::Grey: {
            std::uint8_t g = static_cast<std::uint8_t>(
                (313524u * rgba[0] + 615514u * rgba[1] + 119538u * rgba[2] + 524288u) >> 20);
            fill_grid(base, len, stride, 1, &g, W, H, x, y, w, h);
            return {};
        }
        case Fmt::Yuyv: {
            ColourInfo ci = colour_info(dst.colorimetry, dst.height);
            std::uint32_t v = solid_color_to_yuyv(color, !ci.full_range, ci.matrix);
            std::uint8_t bytes[4];
            std::memcpy(bytes, &v, 4);
            fill_grid(base, len, stride, 4, bytes, W / 2, H, x / 2, y, w - w / 2, h);
            return {};
        }
        case Fmt::Nv16: {
            ColourInfo ci = colour_info(dst.colorimetry, dst.height);
            std::uint32_t v = solid_color_to_yuyv(color, !ci.full_range, ci.matrix);
            std::uint8_t yv = static_cast<std::uint8_t>(v), uv[2] = {static_cast<std::uint8_t>(v >> 8),
                                                                     static_cast<std::uint8_t>(v >> 24)};
            std::size_t luma = 0;
            if (__builtin_mul_overflow(W, H, &luma)) {
                return std::unexpected(
                    ImageError::invalid_shape(fmt::format("semiplanar fill luma size overflow (w={}, h={})", W, H)));
            }
            std::size_t luma_bytes = stride * H;
            if (len < luma_bytes) {
                return std::unexpected(ImageError::invalid_shape(fmt::format(
                    "semiplanar fill dst {} bytes < luma plane {} (w={}, h={})", len, luma_bytes, W, H)));
            }
            fill_grid(base, luma_bytes, stride, 1, &yv, W, H, x, y, w, h);
            if (dst.chroma) {
                fill_grid(dst.chroma->data, dst.chroma->len, dst.chroma->stride, 2, uv, W / 2, H, x / 2, y, w / 2, h);
            } else {
                fill_grid(base + luma_bytes, len - luma_bytes, stride, 2, uv, W / 2, H, x / 2, y,
                          w / 2, h);
            }
            return {};
        }
        case Fmt::PlanarRgb:
        case Fmt::PlanarRgba: {
            std::size_t planes = dst.fmt == Fmt::PlanarRgb ? 3 : 4;
            std::size_t plane = stride * H;
            if (plane == 0) return {};
            planes = std::min(planes, (len + plane - 1) / plane);
            tbb::parallel_for(std::size_t{0}, planes, [&](std::size_t k) {
                std::size_t plen = std::min(plane, len - k * plane);
                fill_grid(base + k * plane, plen, stride, 1, &rgba[k], W, H, x, y, w, h);
            });
            return {};
        }
        default:
            return std::unexpected(
                ImageError::internal(fmt::format("Found unexpected destination {}", display_name(dst.fmt))));
    }
}

}  // namespace velmora::image::detail
