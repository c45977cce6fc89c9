#pragma once
// Kernels for lane backends wider than one NEON vector (AVX2, AVX-512), giving the bits of the
// 4-lane bodies of vector_body.hpp. The element-wise kernels run whole wide registers, with the
// body/tail cut where the 16- or 8-value step puts it; long levels of 8-bit activated scores look
// their body values up in a table of the 256 results. The DFL kernel puts one anchor in each lane
// and walks the bins, so every lane repeats the 4-lane body's operations for its anchor in the same
// order: four partial sums per side (bin j into partial j mod 4), the pairwise reduction, the
// libm tail, one division per side.
// Included after vector_body.hpp and the lane backends, inside x86-64 translation units only.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels.hpp"

namespace velmora::decoder::per_scale::VELMORA_VEC_NS {
namespace {

/// A body value: fma(q, scale, bias), then with `Sigmoid` the vector logistic.
template <class B, bool Sigmoid>
[[gnu::always_inline]] inline typename B::F4 body_value(typename B::F4 q, typename B::F4 scale,
                                                        typename B::F4 bias) {
    typename B::F4 v = B::fma(bias, q, scale);
    if constexpr (Sigmoid) v = sigmoid4<B>(v);
    return v;
}

/// `dequant` (and with `Sigmoid` the activated form of `score_fused`) on whole registers.
template <class B, class T, bool Sigmoid>
void elementwise(const T* q, std::size_t n, float scale, std::int32_t zero_point, float* out) {
    constexpr std::size_t lanes = lanes_of<B>();
    const std::size_t body = n - n % kStep<T>;
    const float zp = static_cast<float>(zero_point);
    const float bias = -(zp * scale);
    const typename B::F4 vs = B::dup(scale), vb = B::dup(bias);
    auto value = [&](typename B::F4 v) { return body_value<B, Sigmoid>(v, vs, vb); };
    std::size_t i = 0;
    if constexpr (requires { B::widen_part(q, 1u); }) {
        // Whole-register stores that straddle two cache lines cost twice: a part register first
        // brings the output to a register boundary (f32 outputs are at least 4-byte aligned).
        const auto misaligned = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(out) / 4 % lanes);
        if (misaligned != 0 && lanes - misaligned <= body) {
            const auto count = static_cast<unsigned>(lanes - misaligned);
            B::store_part(out, value(B::widen_part(q, count)), count);
            i = count;
        }
    }
    for (; i + lanes <= body; i += lanes) B::store(out + i, value(B::widen1(q + i)));
    if constexpr (requires { B::widen_part(q, 1u); }) {
        if (i < body) {
            const auto count = static_cast<unsigned>(body - i);
            B::store_part(out + i, value(B::widen_part(q + i, count)), count);
            i = body;
        }
    }
    for (; i < n; ++i) {
        const float x = (static_cast<float>(q[i]) - zp) * scale;
        if constexpr (Sigmoid) {
            out[i] = detail::sigmoid_scalar(x);
        } else {
            out[i] = x;
        }
    }
}

template <class B, class T>
void dequant_wide(const void* q, std::size_t n, float scale, std::int32_t zp, float* out) {
    elementwise<B, T, false>(static_cast<const T*>(q), n, scale, zp, out);
}

/// Levels at least this long take the table form of the 8-bit activated scores.
constexpr std::size_t kScoreTableMin = 1024;

/// The activated scores of 8-bit inputs through a table: every value of the body is the same
/// function of its input byte, so the vector body computes the 256 results once and the level
/// looks them up. The tail keeps its scalar form.
template <class B, class T>
void score_table(const T* q, std::size_t n, float scale, std::int32_t zero_point, float* out) {
    static_assert(sizeof(T) == 1);
    alignas(64) T values[256];
    for (int v = 0; v < 256; ++v) values[v] = static_cast<T>(static_cast<std::uint8_t>(v));
    alignas(64) float table[256];
    const typename B::F4 vs = B::dup(scale), vb = B::dup(-(static_cast<float>(zero_point) * scale));
    for (std::size_t v = 0; v < 256; v += lanes_of<B>()) {
        B::store(table + v, body_value<B, true>(B::widen1(values + v), vs, vb));
    }
    const std::size_t body = n - n % kStep<T>;
    B::lookup256(reinterpret_cast<const std::uint8_t*>(q), body, table, out);
    elementwise<B, T, true>(q + body, n - body, scale, zero_point, out + body);  // tail only
}

template <class B, class T>
void score_fused_wide(const void* q, std::size_t n, float scale, std::int32_t zp, bool apply_sigmoid,
                      float* out) {
    if constexpr (sizeof(T) == 1) {
        if (apply_sigmoid && n >= kScoreTableMin)
            return score_table<B, T>(static_cast<const T*>(q), n, scale, zp, out);
    }
    if (apply_sigmoid) {
        elementwise<B, T, true>(static_cast<const T*>(q), n, scale, zp, out);
    } else {
        elementwise<B, T, false>(static_cast<const T*>(q), n, scale, zp, out);
    }
}

/// One group of anchors (one per lane) of a DFL level: `q` holds their 4 * reg_max values each,
/// `out` receives their boxes. The caller has checked every index.
template <class B, class T>
void dfl_group(const T* q, std::size_t reg_max, float scale, std::int32_t zp, const float* anchor_x,
               const float* anchor_y, float stride, float* out) {
    using F = typename B::F4;
    constexpr std::size_t lanes = lanes_of<B>();
    const std::size_t n = 4 * reg_max;
    // Dequantized runs, anchor after anchor, then one vector per feature position (lane = anchor).
    // The transposes go in blocks of eight positions, reading up to seven past a run: the 8-entry pad
    // covers the last run.
    alignas(64) float runs[lanes * 256 + 8];
    alignas(64) float bins[(256 + 8) * lanes];
    if (n % kStep<T> == 0) {
        elementwise<B, T, false>(q, lanes * n, scale, zp, runs);
    } else {
        // The fused-form body restarts at every anchor's first value.
        for (std::size_t a = 0; a < lanes; ++a)
            elementwise<B, T, false>(q + a * n, n, scale, zp, runs + a * n);
    }
    for (std::size_t k = 0; k < 8; ++k) runs[lanes * n + k] = 0.0f;
    for (std::size_t j = 0; j < n; j += 8) {
        F v[8];
        B::transpose8(runs + j, n, v);
        for (std::size_t k = 0; k < 8; ++k) B::store(bins + (j + k) * lanes, v[k]);
    }

    const std::size_t blocks4 = reg_max / 4;
    F dist[4];
    for (std::size_t side = 0; side < 4; ++side) {
        const float* s = bins + side * reg_max * lanes;
        // The maximum only shifts the exponentials' arguments. A NaN bin is passed over here, where
        // the 4-lane body's block maximum would turn NaN: either way the NaN bin's own exponential
        // makes the sum NaN and the distance 0, so the results agree.
        F m = B::dup(-INFINITY);
        for (std::size_t j = 0; j < reg_max; ++j) m = B::max_num(B::load(s + j * lanes), m);
        F acc_s[4], acc_w[4];
        for (std::size_t l = 0; l < 4; ++l) acc_s[l] = acc_w[l] = B::dup(0.0f);
        // Bin index j as f32 in every lane (exact: at most 64).
        F jv = B::dup(0.0f);
        const F one = B::dup(1.0f);
        for (std::size_t k = 0; k < blocks4; ++k) {
            for (std::size_t l = 0; l < 4; ++l) {
                const std::size_t j = 4 * k + l;
                const F e = exp4<B>(B::sub(B::load(s + j * lanes), m));
                acc_s[l] = B::add(acc_s[l], e);
                acc_w[l] = B::fma(acc_w[l], jv, e);
                jv = B::add(jv, one);
            }
        }
        F sum = B::add(B::add(acc_s[0], acc_s[1]), B::add(acc_s[2], acc_s[3]));
        F weighted = B::add(B::add(acc_w[0], acc_w[1]), B::add(acc_w[2], acc_w[3]));
        for (std::size_t j = 4 * blocks4; j < reg_max; ++j) {
            alignas(64) float x[lanes];
            B::store(x, B::sub(B::load(s + j * lanes), m));
            for (std::size_t a = 0; a < lanes; ++a) x[a] = __builtin_expf(x[a]);
            const F e = B::load(x);
            sum = B::add(sum, e);
            weighted = B::add(weighted, B::mul(e, B::dup(static_cast<float>(j))));
        }
        dist[side] = B::div_positive(weighted, sum);
    }
    const F half = B::dup(0.5f), vs = B::dup(stride);
    const F cx = B::mul(B::add(B::load(anchor_x), B::mul(B::sub(dist[2], dist[0]), half)), vs);
    const F cy = B::mul(B::add(B::load(anchor_y), B::mul(B::sub(dist[3], dist[1]), half)), vs);
    const F w = B::mul(B::add(dist[0], dist[2]), vs);
    const F h = B::mul(B::add(dist[1], dist[3]), vs);
    B::store_interleaved4(out, cx, cy, w, h);
}

/// The single-precision DFL kernel with groups of `B` lanes, then groups of eight (`Avx`), then one
/// anchor at a time (`Sse`) for the rest and for any group whose indices fall outside the input,
/// the anchor grid or the output: that path faults at the exact anchor, after decoding the ones
/// before it.
template <class B, class T>
void dfl_kernel_wide(const void* qv, std::size_t n_in, float scale, std::int32_t zp,
                     const detail::RawGeometry& level, float* out, std::size_t n_out) {
    if (level.anchors == 0) return;
    const std::size_t n = 4 * level.reg_max;
    if (n > 256) detail::index_fault("DFL bins exceed the 256-entry scratch");
    const T* q = static_cast<const T*>(qv);
    auto fits = [&](std::size_t end) {
        return end <= level.anchors && n * end <= n_in && end <= level.anchor_x_size &&
               end <= level.anchor_y_size && 4 * end <= n_out;
    };
    std::size_t i = 0;
    for (; fits(i + lanes_of<B>()); i += lanes_of<B>()) {
        dfl_group<B, T>(q + n * i, level.reg_max, scale, zp, level.anchor_x + i, level.anchor_y + i,
                        level.stride, out + 4 * i);
    }
    if constexpr (lanes_of<B>() > 8) {
        for (; fits(i + 8); i += 8) {
            dfl_group<Avx, T>(q + n * i, level.reg_max, scale, zp, level.anchor_x + i, level.anchor_y + i,
                              level.stride, out + 4 * i);
        }
    }
    dfl_anchors<Sse, T, false>(q, n_in, scale, zp, level, out, n_out, i);
}

}  // namespace
}  // namespace velmora::decoder::per_scale::VELMORA_VEC_NS
