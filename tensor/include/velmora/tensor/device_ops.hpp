#pragma once

// The kernel-facing calls of DMA storage (heap devices, the DRM render node, DMA-BUF ioctls and the
// device-number test that tells a DMA-BUF from shared memory), behind one operation table. The real
// system calls are the default; test stand-ins (fakes/dma) replace the table for their lifetime.

#include <cstdint>

struct stat;

namespace velmora::tensor::detail {

struct DeviceOps {
    const char* cma_heap_path = "/dev/dma_heap/linux,cma";
    const char* system_heap_path = "/dev/dma_heap/system";
    const char* render_node_path = "/dev/dri/renderD128";
    int (*open)(const char* path, int flags) = nullptr;
    int (*ioctl)(int fd, unsigned long request, void* arg) = nullptr;
    /// The stat of a descriptor: its device number classifies adopted descriptors (major 0, minor 9
    /// or 10 is a DMA-BUF), its size bounds DMA buffers.
    int (*fstat)(int fd, struct stat* st) = nullptr;
};

/// The table in use (the real system calls unless a test replaced them).
const DeviceOps& device_ops() noexcept;
/// Replaces the table (null restores the real one) and forgets the shared render node so that the
/// next import opens it again through the new table. `ops` must outlive its use.
void set_device_ops_for_testing(const DeviceOps* ops);

// Request numbers and records of the Linux DMA-heap, DMA-BUF and DRM interfaces (checked against
// the kernel's and libdrm's headers where the library is built).
inline constexpr unsigned long kDmaHeapIoctlAlloc = 0xC0184800ul;
inline constexpr unsigned long kDrmIoctlPrimeFdToHandle = 0xC00C642Eul;
inline constexpr unsigned long kDrmIoctlGemClose = 0x40086409ul;
inline constexpr unsigned long kDmaBufIoctlSync = 0x40086200ul;
inline constexpr std::uint32_t kDmaHeapFdFlags = 0x80002u;  // O_RDWR | O_CLOEXEC

inline constexpr std::uint64_t kDmaBufSyncRead = 1;
inline constexpr std::uint64_t kDmaBufSyncWrite = 2;
inline constexpr std::uint64_t kDmaBufSyncEnd = 4;

/// Device minor numbers under major 0 that mark a DMA-BUF.
inline constexpr unsigned kDmaBufMinorA = 9;
inline constexpr unsigned kDmaBufMinorB = 10;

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

}  // namespace velmora::tensor::detail
