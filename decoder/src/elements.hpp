#pragma once
// Element access shared by the floating-point kernels.

#include <bit>
#include <cstdint>
#include <type_traits>

#include "velmora/common/f16.hpp"
#include "velmora/decoder/candidates.hpp"

namespace velmora::decoder::detail {

/// The comparison value of an element (f16 widened exactly).
template <class T>
inline CompareType<T> load(const T& v) {
    if constexpr (std::is_same_v<T, f16>) {
        return std::bit_cast<float>(f16_bits_to_f32_bits(v.bits));
    } else {
        return v;
    }
}

/// The f32 value of an element: f16 widened exactly, f64 rounded to nearest.
template <class T>
inline float to_f32(const T& v) {
    if constexpr (std::is_same_v<T, f16>) {
        return std::bit_cast<float>(f16_bits_to_f32_bits(v.bits));
    } else {
        return static_cast<float>(v);
    }
}

/// IEEE 754 minNum and maxNum: a NaN operand gives the other operand.
inline float min_num(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}
inline float max_num(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b > a ? b : a;
}

/// A key whose unsigned order is the IEEE 754 totalOrder of f32 scores.
inline std::uint32_t total_order_key(float score) {
    const auto bits = std::bit_cast<std::uint32_t>(score);
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

}  // namespace velmora::decoder::detail
