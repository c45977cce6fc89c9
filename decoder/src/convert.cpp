// Element conversions of output arrays into f32.

#include "velmora/decoder/convert.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "elements.hpp"

namespace velmora::decoder {

// Returns 1 / (1 + r), where r is rebuilt from x by splitting an integer into exponent and
// fraction parts; inputs beyond ±80 skip that path.
float fast_sigmoid(float x) {
    // Past ±80 the result is exactly 1 or 0: x = 100 gives 1 * 0.5 + 0.5 = 1 and x = -100 gives
    // -0.5 + 0.5 = 0. A NaN fails this test and goes on to the integer path with i = 0.
    if (std::fabs(x) > 80.0f) {
        return std::copysign(1.0f, x) * 0.5f + 0.5f;
    }
    constexpr float kC0 = std::bit_cast<float>(0xCB38AA3Bu);  // nearest f32 to -2^23 / ln 2
    constexpr float kC1 = std::bit_cast<float>(0x27ACA418u);
    constexpr float kC2 = std::bit_cast<float>(0x33A85ADAu);
    constexpr float kC3 = std::bit_cast<float>(0x3F803884u);
    // By kC0, t holds -x / ln 2 in units of 2^-23, the weight of one fraction bit of an f32.
    const float t = x * kC0;
    // |t| <= 80 x 12102203 fits in 32 bits; a NaN converts to 0.
    const std::int32_t i = t != t ? 0 : static_cast<std::int32_t>(t);
    // m and e split i so that i = e + m with 0 <= m < 2^23, also for negative i: i = -1 gives m =
    // 0x7FFFFF and e = 0xFF800000, which is -2^23.
    const float m = static_cast<float>(i & 0x007FFFFF);
    const std::uint32_t e = static_cast<std::uint32_t>(i) & 0xFF800000u;
    // p is a quadratic in the fraction part m, with coefficients kC1, kC2 and kC3.
    const float p = (m * kC1 + kC2) * m + kC3;
    // e is a whole multiple of 2^23, so adding it to the bit pattern of p moves p's exponent field
    // by floor(i / 2^23); for negative e the unsigned sum wraps, which amounts to a subtraction.
    const float r = std::bit_cast<float>(e + std::bit_cast<std::uint32_t>(p));
    return 1.0f / (r + 1.0f);
}

namespace {

/// Whether the view's elements fill a gapless run of addresses, whatever the axis order or signs.
template <class T>
bool is_contiguous(const View<T>& view) {
    // Rank 1 needs no sort: an axis of one or no element is always gapless, otherwise its step
    // must be ±1. Rank 0 falls through to the loop below, which then returns true.
    if (view.rank == 1) return view.shape[0] <= 1 || view.strides[0] == 1 || view.strides[0] == -1;
    std::array<std::size_t, kMaxAxes> order{};
    for (std::size_t a = 0; a < view.rank; ++a) order[a] = a;
    const auto magnitude = [&](std::size_t a) {
        return view.strides[a] < 0 ? -static_cast<std::uint64_t>(view.strides[a])
                                   : static_cast<std::uint64_t>(view.strides[a]);
    };
    // Axes are ordered by stride magnitude, so a transposed or reversed layout is tested as if it
    // were row-major.
    std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(view.rank),
                     [&](std::size_t a, std::size_t b) { return magnitude(a) < magnitude(b); });
    // Each non-unit axis must step by the product of the extents of all smaller-stride axes.
    // Example: shape [2, 3] with strides [1, 2] sorts to axes 0, 1; axis 0 steps 1, step becomes
    // 2, and axis 1 matches it. Unit axes never fail and multiply step by 1.
    std::uint64_t step = 1;
    for (std::size_t k = 0; k < view.rank; ++k) {
        const std::size_t a = order[k];
        if (view.shape[a] != 1 && magnitude(a) != step) return false;
        step *= view.shape[a];
    }
    return true;
}

/// Converts every element with `f` into a new array. A contiguous input is converted in address
/// order and keeps its strides (a transposed or reversed input stays so); any other input is
/// gathered in logical row-major order.
template <class T, class F>
ArrayF32 map_array_to_f32(const View<T>& view, F&& f) {
    ArrayF32 out;
    out.shape.assign(view.dims().begin(), view.dims().end());
    const std::uint64_t n = view.size();
    // An empty view yields no values and all-zero strides; the contiguity test is skipped.
    if (n == 0) {
        out.strides.assign(view.rank, 0);
        return out;
    }
    out.values.resize(n);
    if (is_contiguous(view)) {
        // The lowest address: every axis with a negative step taken at its last index.
        std::int64_t low = 0;
        for (std::size_t a = 0; a < view.rank; ++a) {
            if (view.strides[a] < 0) low += static_cast<std::int64_t>(view.shape[a] - 1) * view.strides[a];
        }
        // base points at the lowest address, so the n elements are base[0] to base[n - 1] and the
        // output keeps the input's memory order.
        const T* base = view.data + low;
        for (std::uint64_t k = 0; k < n; ++k) out.values[k] = f(base[k]);
        out.strides.assign(view.strides.begin(), view.strides.begin() + static_cast<std::ptrdiff_t>(view.rank));
        // offset locates logical index zero: shape [3] with stride -1 gives low = -2, values[k] =
        // f(data[k - 2]), and logical index i sits at values[2 - i].
        out.offset = static_cast<std::size_t>(-low);
        return out;
    }
    float* dst = out.values.data();
    // Otherwise values are gathered in for_each order and the strides are rebuilt row-major: shape
    // [2, 3] gives strides [3, 1].
    view.for_each([&](const T& v) { *dst++ = f(v); });
    out.strides.resize(view.rank);
    std::int64_t step = 1;
    for (std::size_t a = view.rank; a-- > 0;) {
        out.strides[a] = step;
        step *= static_cast<std::int64_t>(view.shape[a]);
    }
    return out;
}

}  // namespace

template <class T>
ArrayF32 sigmoid_array(const View<T>& view) {
    return map_array_to_f32(view, [](const T& v) { return fast_sigmoid(detail::to_f32(v)); });
}

ArrayF32 narrow_f64_array(const View<double>& view) {
    return map_array_to_f32(view, [](double v) { return static_cast<float>(v); });
}

ArrayF32 widen_f16_array(const View<f16>& view) {
    // Exact, except that a NaN comes out quiet: its payload moves to the top of the fraction.
    return map_array_to_f32(view, [](f16 v) {
        const std::uint32_t bits = f16_bits_to_f32_bits(v.bits);
        // A NaN has every exponent bit set and a non-zero fraction; only then is bit 22 forced on.
        const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
        return std::bit_cast<float>(nan ? bits | 0x00400000u : bits);
    });
}

template <class Q>
ArrayF32 dequantize_array(const View<Q>& view, float scale, std::int32_t zero_point) {
    const auto z = static_cast<float>(zero_point);
    // Example: q = 130, zero_point = 128, scale = 0.5 gives (130 - 128) * 0.5 = 1.0.
    return map_array_to_f32(view, [=](Q q) { return (static_cast<float>(q) - z) * scale; });
}

template <class Q>
ArrayF32 scale_offset_array(const View<Q>& view, float scale, float offset) {
    return map_array_to_f32(view, [=](Q q) { return static_cast<float>(q) * scale + offset; });
}

template <class Q>
ArrayF32 scale_array(const View<Q>& view, float scale) {
    return map_array_to_f32(view, [=](Q q) { return static_cast<float>(q) * scale; });
}

template <class Q>
ArrayF32 cast_array_to_f32(const View<Q>& view) {
    return map_array_to_f32(view, [](Q q) { return static_cast<float>(q); });
}

// Unlike dequantize_array, a non-zero zero point is folded into one offset, -zero_point * scale,
// so each element is one multiply and one add; the rounding can differ in the last bit from (q -
// z) * scale.
template <class Q>
void convert_slice_to_f32(std::span<const Q> input, std::int32_t zero_point, std::span<float> output, float scale) {
    // A length mismatch ends the process after a message to stderr, whether or not NDEBUG is set.
    if (input.size() != output.size()) {
        std::fputs("assertion failed: input.len() == output.len()\n", stderr);
        std::abort();
    }
    // With a zero zero point the offset term is dropped and each output is q * scale.
    if (zero_point == 0) {
        for (std::size_t i = 0; i < input.size(); ++i) output[i] = static_cast<float>(input[i]) * scale;
        return;
    }
    // Example: zero_point = 1, scale = 0.5 gives offset -0.5, so q = 3 becomes 1.5 - 0.5 = 1.0.
    const float offset = -(static_cast<float>(zero_point) * scale);
    for (std::size_t i = 0; i < input.size(); ++i) output[i] = static_cast<float>(input[i]) * scale + offset;
}

// sigmoid_array is instantiated for f16, f32 and f64 elements; the macro below instantiates every
// integer conversion for the six 8-, 16- and 32-bit integer types.
template ArrayF32 sigmoid_array<f16>(const View<f16>&);
template ArrayF32 sigmoid_array<float>(const View<float>&);
template ArrayF32 sigmoid_array<double>(const View<double>&);
#define VELMORA_INT_CONVERT(Q)                                                         \
    template ArrayF32 dequantize_array<Q>(const View<Q>&, float, std::int32_t);        \
    template ArrayF32 scale_offset_array<Q>(const View<Q>&, float, float);              \
    template ArrayF32 scale_array<Q>(const View<Q>&, float);                            \
    template ArrayF32 cast_array_to_f32<Q>(const View<Q>&);                             \
    template void convert_slice_to_f32<Q>(std::span<const Q>, std::int32_t, std::span<float>, float);
VELMORA_INT_CONVERT(std::int8_t)
VELMORA_INT_CONVERT(std::uint8_t)
VELMORA_INT_CONVERT(std::int16_t)
VELMORA_INT_CONVERT(std::uint16_t)
VELMORA_INT_CONVERT(std::int32_t)
VELMORA_INT_CONVERT(std::uint32_t)
#undef VELMORA_INT_CONVERT

}  // namespace velmora::decoder
