#pragma once

#include <cstdint>
#include <optional>

#include "velmora/tensor/device_ops.hpp"

namespace velmora::tensor::detail {

/// Imports a DMA-BUF on the shared render node; none when the node is unavailable or refuses.
std::optional<std::uint32_t> drm_import(int fd, bool imported);
/// Closes a GEM handle on the shared render node (nothing when the node is unavailable).
void drm_close(std::uint32_t handle);
/// DMA_BUF_IOCTL_SYNC with the given flags; 0 or the error number.
int dma_buf_sync(int fd, std::uint64_t flags);

}  // namespace velmora::tensor::detail
