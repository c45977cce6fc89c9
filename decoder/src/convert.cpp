// Element conversions of output arrays into f32.

#include "velmora/decoder/convert.hpp"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "elements.hpp"

namespace velmora::decoder {

float fast_sigmoid(float x) {
    if (std::fabs(x) > 80.0f) {
        return std::copysign(1.0f, x) * 0.5f + 0.5f;
    }
    constexpr float kC0 = std::bit_cast<float>(0xCB38AA3Bu);  // nearest f32 to -2^23 / ln 2
    constexpr float kC1 = std::bit_cast<float>(0x27ACA418u);
    constexpr float kC2 = std::bit_cast<float>(0x33A85ADAu);
    constexpr float kC3 = std::bit_cast<float>(0x3F803884u);
    const float t = x * kC0;
    // |t| <= 80 x 12102203 fits in 32 bits; a NaN converts to 0.
    const std::int32_t i = t != t ? 0 : static_cast<std::int32_t>(t);
    const float m = static_cast<float>(i & 0x007FFFFF);
    const std::uint32_t e = static_cast<std::uint32_t>(i) & 0xFF800000u;
    const float p = (m * kC1 + kC2) * m + kC3;
    const float r = std::bit_cast<float>(e + std::bit_cast<std::uint32_t>(p));
    return 1.0f / (r + 1.0f);
}

namespace {

template <class T, class F>
ArrayF32 map_to_f32(const View<T>& view, F&& f) {
    ArrayF32 out;
    out.shape.assign(view.dims().begin(), view.dims().end());
    out.values.reserve(view.size());
    view.for_each([&](const T& v) { out.values.push_back(f(v)); });
    return out;
}

}  // namespace

template <class T>
ArrayF32 sigmoid_array(const View<T>& view) {
    return map_to_f32(view, [](const T& v) { return fast_sigmoid(detail::to_f32(v)); });
}

ArrayF32 narrow_f64_array(const View<double>& view) {
    return map_to_f32(view, [](double v) { return static_cast<float>(v); });
}

ArrayF32 widen_f16_array(const View<f16>& view) {
    // Exact, except that a NaN comes out quiet: its payload moves to the top of the fraction.
    return map_to_f32(view, [](f16 v) {
        const std::uint32_t bits = f16_bits_to_f32_bits(v.bits);
        const bool nan = (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0;
        return std::bit_cast<float>(nan ? bits | 0x00400000u : bits);
    });
}

template <class Q>
ArrayF32 dequantize_array(const View<Q>& view, float scale, std::int32_t zero_point) {
    const auto z = static_cast<float>(zero_point);
    return map_to_f32(view, [=](Q q) { return (static_cast<float>(q) - z) * scale; });
}

template <class Q>
ArrayF32 scale_offset_array(const View<Q>& view, float scale, float offset) {
    return map_to_f32(view, [=](Q q) { return static_cast<float>(q) * scale + offset; });
}

template <class Q>
ArrayF32 scale_array(const View<Q>& view, float scale) {
    return map_to_f32(view, [=](Q q) { return static_cast<float>(q) * scale; });
}

template <class Q>
ArrayF32 cast_array_to_f32(const View<Q>& view) {
    return map_to_f32(view, [](Q q) { return static_cast<float>(q); });
}

template <class Q>
void convert_slice_to_f32(std::span<const Q> input, std::int32_t zero_point, std::span<float> output, float scale) {
    if (input.size() != output.size()) {
        std::fputs("assertion failed: input.len() == output.len()\n", stderr);
        std::abort();
    }
    if (zero_point == 0) {
        for (std::size_t i = 0; i < input.size(); ++i) output[i] = static_cast<float>(input[i]) * scale;
        return;
    }
    const float offset = -(static_cast<float>(zero_point) * scale);
    for (std::size_t i = 0; i < input.size(); ++i) output[i] = static_cast<float>(input[i]) * scale + offset;
}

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
