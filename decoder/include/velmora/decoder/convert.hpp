#pragma once

#include <cstdint>
#include <span>

#include "velmora/common/f16.hpp"
#include "velmora/decoder/view.hpp"

namespace velmora::decoder {

/// The logistic function by the exponent bit trick: bit-exact across platforms, 0.49956918 at 0
/// and NaN, exactly 1 above 80 and +0 below -80.
float fast_sigmoid(float x);

/// `fast_sigmoid` of every element (f16 widened exactly, f64 rounded to f32 first), into a new
/// row-major array of the view's shape.
template <class T>
ArrayF32 sigmoid_array(const View<T>& view);

/// Every element rounded to the nearest f32 (beyond the range: infinity), row-major.
ArrayF32 narrow_f64_array(const View<double>& view);
/// Every element widened exactly, row-major.
ArrayF32 widen_f16_array(const View<f16>& view);
/// (q - zero_point) x scale of every element, both converted to f32 before the subtraction.
template <class Q>
ArrayF32 dequantize_array(const View<Q>& view, float scale, std::int32_t zero_point);

/// q x scale + offset of every element (the caller passes offset = -(zero_point x scale)).
template <class Q>
ArrayF32 scale_offset_array(const View<Q>& view, float scale, float offset);
/// q x scale of every element.
template <class Q>
ArrayF32 scale_array(const View<Q>& view, float scale);
/// Every element converted to f32 by value (rounded beyond 2^24).
template <class Q>
ArrayF32 cast_array_to_f32(const View<Q>& view);

/// q x scale, plus -(zero_point x scale) when the zero point is not 0, for every element. The
/// lengths must be equal (the caller sizes the output).
template <class Q>
void convert_slice_to_f32(std::span<const Q> input, std::int32_t zero_point, std::span<float> output, float scale);

}  // namespace velmora::decoder
