// The x86-64 lane emulation with the element-wise kernels and the single-precision DFL kernel on
// sixteen AVX-512 lanes; everything else is the AVX2/FMA build's. Used only after the processor
// reported AVX-512 F, BW, DQ, VL and VBMI.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels.hpp"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined" register, which its own
// uninitialised-use warnings flag wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx2,fma")
#define VELMORA_VEC_NS emu_avx512
#include "lanes_avx512.hpp"
#include "lanes_sse.hpp"
#include "vector_body.hpp"
#include "wide_body.hpp"

namespace velmora::decoder::per_scale::detail {

const VectorKernels& emulated_avx512_kernels() {
    static const VectorKernels table = [] {
        using emu_avx512::Avx512;
        VectorKernels t = emulated_fma_kernels();
        t.dequant[0] = emu_avx512::dequant_wide<Avx512, std::int8_t>;
        t.dequant[1] = emu_avx512::dequant_wide<Avx512, std::uint8_t>;
        t.dequant[2] = emu_avx512::dequant_wide<Avx512, std::int16_t>;
        t.dequant[3] = emu_avx512::dequant_wide<Avx512, std::uint16_t>;
        t.score_fused[0] = emu_avx512::score_fused_wide<Avx512, std::int8_t>;
        t.score_fused[1] = emu_avx512::score_fused_wide<Avx512, std::uint8_t>;
        t.score_fused[2] = emu_avx512::score_fused_wide<Avx512, std::int16_t>;
        t.score_fused[3] = emu_avx512::score_fused_wide<Avx512, std::uint16_t>;
        t.dfl_base[0] = emu_avx512::dfl_kernel_wide<Avx512, std::int8_t>;
        t.dfl_base[1] = emu_avx512::dfl_kernel_wide<Avx512, std::uint8_t>;
        t.dfl_base[2] = emu_avx512::dfl_kernel_wide<Avx512, std::int16_t>;
        t.dfl_base[3] = emu_avx512::dfl_kernel_wide<Avx512, std::uint16_t>;
        return t;
    }();
    return table;
}

}  // namespace velmora::decoder::per_scale::detail
