#pragma once

#include <cstdint>
#include <optional>

struct stat;

namespace velmora::tensor::detail {

// The kernel-facing calls of DMA storage, behind one operation table so that tests can point them
// at a fake heap (memfd-backed) and a fake render node.
struct DeviceOps {
    const char* cma_heap_path = "/dev/dma_heap/linux,cma";
    const char* system_heap_path = "/dev/dma_heap/system";
    const char* render_node_path = "/dev/dri/renderD128";
    int (*open)(const char* path, int flags) = nullptr;
    int (*ioctl)(int fd, unsigned long request, void* arg) = nullptr;
    /// Used where a descriptor is classified by its device number (adoption of a descriptor).
    int (*fstat)(int fd, struct stat* st) = nullptr;
};

/// The table in use (the real system calls unless a test replaced them).
const DeviceOps& device_ops() noexcept;
/// Replaces the table (null restores the real one) and forgets the shared render node so that the
/// next import opens it again through the new table.
void set_device_ops_for_testing(const DeviceOps* ops);

inline constexpr unsigned long kDmaHeapIoctlAlloc = 0xC0184800ul;
inline constexpr unsigned long kDrmIoctlPrimeFdToHandle = 0xC00C642Eul;
inline constexpr unsigned long kDrmIoctlGemClose = 0x40086409ul;
inline constexpr unsigned long kDmaBufIoctlSync = 0x40086200ul;
inline constexpr std::uint32_t kDmaHeapFdFlags = 0x80002u;  // O_RDWR | O_CLOEXEC

inline constexpr std::uint64_t kDmaBufSyncRead = 1;
inline constexpr std::uint64_t kDmaBufSyncWrite = 2;
inline constexpr std::uint64_t kDmaBufSyncEnd = 4;

struct DmaHeapAllocationData {
    std::uint64_t len;
    std::uint32_t fd;
    std::uint32_t fd_flags;
    std::uint64_t heap_flags;
};
struct DrmPrimeHandle {
    std::uint32_t handle;
    std::uint32_t flags;
    std::int32_t fd;
};
struct DrmGemClose {
    std::uint32_t handle;
    std::uint32_t pad;
};
struct DmaBufSync {
    std::uint64_t flags;
};

/// Imports a DMA-BUF on the shared render node; none when the node is unavailable or refuses.
std::optional<std::uint32_t> drm_import(int fd, bool imported);
/// Closes a GEM handle on the shared render node (nothing when the node is unavailable).
void drm_close(std::uint32_t handle);
/// DMA_BUF_IOCTL_SYNC with the given flags; 0 or the error number.
int dma_buf_sync(int fd, std::uint64_t flags);

}  // namespace velmora::tensor::detail
