/*
 * Converts between float and half precision, one value at a time through the bit-level helpers, or
 * in bulk through a kernel picked once per process. The bulk kernel is F16C on x86 when both the
 * CPU and the OS support it, NEON on AArch64, and the scalar loop otherwise. Each vector kernel
 * converts full blocks in hardware and hands the tail, and any block holding a NaN, to the scalar
 * code, so NaN results follow the scalar conversion. f16_kernel_supported and the *_with functions
 * let a caller run a chosen kernel directly.
 */
#include "velmora/common/f16.hpp"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VELMORA_F16_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VELMORA_F16_NEON 1
#endif

namespace velmora {

f16 f16::from_f32(float value) noexcept {
    return f16{f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(value))};
}

float f16::to_f32() const noexcept { return std::bit_cast<float>(f16_bits_to_f32_bits(bits)); }

namespace {

void f32_to_f16_scalar(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = f32_bits_to_f16_bits(std::bit_cast<std::uint32_t>(src[i]));
}

void f16_to_f32_scalar(const std::uint16_t* src, float* dst, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = std::bit_cast<float>(f16_bits_to_f32_bits(src[i]));
}

#if defined(VELMORA_F16_X86)

bool cpu_has_f16c() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // CPUID leaf 1 reports OSXSAVE, AVX and F16C in ECX bits 27, 28 and 29. OSXSAVE must be
    // present before xgetbv below may be executed.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool osxsave = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    const bool f16c = (ecx & (1u << 29)) != 0;
    if (!osxsave || !avx || !f16c) return false;
    // The OS must save the YMM state (XCR0 bits 1 and 2) for 256-bit registers to be usable.
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    return (xcr0_lo & 0x6u) == 0x6u;
}

// The hardware quiets signalling NaNs in both directions, which the reference conversion does not.
// Blocks that hold a NaN are redone by the scalar code; NaN-free data stays on the fast path.
__attribute__((target("avx,f16c"))) void f32_to_f16_f16c(const float* src, std::uint16_t* dst,
                                                         std::size_t n) noexcept {
    std::size_t i = 0;
    // Works in blocks of 8 floats, one 256-bit load each; the last n % 8 values go to the scalar
    // call after the loop.
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(src + i);
        const __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
        // An unordered compare of x with itself is true only in NaN lanes. When any lane is NaN,
        // the whole block of 8 is converted again by the scalar code, overwriting what the
        // hardware stored.
        if (_mm256_movemask_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q)) != 0)
            f32_to_f16_scalar(src + i, dst + i, 8);
    }
    f32_to_f16_scalar(src + i, dst + i, n - i);
}

__attribute__((target("avx,f16c"))) void f16_to_f32_f16c(const std::uint16_t* src, float* dst,
                                                         std::size_t n) noexcept {
    const __m128i abs_mask = _mm_set1_epi16(0x7fff);
    const __m128i inf = _mm_set1_epi16(0x7c00);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
        // A half is NaN when its magnitude bits exceed 0x7c00, meaning an all-ones exponent with a
        // nonzero fraction. The signed 16-bit compare is sound because the mask clears the sign
        // bit. For example, 0x7e00 is flagged, while 0x7c00 (infinity) is not.
        const __m128i is_nan = _mm_cmpgt_epi16(_mm_and_si128(h, abs_mask), inf);
        if (_mm_movemask_epi8(is_nan) != 0) f16_to_f32_scalar(src + i, dst + i, 8);
    }
    f16_to_f32_scalar(src + i, dst + i, n - i);
}

#endif  // VELMORA_F16_X86

#if defined(VELMORA_F16_NEON)

// FCVT quiets signalling NaNs like F16C does, so the same NaN fix-up applies.
void f32_to_f16_neon(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    // Blocks of 4, one 128-bit float vector each; the remainder goes to the scalar call after the
    // loop.
    for (; i + 4 <= n; i += 4) {
        const float32x4_t x = vld1q_f32(src + i);
        vst1_u16(dst + i, vreinterpret_u16_f16(vcvt_f16_f32(x)));
        const uint32x4_t ordered = vceqq_f32(x, x);
        // vceqq_f32(x, x) is all-ones except in NaN lanes, so the lane minimum is zero exactly
        // when the block holds a NaN.
        if (vminvq_u32(ordered) == 0) f32_to_f16_scalar(src + i, dst + i, 4);
    }
    f32_to_f16_scalar(src + i, dst + i, n - i);
}

void f16_to_f32_neon(const std::uint16_t* src, float* dst, std::size_t n) noexcept {
    const uint16x4_t abs_mask = vdup_n_u16(0x7fff);
    const uint16x4_t inf = vdup_n_u16(0x7c00);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint16x4_t h = vld1_u16(src + i);
        vst1q_f32(dst + i, vcvt_f32_f16(vreinterpret_f16_u16(h)));
        // The same magnitude-above-0x7c00 test as the F16C kernel; any nonzero lane maximum means
        // a NaN is present.
        if (vmaxv_u16(vcgt_u16(vand_u16(h, abs_mask), inf)) != 0) f16_to_f32_scalar(src + i, dst + i, 4);
    }
    f16_to_f32_scalar(src + i, dst + i, n - i);
}

#endif  // VELMORA_F16_NEON

detail::F16Kernel pick_kernel() noexcept {
#if defined(VELMORA_F16_X86)
    // An x86 build without usable F16C falls through to Scalar.
    if (cpu_has_f16c()) return detail::F16Kernel::F16c;
#elif defined(VELMORA_F16_NEON)
    return detail::F16Kernel::Neon;
#endif
    return detail::F16Kernel::Scalar;
}

}  // namespace

namespace detail {

bool f16_kernel_supported(F16Kernel kernel) noexcept {
    switch (kernel) {
        case F16Kernel::Scalar:
            return true;
        case F16Kernel::F16c:
#if defined(VELMORA_F16_X86)
            return cpu_has_f16c();
#else
            return false;
#endif
        case F16Kernel::Neon:
#if defined(VELMORA_F16_NEON)
            return true;
#else
            return false;
#endif
    }
    // Reached only for a value outside the enumerators.
    return false;
}

F16Kernel f16_active_kernel() noexcept {
    // A function-local static, so pick_kernel and its CPUID probe run once, on first use, with
    // thread-safe initialisation.
    static const F16Kernel kernel = pick_kernel();
    return kernel;
}

void f32_to_f16_with(F16Kernel kernel, const float* src, std::uint16_t* dst, std::size_t n) noexcept {
    switch (kernel) {
#if defined(VELMORA_F16_X86)
        case F16Kernel::F16c:
            f32_to_f16_f16c(src, dst, n);
            return;
#endif
#if defined(VELMORA_F16_NEON)
        case F16Kernel::Neon:
            f32_to_f16_neon(src, dst, n);
            return;
#endif
        // A kernel not built for this target, such as F16c on AArch64, silently uses the scalar
        // loop.
        default:
            f32_to_f16_scalar(src, dst, n);
            return;
    }
}

void f16_to_f32_with(F16Kernel kernel, const std::uint16_t* src, float* dst, std::size_t n) noexcept {
    switch (kernel) {
#if defined(VELMORA_F16_X86)
        case F16Kernel::F16c:
            f16_to_f32_f16c(src, dst, n);
            return;
#endif
#if defined(VELMORA_F16_NEON)
        case F16Kernel::Neon:
            f16_to_f32_neon(src, dst, n);
            return;
#endif
        default:
            f16_to_f32_scalar(src, dst, n);
            return;
    }
}

}  // namespace detail

std::size_t f32_to_f16(std::span<const float> src, std::span<f16> dst) noexcept {
    // Converts only as many values as the shorter span holds and returns that count; the remaining
    // elements of the longer span are left untouched.
    const std::size_t n = src.size() < dst.size() ? src.size() : dst.size();
    // f16 is a standard-layout wrapper of one uint16_t (static_assert in the header).
    detail::f32_to_f16_with(detail::f16_active_kernel(), src.data(),
                            reinterpret_cast<std::uint16_t*>(dst.data()), n);
    return n;
}

std::size_t f16_to_f32(std::span<const f16> src, std::span<float> dst) noexcept {
    const std::size_t n = src.size() < dst.size() ? src.size() : dst.size();
    detail::f16_to_f32_with(detail::f16_active_kernel(), reinterpret_cast<const std::uint16_t*>(src.data()),
                            dst.data(), n);
    return n;
}

}  // namespace velmora
