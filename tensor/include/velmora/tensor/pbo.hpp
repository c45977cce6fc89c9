#pragma once

#include <cstdint>
#include <expected>

#include "velmora/tensor/error.hpp"
#include "velmora/tensor/memory.hpp"

namespace velmora::tensor {

/// The pixel-buffer operations a GL back-end supplies for the buffers it owns. Callable from any
/// thread; `delete_buffer` must not wait and does nothing once the GL side is gone.
class PboOps {
public:
    virtual ~PboOps() = default;
    /// Maps the whole buffer for the CPU; the address stays valid until `unmap_buffer(id)`.
    virtual std::expected<void*, TensorError> map_buffer(std::uint32_t id, std::uint64_t size,
                                                         CpuAccess access) = 0;
    virtual std::expected<void, TensorError> unmap_buffer(std::uint32_t id) = 0;
    virtual void delete_buffer(std::uint32_t id) = 0;
};

}  // namespace velmora::tensor
