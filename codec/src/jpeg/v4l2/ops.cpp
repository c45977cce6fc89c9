/*
 * Supplies the default operation table, whose entries forward unchanged to the system calls and
 * which lists devices from "/dev", and keeps a pointer to the table in use. v4l2_ops reads that
 * pointer with acquire ordering. The test setter stores a new table with release ordering, and
 * null puts the default back.
 */
#include "jpeg/v4l2/ops.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace velmora::codec::v4l2 {
namespace {

int real_open(const char* path, int flags) { return ::open(path, flags); }
int real_close(int fd) { return ::close(fd); }
int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* real_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int real_munmap(void* addr, std::size_t length) { return ::munmap(addr, length); }
int real_poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

const V4l2Ops kRealOps{"/dev", real_open, real_close, real_ioctl, real_mmap, real_munmap, real_poll};
// Atomic so that a table swapped in by a test is seen whole by any thread that calls v4l2_ops
// afterwards; the default table is static and is never freed.
std::atomic<const V4l2Ops*> g_ops{&kRealOps};

}  // namespace

const V4l2Ops& v4l2_ops() noexcept { return *g_ops.load(std::memory_order_acquire); }

void set_v4l2_ops_for_testing(const V4l2Ops* ops) noexcept {
    g_ops.store(ops ? ops : &kRealOps, std::memory_order_release);
}

}  // namespace velmora::codec::v4l2
