// The accurate integer inverse DCT (13-bit constants, two extra bits between the passes) with a
// scalar form and an AVX2 form that gives identical samples, wrap-around included.

#include <cstring>

#include "velmora/codec/jpeg.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::codec {
namespace {

// The cosine factors scaled by 2^13 = 8192. For example, k0541 = 4433 is 0.541196 × 8192 with the
// fraction dropped.
constexpr std::int32_t k0298 = 2446;
constexpr std::int32_t k0390 = 3196;
constexpr std::int32_t k0541 = 4433;
constexpr std::int32_t k0765 = 6270;
constexpr std::int32_t k0899 = 7373;
constexpr std::int32_t k1175 = 9633;
constexpr std::int32_t k1501 = 12299;
constexpr std::int32_t k1847 = 15137;
constexpr std::int32_t k1961 = 16069;
constexpr std::int32_t k2053 = 16819;
constexpr std::int32_t k2562 = 20995;
constexpr std::int32_t k3072 = 25172;

// 32-bit two's-complement arithmetic: computed in 64 bits and wrapped before each shift, which
// is exactly what 32-bit lanes give.
using wide = std::int64_t;
// Keeps the low 32 bits and reads them as signed, which is what a 32-bit lane holds after the same
// overflow.
inline std::int32_t wrap(wide x) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(x)); }

// One 1-D pass over eight inputs; `bias` is added to the even terms, results shifted by `shift`.
inline void butterfly(const std::int32_t in[8], std::int32_t out[8], wide bias, int shift) {
    const wide i0 = in[0], i1 = in[1], i2 = in[2], i3 = in[3], i4 = in[4], i5 = in[5], i6 = in[6], i7 = in[7];
    // The even part uses inputs 0, 2, 4 and 6. Inputs 0 and 4 are multiplied by 8192 to match the
    // constants' scale, and the bias added here becomes the rounding (and, in pass 2, the level
    // shift) of the final shift.
    const wide z1e = (i2 + i6) * k0541;
    const wide t2 = z1e - i6 * k1847;
    const wide t3 = z1e + i2 * k0765;
    const wide t0 = (i0 + i4) * 8192 + bias;
    const wide t1 = (i0 - i4) * 8192 + bias;
    const wide t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    // The odd part uses inputs 7, 5, 3 and 1.
    const wide a = i7, b = i5, c = i3, d = i1;
    wide z1 = a + d, z2 = b + c, z3 = a + c, z4 = b + d;
    const wide z5 = (z3 + z4) * k1175;
    z1 *= -k0899;
    z2 *= -k2562;
    z3 = z3 * -k1961 + z5;
    z4 = z4 * -k0390 + z5;
    const wide p0 = a * k0298 + z1 + z3;
    const wide p1 = b * k2053 + z2 + z4;
    const wide p2 = c * k3072 + z2 + z3;
    const wide p3 = d * k1501 + z1 + z4;
    // Each sum is wrapped before the arithmetic right shift, so the scalar results match the AVX2
    // lanes bit for bit even when the sums overflow 32 bits.
    out[0] = wrap(t10 + p3) >> shift;
    out[1] = wrap(t11 + p2) >> shift;
    out[2] = wrap(t12 + p1) >> shift;
    out[3] = wrap(t13 + p0) >> shift;
    out[4] = wrap(t13 - p0) >> shift;
    out[5] = wrap(t12 - p1) >> shift;
    out[6] = wrap(t11 - p2) >> shift;
    out[7] = wrap(t10 - p3) >> shift;
}

// Clamps to 0..255; for every int32 input this gives the same result as the AVX2 saturating packs.
inline std::uint8_t clamp_sample(std::int32_t v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if defined(__x86_64__)
// mullo keeps the low 32 bits of each product, the same as wrap in the scalar form.
#define mul(x, k) _mm256_mullo_epi32((x), _mm256_set1_epi32(k))
__attribute__((target("avx2"))) inline void butterfly8(__m256i v[8], __m256i bias, int shift) {
    const __m256i i0 = v[0], i1 = v[1], i2 = v[2], i3 = v[3], i4 = v[4], i5 = v[5], i6 = v[6], i7 = v[7];
    const __m256i z1e = mul(_mm256_add_epi32(i2, i6), k0541);
    const __m256i t2 = _mm256_sub_epi32(z1e, mul(i6, k1847));
    const __m256i t3 = _mm256_add_epi32(z1e, mul(i2, k0765));
    // A left shift by 13 equals multiplying by 8192 in wrapped 32-bit arithmetic.
    const __m256i t0 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_add_epi32(i0, i4), 13), bias);
    const __m256i t1 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_sub_epi32(i0, i4), 13), bias);
    const __m256i t10 = _mm256_add_epi32(t0, t3), t13 = _mm256_sub_epi32(t0, t3);
    const __m256i t11 = _mm256_add_epi32(t1, t2), t12 = _mm256_sub_epi32(t1, t2);
    const __m256i a = i7, b = i5, c = i3, d = i1;
    __m256i z1 = _mm256_add_epi32(a, d), z2 = _mm256_add_epi32(b, c);
    __m256i z3 = _mm256_add_epi32(a, c), z4 = _mm256_add_epi32(b, d);
    const __m256i z5 = mul(_mm256_add_epi32(z3, z4), k1175);
    z1 = mul(z1, -k0899);
    z2 = mul(z2, -k2562);
    z3 = _mm256_add_epi32(mul(z3, -k1961), z5);
    z4 = _mm256_add_epi32(mul(z4, -k0390), z5);
    const __m256i p0 = _mm256_add_epi32(_mm256_add_epi32(mul(a, k0298), z1), z3);
    const __m256i p1 = _mm256_add_epi32(_mm256_add_epi32(mul(b, k2053), z2), z4);
    const __m256i p2 = _mm256_add_epi32(_mm256_add_epi32(mul(c, k3072), z2), z3);
    const __m256i p3 = _mm256_add_epi32(_mm256_add_epi32(mul(d, k1501), z1), z4);
    // One shift count is applied to all eight lanes.
    const __m128i count = _mm_cvtsi32_si128(shift);
    v[0] = _mm256_sra_epi32(_mm256_add_epi32(t10, p3), count);
    v[1] = _mm256_sra_epi32(_mm256_add_epi32(t11, p2), count);
    v[2] = _mm256_sra_epi32(_mm256_add_epi32(t12, p1), count);
    v[3] = _mm256_sra_epi32(_mm256_add_epi32(t13, p0), count);
    v[4] = _mm256_sra_epi32(_mm256_sub_epi32(t13, p0), count);
    v[5] = _mm256_sra_epi32(_mm256_sub_epi32(t12, p1), count);
    v[6] = _mm256_sra_epi32(_mm256_sub_epi32(t11, p2), count);
    v[7] = _mm256_sra_epi32(_mm256_sub_epi32(t10, p3), count);
}
#undef mul

// An 8×8 transpose of 32-bit lanes: 32-bit unpacks, then 64-bit unpacks, then swaps of 128-bit
// halves. Afterwards, lane r of v[k] holds the old lane k of v[r].
__attribute__((target("avx2"))) inline void transpose8(__m256i v[8]) {
    const __m256i a0 = _mm256_unpacklo_epi32(v[0], v[1]), a1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i a2 = _mm256_unpacklo_epi32(v[2], v[3]), a3 = _mm256_unpackhi_epi32(v[2], v[3]);
    const __m256i a4 = _mm256_unpacklo_epi32(v[4], v[5]), a5 = _mm256_unpackhi_epi32(v[4], v[5]);
    const __m256i a6 = _mm256_unpacklo_epi32(v[6], v[7]), a7 = _mm256_unpackhi_epi32(v[6], v[7]);
    const __m256i b0 = _mm256_unpacklo_epi64(a0, a2), b1 = _mm256_unpackhi_epi64(a0, a2);
    const __m256i b2 = _mm256_unpacklo_epi64(a1, a3), b3 = _mm256_unpackhi_epi64(a1, a3);
    const __m256i b4 = _mm256_unpacklo_epi64(a4, a6), b5 = _mm256_unpackhi_epi64(a4, a6);
    const __m256i b6 = _mm256_unpacklo_epi64(a5, a7), b7 = _mm256_unpackhi_epi64(a5, a7);
    v[0] = _mm256_permute2x128_si256(b0, b4, 0x20);
    v[1] = _mm256_permute2x128_si256(b1, b5, 0x20);
    v[2] = _mm256_permute2x128_si256(b2, b6, 0x20);
    v[3] = _mm256_permute2x128_si256(b3, b7, 0x20);
    v[4] = _mm256_permute2x128_si256(b0, b4, 0x31);
    v[5] = _mm256_permute2x128_si256(b1, b5, 0x31);
    v[6] = _mm256_permute2x128_si256(b2, b6, 0x31);
    v[7] = _mm256_permute2x128_si256(b3, b7, 0x31);
}

__attribute__((target("avx2"))) void idct_8x8_avx2(const std::int32_t* coef, std::uint8_t* out,
                                                   std::size_t stride) noexcept {
    __m256i v[8];
    for (int r = 0; r < 8; ++r) v[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 8 * r));
    // Pass 1 works on columns: each vector holds one coefficient row, so lane c is column c.
    butterfly8(v, _mm256_set1_epi32(1024), 11);
    // After the transpose, vector k holds column k of the intermediate, with lane r being row r;
    // pass 2 then runs on rows.
    transpose8(v);
    // Now vector k holds column k of the intermediate, lane r being row r; pass 2 runs on rows.
    butterfly8(v, _mm256_set1_epi32(0x2020000), 18);
    // Transposes back so that each vector is one output row for the stores.
    transpose8(v);
    for (int r = 0; r < 8; r += 2) {
        // The signed 16-bit pack followed by the unsigned 8-bit pack saturates to 0..255, matching
        // clamp_sample.
        const __m256i packed16 = _mm256_packs_epi32(v[r], v[r + 1]);  // lanes: r0..3 r1..3 | r0..7 r1..7
        const __m256i packed8 = _mm256_packus_epi16(packed16, packed16);
        // The packs work within each 128-bit half. Dwords 0 and 4 hold row r's samples 0–3 and
        // 4–7, and dwords 1 and 5 hold those of row r+1. The permutation orders them so that each
        // 64-bit extract is one full row.
        const __m256i ordered =
            _mm256_permutevar8x32_epi32(packed8, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
        const std::uint64_t row0 = static_cast<std::uint64_t>(_mm256_extract_epi64(ordered, 0));
        const std::uint64_t row1 = static_cast<std::uint64_t>(_mm256_extract_epi64(ordered, 1));
        std::memcpy(out + static_cast<std::size_t>(r) * stride, &row0, 8);
        std::memcpy(out + static_cast<std::size_t>(r + 1) * stride, &row1, 8);
    }
}

using IdctFn = void (*)(const std::int32_t*, std::uint8_t*, std::size_t) noexcept;
// Runs once, during dynamic initialization of kIdct. __builtin_cpu_init is called first so the
// feature query is valid even if it runs before other constructors.
IdctFn choose_idct() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? idct_8x8_avx2 : idct_8x8_scalar;
}
const IdctFn kIdct = choose_idct();
#endif

}  // namespace

// Columns first, then rows, with the same biases and shifts as the AVX2 form.
void idct_8x8_scalar(const std::int32_t* coef, std::uint8_t* out, std::size_t stride) noexcept {
    std::int32_t work[64];
    for (int c = 0; c < 8; ++c) {
        std::int32_t in[8], res[8];
        for (int r = 0; r < 8; ++r) in[r] = coef[8 * r + c];
        butterfly(in, res, 1024, 11);
        for (int r = 0; r < 8; ++r) work[8 * r + c] = res[r];
    }
    for (int r = 0; r < 8; ++r) {
        std::int32_t res[8];
        // Shift 18 removes the 13-bit constant scale, the 2 bits carried from pass 1 and a factor
        // of 8. The bias 0x2020000 = 2^17 + 2^25: 2^17 rounds to nearest, and 2^25 >> 18 = 128
        // adds the level shift.
        butterfly(work + 8 * r, res, 0x2020000, 18);
        std::uint8_t* row = out + static_cast<std::size_t>(r) * stride;
        for (int c = 0; c < 8; ++c) row[c] = clamp_sample(res[c]);
    }
}

void idct_8x8(const std::int32_t* coefficients, std::uint8_t* out, std::size_t stride) noexcept {
#if defined(__x86_64__)
    kIdct(coefficients, out, stride);
#else
    idct_8x8_scalar(coefficients, out, stride);
#endif
}

// The masks are used only when equal to 1: the comments below treat row_mask == 1 as row 0 being
// the only non-zero row, and col_mask == 1 as column 0 being the only non-zero column. Any other
// masks take the full transform.
void idct_8x8_sparse(const std::int32_t* coef, std::uint8_t* out, std::size_t stride, unsigned row_mask,
                     unsigned col_mask) noexcept {
    if (row_mask == 1) {
        // Only row 0: every column's pass-1 result is its first input scaled, in all 8 rows, so
        // the 8 rows of samples are equal and pass 2 runs once.
        std::int32_t work[8], res[8];
        // With rows 1–7 zero, pass 1 of each column reduces to (coef*8192 + 1024) >> 11 in every
        // row. This matches butterfly exactly.
        for (int c = 0; c < 8; ++c) work[c] = wrap(wide{coef[c]} * 8192 + 1024) >> 11;
        butterfly(work, res, 0x2020000, 18);
        std::uint8_t row[8];
        for (int c = 0; c < 8; ++c) row[c] = clamp_sample(res[c]);
        for (int r = 0; r < 8; ++r) std::memcpy(out + static_cast<std::size_t>(r) * stride, row, 8);
        return;
    }
    if (col_mask == 1) {
        // Only column 0: pass 1 on that column; each row of the intermediate then holds a single
        // value, and its 8 samples are equal.
        std::int32_t in[8], work[8];
        for (int r = 0; r < 8; ++r) in[r] = coef[8 * r];
        butterfly(in, work, 1024, 11);
        for (int r = 0; r < 8; ++r) {
            // With columns 1–7 zero, pass 2 of row r yields (work[r]*8192 + bias) >> 18 in all
            // eight positions.
            const std::uint8_t s = clamp_sample(wrap(wide{work[r]} * 8192 + 0x2020000) >> 18);
            std::memset(out + static_cast<std::size_t>(r) * stride, s, 8);
        }
        return;
    }
    idct_8x8(coef, out, stride);
}

void fill_dc_block(std::int32_t dc, std::uint8_t* out, std::size_t stride) noexcept {
    // DC only: pass 1 gives exactly 4*dc, because dc*8192 is a multiple of 2048. Both passes
    // therefore fold into dc*32768. For example, dc = 10 gives (327680 + 0x2020000) >> 18 = 129.
    const std::int32_t v = wrap(wide{dc} * 32768 + 0x2020000) >> 18;
    const std::uint8_t s = clamp_sample(v);
    for (int r = 0; r < 8; ++r) std::memset(out + static_cast<std::size_t>(r) * stride, s, 8);
}

}  // namespace velmora::codec
