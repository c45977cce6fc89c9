// The AArch64 kernels that compute in half precision; this file is built with the fp16 extension
// enabled and its entries are used only when the processor reports fp16 arithmetic.
#define VELMORA_VEC_NS neon_fp16
#define VELMORA_VEC_FP16 1
#include "lanes_neon.hpp"
#include "vector_body.hpp"

namespace velmora::decoder::per_scale::detail {

void fill_native_fp16(VectorKernels& table) {
    const VectorKernels half = neon_fp16::make_table<neon_fp16::Neon, true>();
    for (int i = 0; i < 4; ++i) {
        table.score_fp16[i] = half.score_fp16[i];
        table.dfl_fp16[i] = half.dfl_fp16[i];
    }
    table.sigmoid8 = half.sigmoid8;
}

}  // namespace velmora::decoder::per_scale::detail
