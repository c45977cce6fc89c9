// The scalar per-scale kernels (dequantization, activation, box decoding, per-channel DFL) and the
// run operations that check an arm against its data and execute it.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../elements.hpp"
#include "kernels.hpp"
#include "velmora/decoder/per_scale_kernels.hpp"

namespace velmora::decoder::per_scale {
namespace detail {

// Turns one detection-head level's raw tensor (8/16-bit integers, half or float) into f32 or f16
// results in three ways: dequantization with optional sigmoid for scores, mask coefficients and
// prototypes; distribution boxes, where a softmax over reg_max bins per side gives an expected
// distance; and direct left/top/right/bottom offsets. Both box kinds are then turned into
// stride-scaled centre and size. The public run functions decode an arm number into input kind and
// output precision and return a mismatch error when these disagree with the views. They then run
// either the templated scalar kernels here or an entry of a vector table, taken from the native
// table when g_impl is Native and one exists, else from the emulated one. Broken preconditions
// such as scratch overflow, reads past the input or anchors outside the grid print a message and
// abort through index_fault instead of returning an error. Per-channel boxes pick each element's
// scale through AxisMap.
void index_fault(const char* what) {
    std::fprintf(stderr, "per-scale kernel precondition violated: %s\n", what);
    std::abort();
}

// Branching on the sign keeps the exp argument at or below zero, so e lies in (0, 1] and never
// overflows. For example, x = 0 gives e = 1 and 1 / 2 = 0.5.
float sigmoid_scalar(float x) {
    if (x >= 0.0f) {
        const float e = std::exp(-x);
        return 1.0f / (e + 1.0f);
    }
    const float e = std::exp(x);
    return e / (e + 1.0f);
}

}  // namespace detail
namespace {

using detail::RawGeometry;

// Read on every dispatch; relaxed ordering carries only the value itself and orders no other
// memory.
std::atomic<VectorImpl> g_impl{VectorImpl::Native};

// The native table is used only when Native is selected and native_kernels() returns non-null.
// Selecting Emulated, or having no native table, both give the emulated kernels.
const detail::VectorKernels& vector_table() {
    if (g_impl.load(std::memory_order_relaxed) == VectorImpl::Native) {
        if (const auto* n = detail::native_kernels()) return *n;
    }
    return detail::emulated_kernels();
}

/// IEEE binary16 rounding of f32, NaN quieted.
inline f16 to_half(float x) {
    std::uint16_t b = f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(x));
    // An all-ones exponent with a non-zero mantissa is a NaN, and setting the top mantissa bit
    // makes it quiet. Infinities have a zero mantissa and are left as they are.
    if ((b & 0x7C00u) == 0x7C00u && (b & 0x03FFu) != 0) b |= 0x0200u;
    return f16::from_bits(b);
}
inline float from_half(f16 h) { return std::bit_cast<float>(f16_bits_to_f32_bits(h.bits)); }

template <class T>
inline float as_f32(T v) {
    // Half values widen through their bit pattern. Integer and float inputs use a plain cast,
    // which is exact for 8- and 16-bit integers.
    if constexpr (std::is_same_v<T, f16>) {
        return from_half(v);
    } else {
        return static_cast<float>(v);
    }
}

/// Rule A for one element: (q - zp) * scale, the subtraction rounded first, no fused step.
template <class T>
inline float dq(T q, float scale, float zp) {
    return (as_f32(q) - zp) * scale;
}

/// Scalar dequantization into f32 of min(n_in, n_out) elements, with the identity shortcut for float
/// inputs.
template <class T>
void dequantize_to_f32(const T* in, std::size_t n_in, const LevelQuant& q, float* out, std::size_t n_out) {
    // Only the shorter length is processed: extra input is ignored and extra output elements are
    // left untouched.
    const std::size_t n = n_in < n_out ? n_in : n_out;
    const float zp = static_cast<float>(q.zero_point);
    if constexpr (std::is_same_v<T, float>) {
        // With identity quantization, float input is copied bit for bit. The n test means an empty
        // view never passes its pointers to memcpy.
        if (q.scale == 1.0f && q.zero_point == 0) {
            if (n) std::memcpy(out, in, n * sizeof(float));
            return;
        }
    }
    if constexpr (std::is_same_v<T, f16>) {
        // Half input with identity quantization is only widened, which is exact, so no arithmetic
        // is done.
        if (q.scale == 1.0f && q.zero_point == 0) {
            for (std::size_t i = 0; i < n; ++i) out[i] = from_half(in[i]);
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = dq(in[i], q.scale, zp);
}

template <class T>
void dequantize_to_f16(const T* in, std::size_t n_in, const LevelQuant& q, f16* out, std::size_t n_out) {
    const std::size_t n = n_in < n_out ? n_in : n_out;
    const float zp = static_cast<float>(q.zero_point);
    // Outside the identity shortcuts each value is computed in f32 and rounded to half once, by
    // to_half.
    const bool identity = q.scale == 1.0f && q.zero_point == 0;
    if constexpr (std::is_same_v<T, f16>) {
        if (identity) {
            if (n) std::memcpy(out, in, n * sizeof(f16));
            return;
        }
    }
    if constexpr (std::is_same_v<T, float>) {
        if (identity) {
            for (std::size_t i = 0; i < n; ++i) out[i] = to_half(in[i]);
            return;
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = to_half(dq(in[i], q.scale, zp));
}

void sigmoid_f16_in_place(f16* v, std::size_t n) {
    // Each element is widened, passed through the f32 sigmoid and rounded back, so it is rounded
    // once.
    for (std::size_t i = 0; i < n; ++i) v[i] = to_half(detail::sigmoid_scalar(from_half(v[i])));
}

/// Softmax over one side in place (B1-B3): maxNum from -inf, libm exp, in-order sum, normalised by
/// one reciprocal when the sum is positive.
inline void softmax_in_place(float* x, std::size_t n) {
    // Subtracting the maximum keeps every exp argument at or below zero, so the sum cannot
    // overflow. For example, {1, 2, 3} gives m = 3, exps of about {0.135, 0.368, 1}, s ≈ 1.503 and
    // a result of about {0.090, 0.245, 0.665}. With n = 0 nothing is written.
    float m = -INFINITY;
    for (std::size_t j = 0; j < n; ++j) m = decoder::detail::max_num(m, x[j]);
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = std::exp(x[j] - m);
        s += x[j];
    }
    // When s is zero or NaN, the exponentials are left unnormalised.
    if (s > 0.0f) {
        const float r = 1.0f / s;
        for (std::size_t j = 0; j < n; ++j) x[j] *= r;
    }
}

// Returns the expected bin index, the sum of p[j] * j; for a softmax output it lies in [0, n-1].
// Continuing the example, {0.090, 0.245, 0.665} gives 0.245 + 1.33 ≈ 1.575.
inline float dfl_expectation(const float* p, std::size_t n) {
    float d = 0.0f;
    for (std::size_t j = 0; j < n; ++j) d += p[j] * static_cast<float>(j);
    return d;
}

// The four distances are in anchor units. The centre is the anchor plus half of r - l (or b - t),
// the size is l + r (or t + b), and all four are multiplied by the stride. For example, l=1, t=2,
// r=3, b=4, ax=10.5, ay=5.5, s=8 gives x=92, y=52, w=32, h=48.
inline void ltrb_to_xywh(float l, float t, float r, float b, float ax, float ay, float s, float* out) {
    out[0] = ((r - l) * 0.5f + ax) * s;
    out[1] = ((b - t) * 0.5f + ay) * s;
    out[2] = (l + r) * s;
    out[3] = (t + b) * s;
}

// Anchor i needs both grid coordinates and four output slots; if any is missing the process
// aborts.
void check_anchor(const RawGeometry& g, std::size_t i, std::size_t n_out) {
    if (i >= g.anchor_x_size || i >= g.anchor_y_size || 4 * i + 4 > n_out) {
        detail::index_fault("anchor outside the anchor grid or the box output");
    }
}

template <class T>
void dfl_scalar_f32(const T* in, std::size_t n_in, float scale, std::int32_t zp, const RawGeometry& g, float* out,
                    std::size_t n_out) {
    // The zeroed 256-float scratch limits reg_max to 64. Because the zero-anchor return comes
    // first, an empty level passes whatever its reg_max.
    float scratch[256] = {};
    if (g.anchors == 0) return;
    const std::size_t R = g.reg_max, n = 4 * R;
    if (n > 256) detail::index_fault("DFL bins exceed the 256-entry scratch");
    const LevelQuant q{scale, zp};
    for (std::size_t i = 0; i < g.anchors; ++i) {
        // Input is anchor-major: anchor i owns 4R contiguous values at n * i, laid out as four
        // sides of R bins each.
        if (n * i + n > n_in) detail::index_fault("DFL anchor range past the end of the box input");
        dequantize_to_f32(in + n * i, n, q, scratch, n);
        float d[4];
        for (std::size_t k = 0; k < 4; ++k) {
            softmax_in_place(scratch + k * R, R);
            d[k] = dfl_expectation(scratch + k * R, R);
        }
        // The anchor is checked after decoding but before anything is written to out.
        check_anchor(g, i, n_out);
        ltrb_to_xywh(d[0], d[1], d[2], d[3], g.anchor_x[i], g.anchor_y[i], g.stride, out + 4 * i);
    }
}

void softmax_f16_in_place(f16* v, std::size_t n) {
    // 64 floats match the largest R allowed by the 256-entry scratch. Each probability is rounded
    // back to half, and dfl_scalar_f16 accumulates those rounded values.
    float wide[64];
    if (n > 64) detail::index_fault("half-precision softmax longer than 64 bins");
    for (std::size_t j = 0; j < n; ++j) wide[j] = from_half(v[j]);
    softmax_in_place(wide, n);
    for (std::size_t j = 0; j < n; ++j) v[j] = to_half(wide[j]);
}

void ltrb_to_xywh_f16(f16 l, f16 t, f16 r, f16 b, f16 ax, f16 ay, f16 s, f16* out) {
    float o[4];
    // All seven inputs are widened, the box is computed in f32, and each of the four outputs is
    // rounded once. Callers round anchors and stride to half first, so large coordinates lose
    // precision before decoding.
    ltrb_to_xywh(from_half(l), from_half(t), from_half(r), from_half(b), from_half(ax), from_half(ay), from_half(s),
                 o);
    for (int k = 0; k < 4; ++k) out[k] = to_half(o[k]);
}

template <class T>
void dfl_scalar_f16(const T* in, std::size_t n_in, float scale, std::int32_t zp, const RawGeometry& g, f16* out,
                    std::size_t n_out) {
    f16 scratch[256] = {};
    if (g.anchors == 0) return;
    const std::size_t R = g.reg_max, n = 4 * R;
    if (n > 256) detail::index_fault("DFL bins exceed the 256-entry scratch");
    const LevelQuant q{scale, zp};
    for (std::size_t i = 0; i < g.anchors; ++i) {
        if (n * i + n > n_in) detail::index_fault("DFL anchor range past the end of the box input");
        // Rounding happens at each stage: dequantized bins, softmax probabilities and the final
        // distance are all stored as half, while the expectation itself sums in f32.
        dequantize_to_f16(in + n * i, n, q, scratch, n);
        f16 d[4];
        for (std::size_t k = 0; k < 4; ++k) {
            softmax_f16_in_place(scratch + k * R, R);
            float acc = 0.0f;
            for (std::size_t j = 0; j < R; ++j) acc += from_half(scratch[k * R + j]) * static_cast<float>(j);
            d[k] = to_half(acc);
        }
        check_anchor(g, i, n_out);
        ltrb_to_xywh_f16(d[0], d[1], d[2], d[3], to_half(g.anchor_x[i]), to_half(g.anchor_y[i]), to_half(g.stride),
                         out + 4 * i);
    }
}

// No bins are involved: four distances per anchor are dequantized and decoded directly. A level
// with zero anchors writes nothing.
template <class T>
void ltrb_scalar_f32(const T* in, std::size_t n_in, float scale, std::int32_t zp, const RawGeometry& g, float* out,
                     std::size_t n_out) {
    const LevelQuant q{scale, zp};
    for (std::size_t i = 0; i < g.anchors; ++i) {
        if (4 * i + 4 > n_in) detail::index_fault("Ltrb anchor range past the end of the box input");
        float v[4];
        dequantize_to_f32(in + 4 * i, 4, q, v, 4);
        check_anchor(g, i, n_out);
        ltrb_to_xywh(v[0], v[1], v[2], v[3], g.anchor_x[i], g.anchor_y[i], g.stride, out + 4 * i);
    }
}

// Same as ltrb_scalar_f32, except the distances are rounded to half before decoding.
template <class T>
void ltrb_scalar_f16(const T* in, std::size_t n_in, float scale, std::int32_t zp, const RawGeometry& g, f16* out,
                     std::size_t n_out) {
    const LevelQuant q{scale, zp};
    for (std::size_t i = 0; i < g.anchors; ++i) {
        if (4 * i + 4 > n_in) detail::index_fault("Ltrb anchor range past the end of the box input");
        f16 v[4];
        dequantize_to_f16(in + 4 * i, 4, q, v, 4);
        check_anchor(g, i, n_out);
        ltrb_to_xywh_f16(v[0], v[1], v[2], v[3], to_half(g.anchor_x[i]), to_half(g.anchor_y[i]), to_half(g.stride),
                         out + 4 * i);
    }
}

/// Where the scales of a per-channel tensor run: element (anchor a, channel c) of the original tensor
/// sits at flat index a * C + c (NHWC) or c * anchors + a (NCHW); its scale is that index's coordinate
/// along the quantization axis, (flat / step) mod extent. The feature axis gives step 1 (NHWC) or
/// anchors (NCHW) and extent C, so the scale index is the channel itself.
struct AxisMap {
    // Picks which formula gives the flat index when the scale index comes from position.
    bool nchw = false;
    std::uint64_t step = 1;
    // Used only when per_feature is false.
    std::uint64_t extent = 0;
    // When true, the scale index is the channel itself and no flat index is computed; the default
    // AxisMap takes this path.
    bool per_feature = true;
};

// Called only with integer inputs. Example of the positional path: NCHW with 400 anchors, a = 3, c
// = 5 gives flat = 5 * 400 + 3 = 2003; with step 1 and extent 400, k = 2003 % 400 = 3, one scale
// per spatial position.
template <class T, class O>
void dfl_per_channel(const T* in, std::size_t n_in, std::span<const float> scales,
                     std::span<const std::int32_t> zps, const RawGeometry& g, O* out, std::size_t n_out,
                     const AxisMap& axis) {
    float scratch[256] = {};
    if (g.anchors == 0) return;
    const std::size_t R = g.reg_max, C = 4 * R;
    if (C > 256) detail::index_fault("DFL bins exceed the 256-entry scratch");
    // On the channel path k = c < C, so one size check covers every element; the positional path
    // checks each k at its own use.
    if (axis.per_feature && scales.size() < C) detail::index_fault("fewer per-channel scales than box channels");
    for (std::size_t a = 0; a < g.anchors; ++a) {
        if (a * C + C > n_in) detail::index_fault("DFL anchor range past the end of the box input");
        for (std::size_t c = 0; c < C; ++c) {
            std::size_t k = c;
            if (!axis.per_feature) {
                const std::uint64_t flat = axis.nchw ? c * g.anchors + a : a * C + c;
                k = static_cast<std::size_t>((flat / axis.step) % axis.extent);
                if (k >= scales.size()) detail::index_fault("per-position scale outside the scale list");
            }
            // Missing zero points count as 0, so the zero-point list may be shorter than the scale
            // list or empty.
            const float z = k < zps.size() ? static_cast<float>(zps[k]) : 0.0f;
            // Input is always read anchor-major at a * C + c; nchw only changes the flat index
            // used to choose the scale.
            scratch[c] = (static_cast<float>(in[a * C + c]) - z) * scales[k];
        }
        float d[4];
        for (std::size_t k = 0; k < 4; ++k) {
            softmax_in_place(scratch + k * R, R);
            d[k] = dfl_expectation(scratch + k * R, R);
        }
        check_anchor(g, a, n_out);
        float o[4];
        ltrb_to_xywh(d[0], d[1], d[2], d[3], g.anchor_x[a], g.anchor_y[a], g.stride, o);
        // Half output is rounded only here, once per coordinate, unlike dfl_scalar_f16, which
        // rounds at every stage.
        for (int k = 0; k < 4; ++k) {
            if constexpr (std::is_same_v<O, f16>) {
                out[4 * a + k] = to_half(o[k]);
            } else {
                out[4 * a + k] = o[k];
            }
        }
    }
}

// The anchor count is h * w. The anchor arrays are borrowed as pointer and size, so the
// BoxGeometry must outlive the RawGeometry.
RawGeometry raw(const BoxGeometry& g) {
    return RawGeometry{g.h * g.w,          g.reg_max,          g.stride, g.anchor_x.data(),
                       g.anchor_x.size(), g.anchor_y.data(), g.anchor_y.size()};
}

/// Calls `f(pointer)` with the input's typed pointer.
template <class F>
void with_input(const LevelInput& in, F&& f) {
    // Instantiates the callback once per element type; a kind value outside these cases calls
    // nothing.
    switch (in.kind) {
        case InputKind::I8: f(static_cast<const std::int8_t*>(in.data)); break;
        case InputKind::U8: f(static_cast<const std::uint8_t*>(in.data)); break;
        case InputKind::I16: f(static_cast<const std::int16_t*>(in.data)); break;
        case InputKind::U16: f(static_cast<const std::uint16_t*>(in.data)); break;
        case InputKind::F16: f(static_cast<const f16*>(in.data)); break;
        case InputKind::F32: f(static_cast<const float*>(in.data)); break;
    }
}

/// The scalar part of the dequantization arms (0-11): dequantize, then activate when asked.
void run_scalar_dequant(int arm, const LevelInput& in, const LevelQuant& q, bool apply_sigmoid,
                        const LevelOutput& out) {
    // Arms 0-5 write f32 and arms 6-11 write f16, matching dequant_arm_kinds. Sigmoid covers the
    // same min(in, out) span that was dequantized.
    if (arm < 6) {
        auto* o = static_cast<float*>(out.data);
        with_input(in, [&](const auto* p) { dequantize_to_f32(p, in.size, q, o, out.size); });
        if (apply_sigmoid) {
            for (std::size_t i = 0; i < std::min(in.size, out.size); ++i) o[i] = detail::sigmoid_scalar(o[i]);
        }
    } else {
        auto* o = static_cast<f16*>(out.data);
        with_input(in, [&](const auto* p) { dequantize_to_f16(p, in.size, q, o, out.size); });
        if (apply_sigmoid) sigmoid_f16_in_place(o, std::min(in.size, out.size));
    }
}

/// The input kind an arm of the 24-list takes and whether it writes F16.
void dequant_arm_kinds(int arm, InputKind& kind, bool& f16_out) {
    // For example, arm 8 gives kind value 2 with f16 output, and arm 13 gives kind value 1 with
    // f32 output. Vector arms from 12 up take only the first four kinds and always write f32.
    if (arm < 12) {
        kind = static_cast<InputKind>(arm % 6);
        f16_out = arm >= 6;
    } else {
        kind = static_cast<InputKind>((arm - 12) % 4);
        f16_out = false;
    }
}

// The message is the caller's name followed by the arm's debug name.
std::unexpected<DecoderError> mismatch(const char* who, std::string_view arm) {
    return std::unexpected(
        DecoderError::kernel_dispatch_unreachable(std::string(who) + " mismatched arms for " + std::string(arm)));
}

/// The NEON arms insist on equal lengths; they never read or write past either view.
void check_equal(const LevelInput& in, const LevelOutput& out) {
    if (in.size != out.size) detail::index_fault("vector arm with input and output of different lengths");
}

std::expected<void, DecoderError> run_dequant_only(const char* who, DequantArm arm, const LevelInput& in,
                                                   const LevelQuant& q, const LevelOutput& out) {
    const int a = static_cast<int>(arm);
    InputKind kind;
    bool f16_out;
    dequant_arm_kinds(a, kind, f16_out);
    // Arms above 15 are rejected because this path has only four vector dequant entries, indexed a
    // - 12. For example, a = 14 runs dequant[2].
    if (a > 15 || kind != in.kind || f16_out != out.half) return mismatch(who, debug_name(arm));
    if (a < 12) {
        run_scalar_dequant(a, in, q, false, out);
        return {};
    }
    // The vector kernels receive only in.size, so equal sizes are required before they write.
    check_equal(in, out);
    vector_table().dequant[a - 12](in.data, in.size, q.scale, q.zero_point, static_cast<float*>(out.data));
    return {};
}

}  // namespace

float sigmoid_f32(float x) { return detail::sigmoid_scalar(x); }

// Changes which table every later dispatch call uses.
void set_vector_impl_for_testing(VectorImpl impl) { g_impl.store(impl, std::memory_order_relaxed); }

std::expected<void, DecoderError> run_score_dispatch(ScoreLevelDispatch arm, const LevelInput& in,
                                                     const LevelQuant& q, bool apply_sigmoid,
                                                     const LevelOutput& out) {
    const int a = static_cast<int>(arm);
    InputKind kind;
    bool f16_out;
    dequant_arm_kinds(a, kind, f16_out);
    // Unlike the dequant-only path, all vector families are accepted here: 12-15 base, 16-19 fp16
    // and 20 and above fused. For example, a = 21 selects score_fused[1].
    if (kind != in.kind || f16_out != out.half) return mismatch("ScoreLevelDispatch::run", debug_name(arm));
    if (a < 12) {
        run_scalar_dequant(a, in, q, apply_sigmoid, out);
        return {};
    }
    check_equal(in, out);
    const int k = (a - 12) % 4;
    const auto& t = vector_table();
    detail::ScoreFn fn = a < 16 ? t.score_base[k] : a < 20 ? t.score_fp16[k] : t.score_fused[k];
    if (fn == nullptr) fn = detail::emulated_kernels().score_fp16[k];
    fn(in.data, in.size, q.scale, q.zero_point, apply_sigmoid, static_cast<float*>(out.data));
    return {};
}

std::expected<void, DecoderError> run_mask_coef_dispatch(MaskCoefDispatch arm, const LevelInput& in,
                                                         const LevelQuant& q, const LevelOutput& out) {
    return run_dequant_only("MaskCoefDispatch::run", arm, in, q, out);
}

std::expected<void, DecoderError> run_proto_dispatch(ProtoDispatch arm, const LevelInput& in, const LevelQuant& q,
                                                     const LevelOutput& out) {
    return run_dequant_only("ProtoDispatch::run", arm, in, q, out);
}

std::expected<void, DecoderError> run_box_dispatch(BoxLevelDispatch arm, const LevelInput& in,
                                                   std::int32_t zero_point, const BoxGeometry& level,
                                                   const LevelOutput& out, float scale) {
    const int a = static_cast<int>(arm);
    InputKind kind;
    bool f16_out = false;
    // Arms 0-11 are DFL and 12-23 are Ltrb; within each group of 12, the first six write f32 and
    // the next six write f16. For example, a = 20 gives kind 2, Ltrb and f16 output. Vector arms
    // 24-27 are dfl_base, 28-31 ltrb and 32 and above dfl_fp16, and they always write f32.
    if (a < 24) {
        kind = static_cast<InputKind>(a % 6);
        f16_out = (a % 12) >= 6;
    } else {
        kind = static_cast<InputKind>((a - 24) % 4);
    }
    if (kind != in.kind || f16_out != out.half) return mismatch("BoxLevelDispatch::run", debug_name(arm));
    const RawGeometry g = raw(level);
    if (a < 24) {
        const bool dfl = a < 12;
        // Inside the typed callback, the output precision and the arm pick one of four scalar
        // kernels.
        with_input(in, [&](const auto* p) {
            if (f16_out) {
                auto* o = static_cast<f16*>(out.data);
                dfl ? dfl_scalar_f16(p, in.size, scale, zero_point, g, o, out.size)
                    : ltrb_scalar_f16(p, in.size, scale, zero_point, g, o, out.size);
            } else {
                auto* o = static_cast<float*>(out.data);
                dfl ? dfl_scalar_f32(p, in.size, scale, zero_point, g, o, out.size)
                    : ltrb_scalar_f32(p, in.size, scale, zero_point, g, o, out.size);
            }
        });
        return {};
    }
    const int k = (a - 24) % 4;
    const auto& t = vector_table();
    detail::BoxFn fn = a < 28 ? t.dfl_base[k] : a < 32 ? t.ltrb[k] : t.dfl_fp16[k];
    if (fn == nullptr) fn = detail::emulated_kernels().dfl_fp16[k];
    fn(in.data, in.size, scale, zero_point, g, static_cast<float*>(out.data), out.size);
    return {};
}

namespace {

std::expected<void, DecoderError> per_channel(const LevelInput& in, std::span<const float> scales,
                                              std::span<const std::int32_t> zero_points, const BoxGeometry& level,
                                              const LevelOutput& out, const AxisMap& axis) {
    // Float inputs carry no per-channel quantization and are turned away with an error. The if
    // constexpr below keeps dfl_per_channel from being instantiated for f16 or float.
    if (in.kind == InputKind::F16 || in.kind == InputKind::F32) {
        return std::unexpected(DecoderError::kernel_dispatch_unreachable(
            "dispatch_dfl_per_channel: float inputs do not support per-channel quant"));
    }
    const RawGeometry g = raw(level);
    with_input(in, [&](const auto* p) {
        using T = std::remove_cvref_t<decltype(*p)>;
        if constexpr (!std::is_same_v<T, f16> && !std::is_same_v<T, float>) {
            if (out.half) {
                dfl_per_channel(p, in.size, scales, zero_points, g, static_cast<f16*>(out.data), out.size, axis);
            } else {
                dfl_per_channel(p, in.size, scales, zero_points, g, static_cast<float*>(out.data), out.size, axis);
            }
        }
    });
    return {};
}

}  // namespace

std::expected<void, DecoderError> dispatch_dfl_per_channel(const LevelInput& in, std::span<const float> scales,
                                                           std::span<const std::int32_t> zero_points,
                                                           const BoxGeometry& level, const LevelOutput& out) {
    // A default AxisMap puts every element on the channel path, so scale k is channel k.
    return per_channel(in, scales, zero_points, level, out, AxisMap{});
}

/// Per-channel DFL boxes whose scales run along the tensor axis with the given step and extent
/// (see `AxisMap`); the feature axis takes the per-bin path.
std::expected<void, DecoderError> dispatch_dfl_per_position(const LevelInput& in, std::span<const float> scales,
                                                            std::span<const std::int32_t> zero_points,
                                                            const BoxGeometry& level, const LevelOutput& out,
                                                            bool nchw, std::uint64_t axis_step,
                                                            std::uint64_t axis_extent) {
    const std::size_t anchors = level.h * level.w;
    const std::size_t C = 4 * level.reg_max;
    AxisMap axis{nchw, axis_step, axis_extent, false};
    // The feature axis is recognised and sent down the cheaper channel path. For example, reg_max
    // 16 and 20x20 anchors give C = 64; NCHW with step 400 and extent 64 qualifies.
    axis.per_feature = axis_extent == C && axis_step == (nchw ? anchors : 1);
    return per_channel(in, scales, zero_points, level, out, axis);
}

// Chooses the table from the impl argument, not g_impl, so it neither reads nor changes the global
// selection.
std::array<float, 4> exp_neon_f32_lanes(VectorImpl impl, std::array<float, 4> x) {
    const auto* n = detail::native_kernels();
    const auto& t = impl == VectorImpl::Native && n ? *n : detail::emulated_kernels();
    std::array<float, 4> r{};
    t.exp4(x.data(), r.data());
    return r;
}

std::array<float, 4> sigmoid_neon_f32_lanes(VectorImpl impl, std::array<float, 4> x) {
    const auto* n = detail::native_kernels();
    const auto& t = impl == VectorImpl::Native && n ? *n : detail::emulated_kernels();
    std::array<float, 4> r{};
    t.sigmoid4(x.data(), r.data());
    return r;
}

std::array<float, 8> sigmoid_neon_f16_lanes(VectorImpl impl, std::array<float, 8> x) {
    const auto* n = detail::native_kernels();
    // Here the native table also needs a non-null sigmoid8 entry before it is used.
    const auto& t = impl == VectorImpl::Native && n && n->sigmoid8 ? *n : detail::emulated_kernels();
    std::array<float, 8> r{};
    t.sigmoid8(x.data(), r.data());
    return r;
}

}  // namespace velmora::decoder::per_scale
