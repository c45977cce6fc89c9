// DMA storage against the fake heap and render node: export and import across processes, the
// CPU-access brackets around maps, and the device calls that fail.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "detail/device.hpp"
#include "helpers.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

using fakes::DmaCall;
using fakes::DmaFault;
using fakes::FakeDma;

// Sends one data byte with the descriptor attached as SCM_RIGHTS ancillary data, so the receiver
// gets its own descriptor for the same open file; returns true only if that byte went out.
bool send_fd(int sock, int fd) {
    char byte = 'f';
    iovec iov{&byte, 1};
    // CMSG_SPACE sizes the buffer for one int plus padding, and alignas lets it be read as a
    // cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    // The ancillary data rides on this single byte, so a count of exactly 1 means the descriptor
    // was sent.
    return ::sendmsg(sock, &msg, 0) == 1;
}

// Returns the received descriptor, or -1 when the byte did not arrive or no SCM_RIGHTS header came
// with it.
int receive_fd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptor as it is installed.
    if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The importing side, in a child process: adopt the descriptor, check it went the DMA way, read the
// parent's bytes and answer with bytes of its own. The exit code says which step failed.
int import_in_child(int sock) {
    const int fd = receive_fd(sock);
    if (fd < 0) return 10;
    // UniqueFd takes ownership of the received descriptor; the 64 by 64 byte shape needs 4096
    // bytes.
    auto t = Tensor<std::uint8_t>::from_fd(UniqueFd(fd), {64, 64});
    if (!t) return 11;
    if (t->memory() != TensorMemory::Dma) return 12;
    {
        auto m = t->map_read();
        if (!m) return 13;
        for (std::size_t i = 0; i < m->as_slice().size(); ++i) {
            // The parent wrote i * 7 truncated to a byte, so index 40 holds 280 - 256 = 24.
            if (m->as_slice()[i] != static_cast<std::uint8_t>(i * 7)) return 14;
        }
    }
    {
        auto m = t->map_write();
        if (!m) return 15;
        auto s = m->as_mut_slice();
        // The subtraction wraps before the cast, so index 300 stores 211.
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(255 - i);
    }
    // Both maps have gone out of scope, so no CPU access may still be open.
    if (FakeDma::current() == nullptr || FakeDma::current()->open_cpu_access() != 0) return 16;
    // fork copied the parent's record, so the parent's one attach is counted; a second would mean
    // the adoption attached.
    if (FakeDma::current()->calls_of(DmaCall::Prime).size() != 1) return 17;  // only the parent's
    return 0;
}

TEST(DmaDeviceTest, ExportedBufferIsImportedByASecondProcessThroughTheDmaPath) {
    FakeDma dev;
    auto t = Tensor<std::uint8_t>::create({64, 64}, TensorMemory::Dma);
    ASSERT_TRUE(t) << t.error().display();
    {
        auto m = t->map_write();
        ASSERT_TRUE(m);
        auto s = m->as_mut_slice();
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7);
    }
    // The exported duplicate is what crosses the socket; the tensor keeps its own descriptor.
    auto exported = t->clone_fd();
    ASSERT_TRUE(exported);
    int socks[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(socks[0]);
        ::_exit(import_in_child(socks[1]));
    }
    ::close(socks[1]);
    ASSERT_TRUE(send_fd(socks[0], exported->get()));
    // The parent drops its copy once it is sent; the child's received descriptor keeps the buffer
    // alive.
    exported->reset();
    int status = 0;
    // Waiting first ensures that all the child's writes are finished before the parent reads.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(socks[0]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's failing step";

    auto m = t->map_read();
    ASSERT_TRUE(m);
    for (std::size_t i = 0; i < m->as_slice().size(); ++i) {
        // Each byte now holds the child's pattern, so index 0 reads 255 and index 300 reads 211.
        ASSERT_EQ(m->as_slice()[i], static_cast<std::uint8_t>(255 - i)) << i;
    }
}

TEST(DmaDeviceTest, EveryMapIsBracketedBySyncStartAndEndOnItsOwnDescriptor) {
    FakeDma dev;
    auto t = Tensor<float>::create({4, 8}, TensorMemory::Dma);
    ASSERT_TRUE(t);
    // Row 1 of the 4 by 8 tensor is a view whose element 0 is element 8 of the whole buffer.
    auto item = t->batch(1);
    ASSERT_TRUE(item);
    dev.clear();
    {
        auto a = t->map_read();
        auto b = item->map_mut();
        ASSERT_TRUE(a && b);
        b->as_mut_slice()[0] = 2.5f;
        EXPECT_EQ(a->as_slice()[8], 2.5f) << "both maps share the buffer";
        EXPECT_EQ(dev.open_cpu_access(), 2u);
    }
    { ASSERT_TRUE(t->map_write()); }
    EXPECT_EQ(dev.open_cpu_access(), 0u);
    // Start 1 (a), start 3 (b); the scope ends b then a; then start and end 2 for the write map.
    const auto calls = dev.calls();
    ASSERT_EQ(calls.size(), 6u);
    // Bit 4 marks an end and the low bits repeat the access: 1 read, 2 write, 3 both, so 7 ends
    // b's read-write map and 5 ends a's read map.
    const std::uint64_t flags[] = {1, 3, 7, 5, 2, 6};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].value, flags[i]) << i;
        EXPECT_EQ(calls[i].call, flags[i] & 4 ? DmaCall::SyncEnd : DmaCall::SyncStart) << i;
        EXPECT_EQ(calls[i].error, 0) << i;
    }
    EXPECT_EQ(calls[0].fd, calls[3].fd) << "a map ends access on the descriptor it began it on";
    EXPECT_EQ(calls[1].fd, calls[2].fd);
    EXPECT_NE(calls[0].fd, calls[1].fd) << "each map owns a duplicate";
    EXPECT_EQ(calls[4].fd, calls[5].fd);
}

TEST(DmaDeviceTest, FailedMappingEndsTheAccessItBegan) {
    // A buffer adopted with a shape far beyond the address space: the checks pass, the sync begins
    // and mmap fails. The access is ended before the error returns.
    FakeDma dev;
    UniqueFd fd = fakes::make_fake_dmabuf(4096);
    ASSERT_TRUE(fd);
    // The shape covers 2^48 one-byte elements over a 4096-byte buffer.
    auto t = Tensor<std::uint8_t>::from_fd(std::move(fd), {std::uint64_t{1} << 48});
    ASSERT_TRUE(t) << t.error().display();
    dev.clear();
    auto m = t->map_read();
    ASSERT_FALSE(m);
    // The error returned is the mmap failure itself.
    EXPECT_EQ(m.error(), TensorError::nix(ENOMEM));
    // The read start, 1, is matched by its end, 5, even though nothing was mapped.
    EXPECT_EQ(dev.events(), (std::vector<std::string>{"sync 1", "sync 5"}));
    EXPECT_EQ(dev.open_cpu_access(), 0u);
}

TEST(DmaDeviceTest, EndOfAccessFailureIsOnlyAWarning) {
    FakeDma dev;
    auto t = Tensor<std::uint8_t>::create({16}, TensorMemory::Dma);
    ASSERT_TRUE(t);
    // From here on every end-of-access request fails with EIO.
    dev.fail(DmaFault::SyncEnd, EIO);
    testing::LogCapture logs(log::LevelFilter::Warn);
    {
        auto m = t->map_mut();
        ASSERT_TRUE(m);
        m->as_mut_slice()[3] = 1;
    }
    EXPECT_EQ(logs.count("Failed to end CPU access on DMA memory: EIO: Input/output error"), 1u);
    // map_mut starts access for both reading and writing, so its failing end is 7.
    EXPECT_EQ(dev.events().back(), "sync 7 -> EIO");
    // The map still closes its own descriptor although ending access failed.
    EXPECT_EQ(::fcntl(dev.calls_of(DmaCall::SyncEnd).back().fd, F_GETFD), -1) << "the map's descriptor is closed";
    dev.clear_faults();
    // Once the fault is cleared, a new map sees the byte written before the failure.
    EXPECT_EQ(t->map_read()->as_slice()[3], 1) << "the buffer stays usable";
}

TEST(DmaDeviceTest, DeviceCallFailures) {
    // fstat of the new buffer failing: NixError, and the buffer is not kept.
    {
        FakeDma dev;
        dev.fail(DmaFault::Fstat, EBADF);
        auto t = Tensor<std::uint8_t>::create({8}, TensorMemory::Dma);
        ASSERT_FALSE(t);
        // fstat's errno comes back unchanged as a NixError.
        EXPECT_EQ(t.error(), TensorError::nix(EBADF));
        // The buffer is dropped before any attach, so no prime call is made.
        EXPECT_EQ(dev.calls_of(DmaCall::Prime).size(), 0u);
        // The Alloc call records the new buffer's descriptor, which must be closed by now.
        const int probe = ::fcntl(dev.calls_of(DmaCall::Alloc).at(0).fd, F_GETFD);
        EXPECT_EQ(probe, -1) << "the new buffer is closed";
    }
    // A render node that refuses imports: a warning per import, tensors without attachment.
    {
        FakeDma dev;
        dev.fail(DmaFault::Prime);
        testing::LogCapture logs(log::LevelFilter::Warn);
        auto t = Tensor<std::uint8_t>::create({2, 8}, TensorMemory::Dma);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->batch(1));
        // The tensor and its batch view each try to attach, so there are two warnings.
        EXPECT_EQ(logs.count("DrmAttachment: PRIME_FD_TO_HANDLE failed: Invalid argument (os error 22)"), 2u);
        // No attach succeeded, so no GEM handle is left to close.
        EXPECT_EQ(dev.live_handles(), 0u);
    }
    // The CMA heap present but refusing to open (permissions): the system heap serves, silently.
    {
        FakeDma dev;
        dev.fail(DmaFault::OpenCma, EACCES);
        testing::LogCapture logs(log::LevelFilter::Warn);
        auto t = Tensor<std::uint8_t>::create({8}, TensorMemory::Dma);
        ASSERT_TRUE(t);
        const auto events = dev.events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[0], "open-fail /dev/dma_heap/linux,cma");
        EXPECT_EQ(events[1], "open /dev/dma_heap/system");
        EXPECT_EQ(events[2], "alloc 8 flags 524290");
        // The second recorded call is the system heap open, made read-only with close-on-exec.
        EXPECT_EQ(dev.calls()[1].value, static_cast<std::uint64_t>(O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(logs.take().empty());
    }
}

TEST(DmaDeviceTest, AdoptionClassifiesByDeviceNumber) {
    struct Case {
        unsigned minor;
        bool fake_dmabuf;
        TensorMemory memory;
    };
    // Minors 9 and 10 both count as DMA; the memfd is classified as shared memory whatever minor
    // the buffers report.
    const Case cases[] = {
        {9, true, TensorMemory::Dma},
        {10, true, TensorMemory::Dma},
        {9, false, TensorMemory::Shm},  // a plain memfd is (0, 1): shared memory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minor) + (c.fake_dmabuf ? " dmabuf" : " memfd"));
        // The device number that these buffers report is set per case.
        FakeDma dev({.dmabuf_minor = c.minor});
        UniqueFd fd = c.fake_dmabuf ? fakes::make_fake_dmabuf(256) : UniqueFd(::memfd_create("plain", MFD_CLOEXEC));
        ASSERT_TRUE(fd);
        if (!c.fake_dmabuf) {
            // A new memfd has size zero, so it is grown to 256 bytes to cover the shape.
            ASSERT_EQ(::ftruncate(fd.get(), 256), 0);
        }
        testing::LogCapture logs;
        auto t = TensorDyn::from_fd(std::move(fd), {256}, ElementType::U8);
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_EQ(t->memory(), c.memory);
        if (c.fake_dmabuf) {
            EXPECT_EQ(logs.count("Creating tensor from fd: major=0, minor=" + std::to_string(c.minor)), 1u);
        }
        // Adoption never attaches the buffer, whatever its class.
        EXPECT_EQ(dev.calls_of(DmaCall::Prime).size(), 0u) << "adopted buffers are not attached";
    }
}

TEST(DmaDeviceTest, TheRealSyncRequestRefusesADescriptorThatIsNotADmaBuf) {
    // No fake here: the kernel itself answers for a memfd.
    UniqueFd fd(::memfd_create("not-a-dmabuf", MFD_CLOEXEC));
    ASSERT_TRUE(fd);
    // The kernel answers ENOTTY to an ioctl that this descriptor does not support.
    EXPECT_EQ(detail::dma_buf_sync(fd.get(), detail::kDmaBufSyncRead), ENOTTY);
}

TEST(DmaDeviceTest, ReleaseClosesEveryHandleOnce) {
    FakeDma dev;
    {
        auto t = Tensor<std::uint16_t>::create({4, 4}, TensorMemory::Dma);
        ASSERT_TRUE(t);
        auto a = t->batch(0);
        auto b = t->batch(3);
        ASSERT_TRUE(a && b);
        // The tensor and each of its two views hold their own handle, so there are three in all.
        EXPECT_EQ(dev.live_handles(), 3u);
    }
    EXPECT_EQ(dev.live_handles(), 0u);
    const auto closes = dev.calls_of(DmaCall::GemClose);
    ASSERT_EQ(closes.size(), 3u);
    for (const auto& c : closes) EXPECT_EQ(c.error, 0) << c.text();
    // Each holder closes its descriptor before its handle: the last one leaves no descriptor open.
    EXPECT_EQ(closes.back().open_fds, 0);
    EXPECT_EQ(closes.front().open_fds, 2) << "the two other holders' descriptors";
}

}  // namespace
}  // namespace velmora::tensor
