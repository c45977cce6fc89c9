#pragma once
// Four NEON vectors per AVX-512 register, for the kernels whose lanes never meet (dequantization,
// the fused score body) and the DFL kernel with one anchor per lane. Each operation is its `Sse`
// counterpart (lanes_sse.hpp) on sixteen lanes, with the same repairs where x86 differs from
// AArch64. Included only by the translation unit built for AVX-512 (with VBMI).

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

struct Avx512 {
    static constexpr int kLanes = 16;
    using F4 = __m512;
    using I4 = __m512i;
    using M4 = __mmask16;

    static F4 load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F4 a) { _mm512_storeu_ps(p, a); }
    static F4 dup(float x) { return _mm512_set1_ps(x); }
    static F4 add(F4 a, F4 b) { return _mm512_add_ps(a, b); }
    static F4 sub(F4 a, F4 b) { return _mm512_sub_ps(a, b); }
    static F4 mul(F4 a, F4 b) { return _mm512_mul_ps(a, b); }
    static F4 div(F4 a, F4 b) { return _mm512_div_ps(a, b); }
    static F4 fma(F4 acc, F4 a, F4 b) { return _mm512_fmadd_ps(a, b, acc); }
    /// x > m ? x : m (vmaxps): a NaN x leaves m as it is.
    static F4 max_num(F4 x, F4 m) { return _mm512_max_ps(x, m); }
    /// q / s where s > 0, else 0 (also for a NaN s).
    static F4 div_positive(F4 q, F4 s) {
        return _mm512_maskz_div_ps(_mm512_cmp_ps_mask(s, _mm512_setzero_ps(), _CMP_GT_OQ), q, s);
    }
    /// min(max(a, lo), hi) with the bound as first operand, so that a NaN comes back (as FMAX/FMIN).
    static F4 clamp(F4 a, float lo, float hi) {
        return _mm512_min_ps(_mm512_set1_ps(hi), _mm512_max_ps(_mm512_set1_ps(lo), a));
    }
    static F4 neg(F4 a) { return _mm512_xor_ps(a, _mm512_set1_ps(-0.0f)); }
    /// Nearest, ties to even; NaN gives 0 (FCVTNS). Callers clamp first.
    static I4 cvtn(F4 a) {
        return _mm512_maskz_mov_epi32(_mm512_cmp_ps_mask(a, a, _CMP_ORD_Q), _mm512_cvtps_epi32(a));
    }
    static F4 cvt(I4 k) { return _mm512_cvtepi32_ps(k); }
    static F4 pow2(I4 k) {
        return _mm512_castsi512_ps(_mm512_add_epi32(_mm512_slli_epi32(k, 23), _mm512_set1_epi32(0x3F800000)));
    }
    static M4 ge_zero(F4 a) { return _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_GE_OQ); }
    static F4 select(M4 m, F4 a, F4 b) { return _mm512_mask_blend_ps(m, b, a); }

    /// Sixteen values widened exactly to f32.
    static F4 widen1(const std::int8_t* q) {
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    }
    static F4 widen1(const std::uint8_t* q) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    }
    static F4 widen1(const std::int16_t* q) {
        return _mm512_cvtepi32_ps(
            _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))));
    }
    static F4 widen1(const std::uint16_t* q) {
        return _mm512_cvtepi32_ps(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))));
    }
    /// The first `count` (below 16) values widened; the other lanes are 0 and no byte past them is read.
    static F4 widen_part(const std::int8_t* q, unsigned count) {
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask(count), q)));
    }
    static F4 widen_part(const std::uint8_t* q, unsigned count) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask(count), q)));
    }
    static F4 widen_part(const std::int16_t* q, unsigned count) {
        return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_maskz_loadu_epi16(mask(count), q)));
    }
    static F4 widen_part(const std::uint16_t* q, unsigned count) {
        return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(mask(count), q)));
    }
    static void store_part(float* p, F4 a, unsigned count) { _mm512_mask_storeu_ps(p, mask(count), a); }
    static __mmask16 mask(unsigned count) { return static_cast<__mmask16>((1u << count) - 1u); }

    /// out[j] lane a = p[a * stride + j] for j < 8: sixteen rows of eight values into one vector per
    /// column. Block b of gathered register i holds four columns of row 4b + i; a 4 x 4 transpose
    /// inside the 128-bit blocks finishes it.
    static void transpose8(const float* p, std::size_t stride, F4* out) {
        F4 r[8];
        for (int i = 0; i < 4; ++i) {
            for (int half = 0; half < 2; ++half) {
                const float* row = p + i * stride + 4 * half;
                F4 v = _mm512_castps128_ps512(_mm_loadu_ps(row));
                v = _mm512_insertf32x4(v, _mm_loadu_ps(row + 4 * stride), 1);
                v = _mm512_insertf32x4(v, _mm_loadu_ps(row + 8 * stride), 2);
                v = _mm512_insertf32x4(v, _mm_loadu_ps(row + 12 * stride), 3);
                r[i + 4 * half] = v;
            }
        }
        for (int h = 0; h < 8; h += 4) {
            const F4 t0 = _mm512_unpacklo_ps(r[h], r[h + 1]), t1 = _mm512_unpackhi_ps(r[h], r[h + 1]);
            const F4 t2 = _mm512_unpacklo_ps(r[h + 2], r[h + 3]), t3 = _mm512_unpackhi_ps(r[h + 2], r[h + 3]);
            out[h] = _mm512_shuffle_ps(t0, t2, 0x44);
            out[h + 1] = _mm512_shuffle_ps(t0, t2, 0xEE);
            out[h + 2] = _mm512_shuffle_ps(t1, t3, 0x44);
            out[h + 3] = _mm512_shuffle_ps(t1, t3, 0xEE);
        }
    }
    /// out[i] = table[index[i]] for i < n, 64 at a time with byte permutes (VBMI): each of the four
    /// byte planes of the table is 256 bytes in four registers, two 128-entry permutes and a blend
    /// on the index's top bit pick the bytes, and unpacks put the four planes back together.
    static void lookup256(const std::uint8_t* index, std::size_t n, const float* table, float* out) {
        alignas(64) std::uint8_t planes[4][256];
        for (int k = 0; k < 16; ++k) {
            const __m512i v = _mm512_loadu_si512(table + 16 * k);
            for (int p = 0; p < 4; ++p) {
                _mm_store_si128(reinterpret_cast<__m128i*>(planes[p] + 16 * k),
                                _mm512_cvtepi32_epi8(_mm512_srli_epi32(v, static_cast<unsigned>(8 * p))));
            }
        }
        __m512i part[4][4];
        for (int p = 0; p < 4; ++p) {
            for (int k = 0; k < 4; ++k) part[p][k] = _mm512_load_si512(planes[p] + 64 * k);
        }
        std::size_t i = 0;
        for (; i + 64 <= n; i += 64) {
            const __m512i idx = _mm512_loadu_si512(index + i);
            const __mmask64 top = _mm512_movepi8_mask(idx);
            __m512i b[4];
            for (int p = 0; p < 4; ++p) {
                const __m512i lo = _mm512_permutex2var_epi8(part[p][0], idx, part[p][1]);
                const __m512i hi = _mm512_permutex2var_epi8(part[p][2], idx, part[p][3]);
                b[p] = _mm512_mask_blend_epi8(top, lo, hi);
            }
            const __m512i w01l = _mm512_unpacklo_epi8(b[0], b[1]), w01h = _mm512_unpackhi_epi8(b[0], b[1]);
            const __m512i w23l = _mm512_unpacklo_epi8(b[2], b[3]), w23h = _mm512_unpackhi_epi8(b[2], b[3]);
            // Block k of d_j holds values 16k + 4j .. 16k + 4j + 3.
            const __m512i d0 = _mm512_unpacklo_epi16(w01l, w23l), d1 = _mm512_unpackhi_epi16(w01l, w23l);
            const __m512i d2 = _mm512_unpacklo_epi16(w01h, w23h), d3 = _mm512_unpackhi_epi16(w01h, w23h);
            const __m512i x0 = _mm512_shuffle_i32x4(d0, d1, 0x44), x1 = _mm512_shuffle_i32x4(d2, d3, 0x44);
            const __m512i x2 = _mm512_shuffle_i32x4(d0, d1, 0xEE), x3 = _mm512_shuffle_i32x4(d2, d3, 0xEE);
            _mm512_storeu_si512(out + i, _mm512_shuffle_i32x4(x0, x1, 0x88));
            _mm512_storeu_si512(out + i + 16, _mm512_shuffle_i32x4(x0, x1, 0xDD));
            _mm512_storeu_si512(out + i + 32, _mm512_shuffle_i32x4(x2, x3, 0x88));
            _mm512_storeu_si512(out + i + 48, _mm512_shuffle_i32x4(x2, x3, 0xDD));
        }
        for (; i < n; ++i) out[i] = table[index[i]];
    }

    /// Interleaves four component vectors (one anchor per lane) into out[4a + c].
    static void store_interleaved4(float* out, F4 c0, F4 c1, F4 c2, F4 c3) {
        const F4 t0 = _mm512_unpacklo_ps(c0, c1), t1 = _mm512_unpackhi_ps(c0, c1);
        const F4 t2 = _mm512_unpacklo_ps(c2, c3), t3 = _mm512_unpackhi_ps(c2, c3);
        // Block b of a_i holds the four values of anchor 4b + i.
        const F4 a[4] = {_mm512_shuffle_ps(t0, t2, 0x44), _mm512_shuffle_ps(t0, t2, 0xEE),
                         _mm512_shuffle_ps(t1, t3, 0x44), _mm512_shuffle_ps(t1, t3, 0xEE)};
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_ps(out + 4 * i, _mm512_extractf32x4_ps(a[i], 0));
            _mm_storeu_ps(out + 16 + 4 * i, _mm512_extractf32x4_ps(a[i], 1));
            _mm_storeu_ps(out + 32 + 4 * i, _mm512_extractf32x4_ps(a[i], 2));
            _mm_storeu_ps(out + 48 + 4 * i, _mm512_extractf32x4_ps(a[i], 3));
        }
    }
};

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS
