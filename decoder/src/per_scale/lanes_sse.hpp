#pragma once
// The lane emulation on x86-64 with SSE4.1 and FMA: each operation is a few x86 instructions that
// give exactly the bits of the AArch64 instruction they stand for. Where x86 differs, the difference
// is repaired: maxps/minps return the second operand for NaN and pick a zero's sign by operand order
// (NEON FMAX/FMIN propagate NaN and order +0 above -0), and cvtps2dq gives INT_MIN for NaN (FCVTNS
// gives 0). The half-precision exponential stays the scalar emulation (no x86 half arithmetic).
// Included only by the translation unit built with those instruction sets.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lanes_emu.hpp"

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

struct Sse {
    using F4 = __m128;
    using I4 = __m128i;
    using M4 = __m128;

    static F4 load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, F4 a) { _mm_storeu_ps(p, a); }
    static F4 dup(float x) { return _mm_set1_ps(x); }
    static F4 lanes(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
    static F4 add(F4 a, F4 b) { return _mm_add_ps(a, b); }
    static F4 sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }
    static F4 mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
    static F4 div(F4 a, F4 b) { return _mm_div_ps(a, b); }
    static F4 fma(F4 acc, F4 a, F4 b) { return _mm_fmadd_ps(a, b, acc); }
    static F4 quieted(F4 a) { return _mm_or_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x00400000))); }
    /// NaN-propagating maximum. For a +0/-0 pair either zero may come back: every caller only
    /// subtracts the maximum from the values it came from and exponentiates (or compares), where the
    /// sign of a zero changes nothing.
    static F4 max(F4 a, F4 b) {
        return _mm_blendv_ps(_mm_max_ps(a, b), quieted(_mm_add_ps(a, b)), _mm_cmpunord_ps(a, b));
    }
    /// min(max(a, lo), hi) for finite bounds: with the bound as first operand, maxps/minps return the
    /// NaN operand, as FMAX/FMIN do.
    static F4 clamp(F4 a, float lo, float hi) { return _mm_min_ps(_mm_set1_ps(hi), _mm_max_ps(_mm_set1_ps(lo), a)); }
    static float maxv(F4 a) {
        const F4 hi = _mm_movehl_ps(a, a);
        const F4 m1 = max(a, hi);                     // lanes (0,2), (1,3)
        const F4 m2 = max(m1, _mm_shuffle_ps(m1, m1, 1));
        return _mm_cvtss_f32(m2);
    }
    static float sum_pairs(F4 a) {
        const F4 h = _mm_hadd_ps(a, a);  // (a0 + a1, a2 + a3, ...)
        return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
    }
    static F4 neg(F4 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
    static I4 cvtn(F4 a) {
        // Round to nearest even (the default rounding mode); NaN gives 0. Callers clamp first, so no
        // lane is out of range.
        const __m128i k = _mm_cvtps_epi32(a);
        return _mm_and_si128(k, _mm_castps_si128(_mm_cmpord_ps(a, a)));
    }
    static F4 cvt(I4 k) { return _mm_cvtepi32_ps(k); }
    static F4 pow2(I4 k) {
        return _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(k, 23), _mm_set1_epi32(0x3F800000)));
    }
    static M4 ge_zero(F4 a) { return _mm_cmpge_ps(a, _mm_setzero_ps()); }
    static F4 select(M4 m, F4 a, F4 b) { return _mm_blendv_ps(b, a, m); }
    static void load4(const float* p, F4& l, F4& t, F4& r, F4& b) {
        l = _mm_loadu_ps(p);
        t = _mm_loadu_ps(p + 4);
        r = _mm_loadu_ps(p + 8);
        b = _mm_loadu_ps(p + 12);
        _MM_TRANSPOSE4_PS(l, t, r, b);
    }
    static void store4(float* p, F4 a, F4 b, F4 c, F4 d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(p, a);
        _mm_storeu_ps(p + 4, b);
        _mm_storeu_ps(p + 8, c);
        _mm_storeu_ps(p + 12, d);
    }
    static I4 load32(const void* p) {
        std::int32_t v;
        __builtin_memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    }
    static void widen(const std::int8_t* q, F4* out) {
        for (int i = 0; i < 4; ++i) out[i] = _mm_cvtepi32_ps(_mm_cvtepi8_epi32(load32(q + 4 * i)));
    }
    static void widen(const std::uint8_t* q, F4* out) {
        for (int i = 0; i < 4; ++i) out[i] = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(load32(q + 4 * i)));
    }
    static void widen(const std::int16_t* q, F4* out) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        out[0] = _mm_cvtepi32_ps(_mm_cvtepi16_epi32(v));
        out[1] = _mm_cvtepi32_ps(_mm_cvtepi16_epi32(_mm_srli_si128(v, 8)));
    }
    static void widen(const std::uint16_t* q, F4* out) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        out[0] = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(v));
        out[1] = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)));
    }
    static void exp_f16x8(F4 lo, F4 hi, F4& out_lo, F4& out_hi) {
        Emu::F4 a, b, ra, rb;
        _mm_storeu_ps(a.v, lo);
        _mm_storeu_ps(b.v, hi);
        Emu::exp_f16x8(a, b, ra, rb);
        out_lo = _mm_loadu_ps(ra.v);
        out_hi = _mm_loadu_ps(rb.v);
    }
};

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

/// Two NEON vectors per AVX2 register, for the element-wise kernels (dequantization and the fused
/// score body), where lanes never meet, and for the DFL kernel with one anchor per lane: each
/// operation is its `Sse` counterpart on eight lanes.
struct Avx {
    static constexpr int kLanes = 8;
    using F4 = __m256;
    using I4 = __m256i;
    using M4 = __m256;

    static F4 load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F4 a) { _mm256_storeu_ps(p, a); }
    static F4 dup(float x) { return _mm256_set1_ps(x); }
    static F4 add(F4 a, F4 b) { return _mm256_add_ps(a, b); }
    static F4 sub(F4 a, F4 b) { return _mm256_sub_ps(a, b); }
    static F4 mul(F4 a, F4 b) { return _mm256_mul_ps(a, b); }
    static F4 div(F4 a, F4 b) { return _mm256_div_ps(a, b); }
    static F4 fma(F4 acc, F4 a, F4 b) { return _mm256_fmadd_ps(a, b, acc); }
    /// x > m ? x : m (maxps): a NaN x leaves m as it is.
    static F4 max_num(F4 x, F4 m) { return _mm256_max_ps(x, m); }
    /// q / s where s > 0, else 0 (also for a NaN s).
    static F4 div_positive(F4 q, F4 s) {
        return _mm256_and_ps(_mm256_div_ps(q, s), _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ));
    }
    static F4 clamp(F4 a, float lo, float hi) {
        return _mm256_min_ps(_mm256_set1_ps(hi), _mm256_max_ps(_mm256_set1_ps(lo), a));
    }
    static F4 neg(F4 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
    static I4 cvtn(F4 a) {
        const __m256i k = _mm256_cvtps_epi32(a);
        return _mm256_and_si256(k, _mm256_castps_si256(_mm256_cmp_ps(a, a, _CMP_ORD_Q)));
    }
    static F4 cvt(I4 k) { return _mm256_cvtepi32_ps(k); }
    static F4 pow2(I4 k) {
        return _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(k, 23), _mm256_set1_epi32(0x3F800000)));
    }
    static M4 ge_zero(F4 a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GE_OQ); }
    static F4 select(M4 m, F4 a, F4 b) { return _mm256_blendv_ps(b, a, m); }
    static __m128i load64(const void* p) {
        std::int64_t v;
        __builtin_memcpy(&v, p, 8);
        return _mm_cvtsi64_si128(v);
    }
    /// Eight values widened exactly to f32; reads exactly their bytes.
    static F4 widen1(const std::int8_t* q) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(load64(q))); }
    static F4 widen1(const std::uint8_t* q) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(load64(q))); }
    static F4 widen1(const std::int16_t* q) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    }
    static F4 widen1(const std::uint16_t* q) {
        return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
    }

    /// out[j] lane a = p[a * stride + j] for j < 8: eight rows of eight values into one vector per
    /// column. Each register half gathers rows a and a + 4, then the halves are 4 x 4 transposes.
    static void transpose8(const float* p, std::size_t stride, F4* out) {
        F4 r[8];
        for (int a = 0; a < 4; ++a) {
            const float* lo = p + a * stride;
            const float* hi = p + (a + 4) * stride;
            r[a] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
            r[a + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo + 4)), _mm_loadu_ps(hi + 4), 1);
        }
        for (int h = 0; h < 8; h += 4) {
            const F4 t0 = _mm256_unpacklo_ps(r[h], r[h + 1]), t1 = _mm256_unpackhi_ps(r[h], r[h + 1]);
            const F4 t2 = _mm256_unpacklo_ps(r[h + 2], r[h + 3]), t3 = _mm256_unpackhi_ps(r[h + 2], r[h + 3]);
            out[h] = _mm256_shuffle_ps(t0, t2, 0x44);
            out[h + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
            out[h + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
            out[h + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
        }
    }
    /// out[i] = table[index[i]] for i < n. Scalar loads: a gather instruction is slow on the many
    /// AVX2 processors whose microcode guards gathers.
    static void lookup256(const std::uint8_t* index, std::size_t n, const float* table, float* out) {
        for (std::size_t i = 0; i < n; ++i) out[i] = table[index[i]];
    }
    /// Interleaves four component vectors (one anchor per lane) into out[4a + c].
    static void store_interleaved4(float* out, F4 c0, F4 c1, F4 c2, F4 c3) {
        const F4 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpackhi_ps(c0, c1);
        const F4 t2 = _mm256_unpacklo_ps(c2, c3), t3 = _mm256_unpackhi_ps(c2, c3);
        const F4 a0 = _mm256_shuffle_ps(t0, t2, 0x44), a1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const F4 a2 = _mm256_shuffle_ps(t1, t3, 0x44), a3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        // Register half h of a_i holds anchor 4h + i.
        _mm256_storeu_ps(out, _mm256_permute2f128_ps(a0, a1, 0x20));
        _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(a2, a3, 0x20));
        _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(a0, a1, 0x31));
        _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(a2, a3, 0x31));
    }
};

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS
