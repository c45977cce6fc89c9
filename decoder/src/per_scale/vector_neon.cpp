// The AArch64 Advanced SIMD kernels (base NEON; the fp16 entries come from vector_neon_fp16.cpp).
#define VELMORA_VEC_NS neon_base
#include "lanes_neon.hpp"
#include "vector_body.hpp"

namespace velmora::decoder::per_scale::detail {

VectorKernels native_base_kernels() { return neon_base::make_table<neon_base::Neon, false>(); }

}  // namespace velmora::decoder::per_scale::detail
