#pragma once

// The kernel-facing calls of the V4L2 JPEG decoder (open, close, ioctl, mmap, munmap, poll) and the
// directory its device nodes are listed from, behind one operation table. The real system calls and
// "/dev" are the default; test stand-ins (fakes/v4l2) replace the table for their lifetime.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace velmora::codec::v4l2 {

struct V4l2Ops {
    const char* device_dir = "/dev";
    int (*open)(const char* path, int flags) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*ioctl)(int fd, unsigned long request, void* arg) = nullptr;
    void* (*mmap)(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) = nullptr;
    int (*munmap)(void* addr, std::size_t length) = nullptr;
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms) = nullptr;
};

/// The table in use (the real system calls unless a test replaced them).
const V4l2Ops& v4l2_ops() noexcept;
/// Replaces the table (null restores the real one). `ops` must outlive its use.
void set_v4l2_ops_for_testing(const V4l2Ops* ops) noexcept;

}  // namespace velmora::codec::v4l2
