/*
 * Wraps the AArch64 Advanced SIMD intrinsics behind the same static operation names as Emu, so a
 * kernel templated on the backend runs native instructions here and the scalar model elsewhere
 * with the same results. Vectors pass by value as native registers, and ge_zero masks are all-ones
 * or all-zeros per lane, as vbslq needs. The half-precision exponential exists only when
 * VELMORA_VEC_FP16 is defined.
 */
#pragma once
// The AArch64 Advanced SIMD backend of the vector kernels: the same operations as the lane
// emulation, one instruction each.

#include <arm_neon.h>

#include <cstdint>

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

struct Neon {
    using F4 = float32x4_t;
    using I4 = int32x4_t;
    using M4 = uint32x4_t;

    static F4 load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, F4 a) { vst1q_f32(p, a); }
    static F4 dup(float x) { return vdupq_n_f32(x); }
    // Builds the vector through a stack array loaded with vld1q, so a lands in lane 0.
    static F4 lanes(float a, float b, float c, float d) {
        const float v[4] = {a, b, c, d};
        return vld1q_f32(v);
    }
    static F4 add(F4 a, F4 b) { return vaddq_f32(a, b); }
    static F4 sub(F4 a, F4 b) { return vsubq_f32(a, b); }
    static F4 mul(F4 a, F4 b) { return vmulq_f32(a, b); }
    static F4 div(F4 a, F4 b) { return vdivq_f32(a, b); }
    static F4 fma(F4 acc, F4 a, F4 b) { return vfmaq_f32(acc, a, b); }
    static F4 max(F4 a, F4 b) { return vmaxq_f32(a, b); }
    static F4 min(F4 a, F4 b) { return vminq_f32(a, b); }
    // FMAX then FMIN propagate NaN, matching Emu::clamp lane for lane.
    static F4 clamp(F4 a, float lo, float hi) { return vminq_f32(vmaxq_f32(a, vdupq_n_f32(lo)), vdupq_n_f32(hi)); }
    // FMAXV across all four lanes; a NaN in any lane comes back, as with Emu::maxv.
    static float maxv(F4 a) { return vmaxvq_f32(a); }
    // Adds in the same pairing as Emu::sum_pairs, keeping the rounding order identical across
    // backends.
    static float sum_pairs(F4 a) {
        return (vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1)) + (vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3));
    }
    static F4 neg(F4 a) { return vnegq_f32(a); }
    // FCVTNS: ties to even, saturating, NaN giving 0, the behaviour Emu::cvtn models.
    static I4 cvtn(F4 a) { return vcvtnq_s32_f32(a); }
    static F4 cvt(I4 k) { return vcvtq_f32_s32(k); }
    static F4 pow2(I4 k) {
        return vreinterpretq_f32_s32(vaddq_s32(vshlq_n_s32(k, 23), vdupq_n_s32(0x3F800000)));
    }
    static M4 ge_zero(F4 a) { return vcgeq_f32(a, vdupq_n_f32(0.0f)); }
    // Bitwise select: with all-ones or all-zeros masks, each lane comes whole from a or b.
    static F4 select(M4 m, F4 a, F4 b) { return vbslq_f32(m, a, b); }
    // vld4q de-interleaves sixteen floats: anchor i's four values become lane i of l, t, r and b;
    // store4 re-interleaves them with vst4q.
    static void load4(const float* p, F4& l, F4& t, F4& r, F4& b) {
        const float32x4x4_t v = vld4q_f32(p);
        l = v.val[0];
        t = v.val[1];
        r = v.val[2];
        b = v.val[3];
    }
    static void store4(float* p, F4 a, F4 b, F4 c, F4 d) {
        float32x4x4_t v;
        v.val[0] = a;
        v.val[1] = b;
        v.val[2] = c;
        v.val[3] = d;
        vst4q_f32(p, v);
    }

    // Sixteen bytes widen in two steps, 8 to 16 then 16 to 32 bits, before conversion; out[0..3]
    // hold values 0..15 in order, and the 16-bit overloads fill out[0..1].
    static void widen(const std::int8_t* q, F4* out) {
        const int8x16_t v = vld1q_s8(q);
        const int16x8_t lo = vmovl_s8(vget_low_s8(v));
        const int16x8_t hi = vmovl_high_s8(v);
        out[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(lo)));
        out[1] = vcvtq_f32_s32(vmovl_high_s16(lo));
        out[2] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(hi)));
        out[3] = vcvtq_f32_s32(vmovl_high_s16(hi));
    }
    static void widen(const std::uint8_t* q, F4* out) {
        const uint8x16_t v = vld1q_u8(q);
        const uint16x8_t lo = vmovl_u8(vget_low_u8(v));
        const uint16x8_t hi = vmovl_high_u8(v);
        out[0] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo)));
        out[1] = vcvtq_f32_u32(vmovl_high_u16(lo));
        out[2] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi)));
        out[3] = vcvtq_f32_u32(vmovl_high_u16(hi));
    }
    static void widen(const std::int16_t* q, F4* out) {
        const int16x8_t v = vld1q_s16(q);
        out[0] = vcvtq_f32_s32(vmovl_s16(vget_low_s16(v)));
        out[1] = vcvtq_f32_s32(vmovl_high_s16(v));
    }
    static void widen(const std::uint16_t* q, F4* out) {
        const uint16x8_t v = vld1q_u16(q);
        out[0] = vcvtq_f32_u32(vmovl_u16(vget_low_u16(v)));
        out[1] = vcvtq_f32_u32(vmovl_high_u16(v));
    }

#if defined(VELMORA_VEC_FP16)
    /// exp of eight lanes in half precision; the inputs are f32, already clamped.
    static void exp_f16x8(F4 lo, F4 hi, F4& out_lo, F4& out_hi) {
        // Narrowing to half rounds in the current rounding mode, nearest-even by default, as Emu's
        // narrow does.
        const float16x8_t r = vcombine_f16(vcvt_f16_f32(lo), vcvt_f16_f32(hi));
        // h splats one half bit pattern; the constants are the same bits Emu::exp_f16x8 names
        // log2e, ln2_hi, ln2_lo, p5 to p0 and one.
        auto h = [](std::uint16_t bits) { return vreinterpretq_f16_u16(vdupq_n_u16(bits)); };
        const int16x8_t k = vcvtnq_s16_f16(vmulq_f16(r, h(0x3DC5)));
        const float16x8_t t = vcvtq_f16_s16(k);
        // vfmsq_f16(r, t, c) is r - t * c with one rounding, the two-part subtraction of k times
        // the split constant.
        float16x8_t u = vfmsq_f16(r, t, h(0x398C));
        u = vfmsq_f16(u, t, h(0x8AF4));
        float16x8_t p = vfmaq_f16(h(0x15BA), u, h(0x0A83));
        p = vfmaq_f16(h(0x2044), u, p);
        p = vfmaq_f16(h(0x2955), u, p);
        p = vfmaq_f16(h(0x3155), u, p);
        p = vfmaq_f16(h(0x3800), u, p);
        const float16x8_t uu = vmulq_f16(u, u);
        float16x8_t e = vfmaq_f16(u, uu, p);
        e = vaddq_f16(e, h(0x3C00));
        // k shifted into the half exponent field plus the bits of one gives 2^k, as in
        // Emu::exp_f16x8.
        const int16x8_t pow = vaddq_s16(vshlq_n_s16(k, 10), vdupq_n_s16(0x3C00));
        const float16x8_t big = vmulq_f16(e, vreinterpretq_f16_s16(pow));
        // The low four halves widen to out_lo, the high four to out_hi.
        out_lo = vcvt_f32_f16(vget_low_f16(big));
        out_hi = vcvt_high_f32_f16(big);
    }
#endif
};

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS
