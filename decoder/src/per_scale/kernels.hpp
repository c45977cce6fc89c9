#pragma once
// Internal interface between the dispatchers and the kernel translation units. The vector kernels
// are compiled once per implementation (native NEON, NEON with fp16 arithmetic, lane emulation with
// and without x86 FMA) and handed out as function tables; their bodies use only raw pointers so that
// translation units built for other instruction sets share no inline code with the rest.

#include <cstddef>
#include <cstdint>

namespace velmora::decoder::per_scale::detail {

/// A level's geometry as the kernels read it.
struct RawGeometry {
    std::size_t anchors = 0;
    std::size_t reg_max = 1;
    float stride = 1.0f;
    const float* anchor_x = nullptr;
    std::size_t anchor_x_size = 0;
    const float* anchor_y = nullptr;
    std::size_t anchor_y_size = 0;
};

/// Input element kinds of the vector kernels, in arm order.
enum class IntKind : std::uint8_t { I8, U8, I16, U16 };

using DequantFn = void (*)(const void* q, std::size_t n, float scale, std::int32_t zero_point, float* out);
using ScoreFn = void (*)(const void* q, std::size_t n, float scale, std::int32_t zero_point, bool apply_sigmoid,
                         float* out);
using BoxFn = void (*)(const void* q, std::size_t n_in, float scale, std::int32_t zero_point,
                       const RawGeometry& level, float* out, std::size_t n_out);
using Lanes4Fn = void (*)(const float* in, float* out);
using Lanes8Fn = void (*)(const float* in, float* out);

/// One implementation of the vector arms; entries are indexed by `IntKind`. The fp16 entries are
/// null where the implementation has no half-precision arithmetic.
struct VectorKernels {
    DequantFn dequant[4];
    ScoreFn score_base[4];
    ScoreFn score_fp16[4];
    ScoreFn score_fused[4];
    BoxFn dfl_base[4];
    BoxFn dfl_fp16[4];
    BoxFn ltrb[4];
    Lanes4Fn exp4;
    Lanes4Fn sigmoid4;
    Lanes8Fn sigmoid8;
};

/// The lane emulation (with hardware FMA, AVX2 and AVX-512 on x86 processors that have them).
const VectorKernels& emulated_kernels();
/// The portable build of the lane emulation.
const VectorKernels& emulated_generic_kernels();

#if defined(__x86_64__)
/// The x86-64 builds of the lane emulation: every kernel on SSE4.1 lanes (one NEON vector per
/// register); that table with the element-wise and DFL kernels on AVX2 with FMA; and those on
/// AVX-512 (F, BW, DQ, VL, VBMI). All three need AVX2 and FMA: call one only when the matching
/// predicate holds.
const VectorKernels& emulated_sse_kernels();
const VectorKernels& emulated_fma_kernels();
const VectorKernels& emulated_avx512_kernels();
bool cpu_has_avx2_fma();
bool cpu_has_avx512();
#endif
/// The AArch64 kernels, or null on other processors. Their fp16 entries are set only when the
/// processor reports fp16 arithmetic.
const VectorKernels* native_kernels();

#if defined(__aarch64__)
/// The half-precision entries of the native kernels (built with fp16 arithmetic enabled).
void fill_native_fp16(VectorKernels& table);
#endif

/// A broken kernel precondition (a slice shorter than the plan guarantees): a programming error
/// that ends the process with the message rather than touching memory outside a slice.
[[noreturn]] void index_fault(const char* what);

/// The scalar logistic: libm `expf`, then a true division.
float sigmoid_scalar(float x);

}  // namespace velmora::decoder::per_scale::detail
