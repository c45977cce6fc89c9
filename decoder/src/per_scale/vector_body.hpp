/*
 * Turns quantized detector outputs into floats: dequant scales integer inputs, the score kernels
 * add a logistic, the DFL kernel turns per-side bin distributions into boxes and the Ltrb kernel
 * turns four distances per anchor into boxes. Each kernel is a template over a lane backend B and
 * an element type. make_table instantiates them for int8, uint8, int16 and uint16 into one
 * detail::VectorKernels. The score, DFL and Ltrb kernels all begin by dequantizing with dequant's
 * block and tail cut, into the output or a scratch buffer. The half-precision score, DFL and
 * sigmoid8 entries exist only when VELMORA_VEC_FP16 is defined and make_table is asked for them.
 */
#pragma once
// The vector kernels, written once over a lane backend `B` (lanes_neon.hpp or lanes_emu.hpp).
// Every rounding step, clamp, block cut and accumulation order is the kernels' result, so the
// backends differ only in how an operation is executed.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernels.hpp"

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

// Bounds that exp4 clamps its argument to, so inputs beyond them give the value at the bound and
// the integer k stays bounded.
constexpr float kExpLo = -88.37626f;
constexpr float kExpHi = 88.37626f;
constexpr float kLog2e = 1.4426950f;
// ln 2 split into a high and a low part, so r - k*ln2 is taken in two fma steps rather than one
// rounded product.
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = 2.1219444e-4f;
// Polynomial coefficients for exp4, evaluated by Horner with kP5 innermost.
constexpr float kP5 = 1.9875691e-4f;
constexpr float kP4 = 1.3981999e-3f;
constexpr float kP3 = 8.3334520e-3f;
constexpr float kP2 = 4.1665796e-2f;
constexpr float kP1 = 0.16666666f;
constexpr float kP0 = 0.5f;

/// Cephes-style exponential of four lanes.
template <class B>
[[gnu::always_inline]] inline typename B::F4 exp4(typename B::F4 r) {
    r = B::clamp(r, kExpLo, kExpHi);
    // k is r*log2e turned into an integer by B::cvtn. With B::fma(a, b, c) as a + b*c, the next
    // two steps give u = r - k*kLn2Hi + k*kLn2Lo.
    const typename B::I4 k = B::cvtn(B::mul(r, B::dup(kLog2e)));
    const typename B::F4 kf = B::cvt(k);
    typename B::F4 u = B::fma(r, kf, B::dup(-kLn2Hi));
    u = B::fma(u, kf, B::dup(kLn2Lo));
    // Each Horner step is coefficient + u*p, starting from kP4 + u*kP5.
    typename B::F4 p = B::fma(B::dup(kP4), u, B::dup(kP5));
    p = B::fma(B::dup(kP3), u, p);
    p = B::fma(B::dup(kP2), u, p);
    p = B::fma(B::dup(kP1), u, p);
    p = B::fma(B::dup(kP0), u, p);
    // e approximates exp(u) as 1 + u + u^2*p, and the product with B::pow2(k) restores the 2^k
    // factor.
    const typename B::F4 e = B::add(B::add(u, B::mul(B::mul(u, u), p)), B::dup(1.0f));
    return B::mul(e, B::pow2(k));
}

// Logistic of four lanes through a non-positive argument r = -|x|, so exp4 only sees r <= 0 and e
// lies in (0, 1]. Lanes with x >= 0 return 1/(1+e), the others e/(1+e). Example: x = 2 gives e
// about 0.1353 and 0.8808; x = -2 gives 0.1353 * 0.8808, about 0.1192.
template <class B>
[[gnu::always_inline]] inline typename B::F4 sigmoid4(typename B::F4 x) {
    const typename B::M4 m = B::ge_zero(x);
    const typename B::F4 r = B::select(m, B::neg(x), x);
    const typename B::F4 e = exp4<B>(r);
    const typename B::F4 v = B::div(B::dup(1.0f), B::add(e, B::dup(1.0f)));
    return B::select(m, v, B::mul(e, v));
}

#if defined(VELMORA_VEC_FP16)
/// The half-precision logistic of eight lanes (two vectors); saturates beyond +-10.
template <class B>
void sigmoid8(typename B::F4& lo, typename B::F4& hi) {
    const typename B::M4 m_lo = B::ge_zero(lo), m_hi = B::ge_zero(hi);
    typename B::F4 r_lo = B::select(m_lo, B::neg(lo), lo);
    typename B::F4 r_hi = B::select(m_hi, B::neg(hi), hi);
    // r is never positive here, so only the lower bound acts: any |x| above 10 gives the value at
    // 10.
    r_lo = B::clamp(r_lo, -10.0f, 10.0f);
    r_hi = B::clamp(r_hi, -10.0f, 10.0f);
    typename B::F4 e_lo, e_hi;
    B::exp_f16x8(r_lo, r_hi, e_lo, e_hi);
    const typename B::F4 v_lo = B::div(B::dup(1.0f), B::add(e_lo, B::dup(1.0f)));
    const typename B::F4 v_hi = B::div(B::dup(1.0f), B::add(e_hi, B::dup(1.0f)));
    lo = B::select(m_lo, v_lo, B::mul(e_lo, v_lo));
    hi = B::select(m_hi, v_hi, B::mul(e_hi, v_hi));
}
#endif

// Values per body block: 16 for 1-byte elements, 8 for 2-byte ones.
template <class T>
constexpr std::size_t kStep = sizeof(T) == 1 ? 16 : 8;

/// Lanes of a backend vector: 4 (one NEON register) unless the backend packs more.
template <class B>
constexpr std::size_t lanes_of() {
    if constexpr (requires { B::kLanes; }) {
        return B::kLanes;
    } else {
        return 4;
    }
}

/// fma(q, scale, bias) over whole blocks, (q - zp) * scale over the tail.
template <class B, class T>
void dequant(const T* q, std::size_t n, float scale, std::int32_t zero_point, float* out) {
    constexpr std::size_t step = kStep<T>;
    constexpr std::size_t lanes = lanes_of<B>();
    // With 4 lanes this is 4 vectors for 1-byte and 2 for 2-byte elements; v[4] covers the largest
    // case.
    constexpr std::size_t vecs = step / lanes;
    const float zp = static_cast<float>(zero_point);
    // With bias = -zp*scale, the body's B::fma(vb, v, vs), bias + q*scale, matches the tail's (q -
    // zp)*scale up to rounding.
    const float bias = -(zp * scale);
    const typename B::F4 vs = B::dup(scale), vb = B::dup(bias);
    std::size_t i = 0;
    // Example: 20 int8 values give one 16-value block and 4 scalar tail values; any n below the
    // step goes entirely through the tail.
    for (; i + step <= n; i += step) {
        typename B::F4 v[4];
        B::widen(q + i, v);
        for (std::size_t j = 0; j < vecs; ++j) B::store(out + i + lanes * j, B::fma(vb, v[j], vs));
    }
    for (; i < n; ++i) out[i] = (static_cast<float>(q[i]) - zp) * scale;
}

template <class B, class T>
void dequant_entry(const void* q, std::size_t n, float scale, std::int32_t zp, float* out) {
    dequant<B, T>(static_cast<const T*>(q), n, scale, zp, out);
}

// Dequantizes everything first, then applies the logistic in place four values at a time,
// independent of the dequant cut. Example: 10 uint8 values are all dequantized by the scalar tail,
// yet values 0 to 7 get sigmoid4 and only 8 and 9 get sigmoid_scalar.
template <class B, class T>
void score_base(const void* q, std::size_t n, float scale, std::int32_t zp, bool apply_sigmoid, float* out) {
    dequant<B, T>(static_cast<const T*>(q), n, scale, zp, out);
    if (!apply_sigmoid) return;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) B::store(out + i, sigmoid4<B>(B::load(out + i)));
    for (; i < n; ++i) out[i] = detail::sigmoid_scalar(out[i]);
}

#if defined(VELMORA_VEC_FP16)
// Same as score_base, with the logistic taken eight values at a time through sigmoid8.
template <class B, class T>
void score_fp16(const void* q, std::size_t n, float scale, std::int32_t zp, bool apply_sigmoid, float* out) {
    dequant<B, T>(static_cast<const T*>(q), n, scale, zp, out);
    if (!apply_sigmoid) return;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        typename B::F4 lo = B::load(out + i), hi = B::load(out + i + 4);
        sigmoid8<B>(lo, hi);
        B::store(out + i, lo);
        B::store(out + i + 4, hi);
    }
    for (; i < n; ++i) out[i] = detail::sigmoid_scalar(out[i]);
}
#endif

// Runs dequant and the logistic in one pass, so the vector/scalar cut is the dequant step.
// Example: 10 uint8 values all go through sigmoid_scalar, unlike score_base.
template <class B, class T>
void score_fused(const void* qv, std::size_t n, float scale, std::int32_t zero_point, bool apply_sigmoid,
                 float* out) {
    if (!apply_sigmoid) {
        dequant<B, T>(static_cast<const T*>(qv), n, scale, zero_point, out);
        return;
    }
    const T* q = static_cast<const T*>(qv);
    constexpr std::size_t step = kStep<T>;
    constexpr std::size_t lanes = lanes_of<B>();
    constexpr std::size_t vecs = step / lanes;
    const float zp = static_cast<float>(zero_point);
    const float bias = -(zp * scale);
    const typename B::F4 vs = B::dup(scale), vb = B::dup(bias);
    std::size_t i = 0;
    for (; i + step <= n; i += step) {
        typename B::F4 v[4];
        B::widen(q + i, v);
        for (std::size_t j = 0; j < vecs; ++j) B::store(out + i + lanes * j, sigmoid4<B>(B::fma(vb, v[j], vs)));
    }
    for (; i < n; ++i) out[i] = detail::sigmoid_scalar((static_cast<float>(q[i]) - zp) * scale);
}

/// Distances of the four sides of one anchor's dequantized bins (single-precision exponential).
template <class B, bool Half>
void dfl_distances(const float* x, std::size_t reg_max, float* dist) {
    const std::size_t blocks4 = reg_max / 4;
    // Per side: m is the bin maximum, e_j = exp(s_j - m), and the distance is sum(j*e_j) /
    // sum(e_j), the expected bin index.
    for (std::size_t side = 0; side < 4; ++side) {
        const float* s = x + side * reg_max;
        // m starts at -infinity, so reg_max below 4 is handled by the scalar scan alone. With
        // reg_max 0 the sum stays 0 and the distance 0.
        float m = -INFINITY;
        if (blocks4 > 0) {
            typename B::F4 mv = B::load(s);
            for (std::size_t k = 1; k < blocks4; ++k) mv = B::max(mv, B::load(s + 4 * k));
            m = B::maxv(mv);
        }
        for (std::size_t j = 4 * blocks4; j < reg_max; ++j) {
            if (s[j] > m) m = s[j];
        }
        // Subtracting the maximum keeps every exponent at or below 0, so no e exceeds 1.
        const typename B::F4 vm = B::dup(m);
        typename B::F4 acc_s = B::dup(0.0f), acc_w = B::dup(0.0f);
        // Bin indices of the current block as f32 (exact: at most 64).
        typename B::F4 jv = B::lanes(0.0f, 1.0f, 2.0f, 3.0f);
        const typename B::F4 four = B::dup(4.0f);
        std::size_t j = 0;
#if defined(VELMORA_VEC_FP16)
        // Eight bins per step. The clamp to -10 makes bins more than 10 below the maximum count as
        // exp(-10). jv advances by 4 after each half, so the weights stay the bin indices.
        if constexpr (Half) {
            for (; j + 8 <= reg_max; j += 8) {
                typename B::F4 lo = B::sub(B::load(s + j), vm), hi = B::sub(B::load(s + j + 4), vm);
                lo = B::clamp(lo, -10.0f, 10.0f);
                hi = B::clamp(hi, -10.0f, 10.0f);
                typename B::F4 e_lo, e_hi;
                B::exp_f16x8(lo, hi, e_lo, e_hi);
                acc_s = B::add(acc_s, e_lo);
                acc_w = B::fma(acc_w, jv, e_lo);
                jv = B::add(jv, four);
                acc_s = B::add(acc_s, e_hi);
                acc_w = B::fma(acc_w, jv, e_hi);
                jv = B::add(jv, four);
            }
        }
#endif
        // Blocks of four left after the half path, or all of them without it, use exp4.
        for (; j + 4 <= reg_max; j += 4) {
            const typename B::F4 e = exp4<B>(B::sub(B::load(s + j), vm));
            acc_s = B::add(acc_s, e);
            acc_w = B::fma(acc_w, jv, e);
            jv = B::add(jv, four);
        }
        // Lanes are reduced by B::sum_pairs before the scalar tail, so tail bins are added last.
        // Example: reg_max 6 takes bins 0 to 3 as one block and bins 4 and 5 through
        // __builtin_expf.
        float sum = B::sum_pairs(acc_s);
        float weighted = B::sum_pairs(acc_w);
        for (; j < reg_max; ++j) {
            const float e = __builtin_expf(s[j] - m);
            sum += e;
            weighted += e * static_cast<float>(j);
        }
        // A sum that is not positive, NaN included, gives distance 0.
        dist[side] = sum > 0.0f ? weighted / sum : 0.0f;
    }
}

/// The DFL kernel from anchor `first` on, one anchor at a time; 4 * reg_max is at most 256.
template <class B, class T, bool Half>
void dfl_anchors(const T* q, std::size_t n_in, float scale, std::int32_t zp, const detail::RawGeometry& level,
                 float* out, std::size_t n_out, std::size_t first) {
    // reg_max bins for each of the four sides, side after side, as dfl_distances reads them.
    const std::size_t n = 4 * level.reg_max;
    // dfl_kernel faults on n over 256 before calling this, so scratch always holds one anchor's
    // bins.
    float scratch[256] = {};
    // Starting at first lets dfl_kernel_wide finish here the anchors its grouped path left.
    for (std::size_t i = first; i < level.anchors; ++i) {
        // The input is checked per anchor, so anchors before a short input are decoded and written
        // before the fault.
        if (n * i + n > n_in) detail::index_fault("DFL anchor range past the end of the box input");
        dequant<B, T>(q + n * i, n, scale, zp, scratch);
        float d[4];
        dfl_distances<B, Half>(scratch, level.reg_max, d);
        if (i >= level.anchor_x_size || i >= level.anchor_y_size || 4 * i + 4 > n_out) {
            detail::index_fault("DFL anchor outside the anchor grid or the box output");
        }
        // d0..d3 become (ax + (d2-d0)/2, ay + (d3-d1)/2, d0+d2, d1+d3), all times stride. Example:
        // anchor (10.5, 3.5), d = (2, 1, 4, 3), stride 8 give (92, 36, 48, 32).
        const typename B::F4 a = B::lanes(level.anchor_x[i], level.anchor_y[i], d[0], d[1]);
        const typename B::F4 b = B::lanes(d[2] - d[0], d[3] - d[1], d[2], d[3]);
        const typename B::F4 v = B::add(a, B::mul(b, B::lanes(0.5f, 0.5f, 1.0f, 1.0f)));
        B::store(out + 4 * i, B::mul(v, B::dup(level.stride)));
    }
}

template <class B, class T, bool Half>
void dfl_kernel(const void* qv, std::size_t n_in, float scale, std::int32_t zp, const detail::RawGeometry& level,
                float* out, std::size_t n_out) {
    if (level.anchors == 0) return;
    if (4 * level.reg_max > 256) detail::index_fault("DFL bins exceed the 256-entry scratch");
    dfl_anchors<B, T, Half>(static_cast<const T*>(qv), n_in, scale, zp, level, out, n_out, 0);
}

template <class B, class T>
void ltrb_kernel(const void* qv, std::size_t n_in, float scale, std::int32_t zp, const detail::RawGeometry& level,
                 float* out, std::size_t n_out) {
    const std::size_t anchors = level.anchors;
    if (anchors == 0) return;
    // The whole level is dequantized once; a child whose feature count is not 4 never gets here
    // (the plan refuses it), and the copy is cut to the input anyway.
    auto* scratch = static_cast<float*>(std::calloc(4 * anchors, sizeof(float)));
    // calloc zeroes scratch, so when n_in is shorter than 4*anchors the anchors past it decode
    // from zero distances.
    if (scratch == nullptr) std::abort();
    const std::size_t n = n_in < 4 * anchors ? n_in : 4 * anchors;
    dequant<B, T>(static_cast<const T*>(qv), n, scale, zp, scratch);
    const typename B::F4 s = B::dup(level.stride), half = B::dup(0.5f);
    std::size_t i = 0;
    // Four anchors per step; l, t, r, b hold their values in the order the scalar tail reads them.
    for (; i + 4 <= anchors; i += 4) {
        if (i + 4 > level.anchor_x_size || i + 4 > level.anchor_y_size || 4 * i + 16 > n_out) {
            // scratch is freed before each index_fault so the fault path does not leave it
            // allocated.
            std::free(scratch);
            detail::index_fault("Ltrb anchors outside the anchor grid or the box output");
        }
        typename B::F4 l, t, r, b;
        B::load4(scratch + 4 * i, l, t, r, b);
        const typename B::F4 ax = B::load(level.anchor_x + i), ay = B::load(level.anchor_y + i);
        const typename B::F4 cx = B::mul(B::add(ax, B::mul(half, B::sub(r, l))), s);
        const typename B::F4 cy = B::mul(B::add(ay, B::mul(half, B::sub(b, t))), s);
        B::store4(out + 4 * i, cx, cy, B::mul(B::add(l, r), s), B::mul(B::add(t, b), s));
    }
    for (; i < anchors; ++i) {
        if (i >= level.anchor_x_size || i >= level.anchor_y_size || 4 * i + 4 > n_out) {
            std::free(scratch);
            detail::index_fault("Ltrb anchor outside the anchor grid or the box output");
        }
        const float l = scratch[4 * i], t = scratch[4 * i + 1], r = scratch[4 * i + 2], b = scratch[4 * i + 3];
        // Example: anchor (2.5, 4.5), l, t, r, b = (1, 2, 3, 2), stride 16 give (56, 72, 64, 64).
        out[4 * i] = (level.anchor_x[i] + 0.5f * (r - l)) * level.stride;
        out[4 * i + 1] = (level.anchor_y[i] + 0.5f * (b - t)) * level.stride;
        out[4 * i + 2] = (l + r) * level.stride;
        out[4 * i + 3] = (t + b) * level.stride;
    }
    std::free(scratch);
}

// One-vector entries that expose the inline exp4, sigmoid4 and sigmoid8 helpers through the table.
template <class B>
void exp4_entry(const float* in, float* out) {
    B::store(out, exp4<B>(B::load(in)));
}
template <class B>
void sigmoid4_entry(const float* in, float* out) {
    B::store(out, sigmoid4<B>(B::load(in)));
}
#if defined(VELMORA_VEC_FP16)
template <class B>
void sigmoid8_entry(const float* in, float* out) {
    typename B::F4 lo = B::load(in), hi = B::load(in + 4);
    sigmoid8<B>(lo, hi);
    B::store(out, lo);
    B::store(out + 4, hi);
}
#endif

/// The table of one backend. `WithHalf` fills the half-precision entries.
template <class B, bool WithHalf>
detail::VectorKernels make_table() {
    // Value-initialized, so entries not set below, such as the half-precision ones without
    // VELMORA_VEC_FP16 and WithHalf, stay null.
    detail::VectorKernels t{};
    // In every array of the table, index 0 to 3 is int8, uint8, int16, uint16.
    t.dequant[0] = dequant_entry<B, std::int8_t>;
    t.dequant[1] = dequant_entry<B, std::uint8_t>;
    t.dequant[2] = dequant_entry<B, std::int16_t>;
    t.dequant[3] = dequant_entry<B, std::uint16_t>;
    t.score_base[0] = score_base<B, std::int8_t>;
    t.score_base[1] = score_base<B, std::uint8_t>;
    t.score_base[2] = score_base<B, std::int16_t>;
    t.score_base[3] = score_base<B, std::uint16_t>;
    t.score_fused[0] = score_fused<B, std::int8_t>;
    t.score_fused[1] = score_fused<B, std::uint8_t>;
    t.score_fused[2] = score_fused<B, std::int16_t>;
    t.score_fused[3] = score_fused<B, std::uint16_t>;
    t.dfl_base[0] = dfl_kernel<B, std::int8_t, false>;
    t.dfl_base[1] = dfl_kernel<B, std::uint8_t, false>;
    t.dfl_base[2] = dfl_kernel<B, std::int16_t, false>;
    t.dfl_base[3] = dfl_kernel<B, std::uint16_t, false>;
    t.ltrb[0] = ltrb_kernel<B, std::int8_t>;
    t.ltrb[1] = ltrb_kernel<B, std::uint8_t>;
    t.ltrb[2] = ltrb_kernel<B, std::int16_t>;
    t.ltrb[3] = ltrb_kernel<B, std::uint16_t>;
    t.exp4 = exp4_entry<B>;
    t.sigmoid4 = sigmoid4_entry<B>;
#if defined(VELMORA_VEC_FP16)
    if constexpr (WithHalf) {
        t.score_fp16[0] = score_fp16<B, std::int8_t>;
        t.score_fp16[1] = score_fp16<B, std::uint8_t>;
        t.score_fp16[2] = score_fp16<B, std::int16_t>;
        t.score_fp16[3] = score_fp16<B, std::uint16_t>;
        t.dfl_fp16[0] = dfl_kernel<B, std::int8_t, true>;
        t.dfl_fp16[1] = dfl_kernel<B, std::uint8_t, true>;
        t.dfl_fp16[2] = dfl_kernel<B, std::int16_t, true>;
        t.dfl_fp16[3] = dfl_kernel<B, std::uint16_t, true>;
        t.sigmoid8 = sigmoid8_entry<B>;
    }
#endif
    return t;
}

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS
