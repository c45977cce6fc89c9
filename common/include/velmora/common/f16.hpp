#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

/// Converts an f32 bit pattern to IEEE 754 binary16 bits, rounding to nearest, ties to even.
/// Overflow gives infinity; NaN keeps its sign and the top ten payload bits, and a payload that
/// would become zero becomes 1 so the result stays a NaN (the quiet bit is not forced).
constexpr std::uint16_t f32_bits_to_f16_bits(std::uint32_t f) noexcept {
    const auto sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
    const std::uint32_t abs = f & 0x7fffffffu;
    if (abs >= 0x7f800000u) {
        if (abs == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
        auto nan = static_cast<std::uint16_t>(0x7c00u | ((abs & 0x007fffffu) >> 13));
        if (nan == 0x7c00u) nan = 0x7c01u;
        return static_cast<std::uint16_t>(sign | nan);
    }
    // 65520 is halfway between 65504 (largest finite, odd mantissa) and 65536: it and above round to inf.
    if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
    if (abs < 0x38800000u) {
        // Below 2^-14: an f16 subnormal or zero. 2^-25 itself ties with zero and rounds to it.
        if (abs <= 0x33000000u) return sign;
        const std::uint32_t exp = abs >> 23;
        const std::uint32_t mant = (abs & 0x007fffffu) | 0x00800000u;
        const std::uint32_t shift = 126u - exp;  // 14..24
        std::uint32_t r = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t half = 1u << (shift - 1u);
        if (rem > half || (rem == half && (r & 1u))) ++r;  // may carry into the smallest normal
        return static_cast<std::uint16_t>(sign | r);
    }
    std::uint32_t r = (abs - 0x38000000u) >> 13;  // rebias the exponent from 127 to 15
    const std::uint32_t rem = abs & 0x1fffu;
    if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;  // a carry moves into the exponent
    return static_cast<std::uint16_t>(sign | r);
}

/// Converts binary16 bits to the f32 bit pattern of the same value (exact; NaN payloads are kept,
/// a signalling NaN stays signalling).
constexpr std::uint32_t f16_bits_to_f32_bits(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    const std::uint32_t mant = h & 0x03ffu;
    if (exp == 0x1fu) return sign | 0x7f800000u | (mant << 13);
    if (exp == 0) {
        if (mant == 0) return sign;
        // Subnormal: mant * 2^-24. Normalise so the leading one becomes the implicit bit.
        std::uint32_t top = 9;
        while ((mant >> top) == 0) --top;
        return sign | ((top + 103u) << 23) | ((mant << (23u - top)) & 0x007fffffu);
    }
    return sign | ((exp + 112u) << 23) | (mant << 13);
}

/// An IEEE 754 binary16 value held as its bits: the element type "f16" of tensors. Arithmetic goes
/// through f32.
struct f16 {
    std::uint16_t bits = 0;

    static constexpr f16 from_bits(std::uint16_t b) noexcept { return f16{b}; }
    static f16 from_f32(float value) noexcept;
    float to_f32() const noexcept;

    friend constexpr bool operator==(f16, f16) = default;  // bitwise: NaN equals the same NaN
};
static_assert(sizeof(f16) == 2 && alignof(f16) == 2, "f16 must be layout-compatible with uint16_t");

/// Converts min(src.size(), dst.size()) values and returns that count. Bit-exact with the scalar
/// functions above on every input; uses F16C on x86-64 when the processor has it, NEON on aarch64.
std::size_t f32_to_f16(std::span<const float> src, std::span<f16> dst) noexcept;
/// Converts min(src.size(), dst.size()) values and returns that count.
std::size_t f16_to_f32(std::span<const f16> src, std::span<float> dst) noexcept;

namespace detail {

/// The conversion kernels, for tests and benchmarks; the public functions dispatch among them.
enum class F16Kernel { Scalar, F16c, Neon };

/// Whether the running processor can execute `kernel`.
bool f16_kernel_supported(F16Kernel kernel) noexcept;
/// The kernel the public functions use.
F16Kernel f16_active_kernel() noexcept;
/// Runs one kernel; `kernel` must be supported.
void f32_to_f16_with(F16Kernel kernel, const float* src, std::uint16_t* dst, std::size_t n) noexcept;
void f16_to_f32_with(F16Kernel kernel, const std::uint16_t* src, float* dst, std::size_t n) noexcept;

}  // namespace detail

}  // namespace velmora
