// The lane emulation built for x86-64 processors with FMA and AVX2: the kernels of vector_emu.cpp
// over the SSE/FMA lane backend (lanes_sse.hpp), bit-identical to the portable emulation, with the
// element-wise kernels and the single-precision DFL kernel on eight lanes. Used only after the
// processor reported both features.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels.hpp"

#pragma GCC target("avx2,fma")
#define VELMORA_VEC_NS emu_fma
#define VELMORA_VEC_FP16 1
#include "lanes_sse.hpp"
#include "vector_body.hpp"
#include "wide_body.hpp"

namespace velmora::decoder::per_scale::detail {

const VectorKernels& emulated_sse_kernels() {
    static const VectorKernels table = emu_fma::make_table<emu_fma::Sse, true>();
    return table;
}

const VectorKernels& emulated_fma_kernels() {
    static const VectorKernels table = [] {
        using emu_fma::Avx;
        VectorKernels t = emulated_sse_kernels();
        t.dequant[0] = emu_fma::dequant_wide<Avx, std::int8_t>;
        t.dequant[1] = emu_fma::dequant_wide<Avx, std::uint8_t>;
        t.dequant[2] = emu_fma::dequant_wide<Avx, std::int16_t>;
        t.dequant[3] = emu_fma::dequant_wide<Avx, std::uint16_t>;
        t.score_fused[0] = emu_fma::score_fused_wide<Avx, std::int8_t>;
        t.score_fused[1] = emu_fma::score_fused_wide<Avx, std::uint8_t>;
        t.score_fused[2] = emu_fma::score_fused_wide<Avx, std::int16_t>;
        t.score_fused[3] = emu_fma::score_fused_wide<Avx, std::uint16_t>;
        t.dfl_base[0] = emu_fma::dfl_kernel_wide<Avx, std::int8_t>;
        t.dfl_base[1] = emu_fma::dfl_kernel_wide<Avx, std::uint8_t>;
        t.dfl_base[2] = emu_fma::dfl_kernel_wide<Avx, std::int16_t>;
        t.dfl_base[3] = emu_fma::dfl_kernel_wide<Avx, std::uint16_t>;
        return t;
    }();
    return table;
}

}  // namespace velmora::decoder::per_scale::detail
