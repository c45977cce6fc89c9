// The lane emulation built for x86-64 processors with FMA and AVX2: the same code as
// vector_emu.cpp, so that the fused multiply-adds are single instructions and the lane loops
// vectorise. Used only after the processor reported both features.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels.hpp"

#pragma GCC target("avx2,fma")
#define VELMORA_VEC_NS emu_fma
#define VELMORA_VEC_FP16 1
#include "lanes_emu.hpp"
#include "vector_body.hpp"

namespace velmora::decoder::per_scale::detail {

const VectorKernels& emulated_fma_kernels() {
    static const VectorKernels table = emu_fma::make_table<emu_fma::Emu, true>();
    return table;
}

}  // namespace velmora::decoder::per_scale::detail
