// The lane emulation of the vector kernels, in portable code.
#define VELMORA_VEC_NS emu_generic
#define VELMORA_VEC_FP16 1
#include "lanes_emu.hpp"
#include "vector_body.hpp"

namespace velmora::decoder::per_scale::detail {

const VectorKernels& emulated_generic_kernels() {
    static const VectorKernels table = emu_generic::make_table<emu_generic::Emu, true>();
    return table;
}

}  // namespace velmora::decoder::per_scale::detail
