// The fake heap's own contract, which other libraries' tests rely on.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "velmora/fakes/dma.hpp"
#include "velmora/tensor/device_ops.hpp"

namespace velmora::fakes {
namespace {

namespace td = tensor::detail;

TEST(FakeDmaTest, InstallsItselfAndAnswersLikeTheKernel) {
    EXPECT_EQ(FakeDma::current(), nullptr);
    {
        FakeDma dev;
        EXPECT_EQ(FakeDma::current(), &dev);
        const auto& ops = td::device_ops();
        const int heap = ops.open(ops.cma_heap_path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(heap, 0);
        // Asks the heap for 100 bytes; the fake logs that length but sizes the buffer to a whole
        // page.
        td::DmaHeapAllocationData data{100, 0, td::kDmaHeapFdFlags, 0};
        ASSERT_EQ(ops.ioctl(heap, td::kDmaHeapIoctlAlloc, &data), 0);
        ::close(heap);
        const int buf = static_cast<int>(data.fd);
        EXPECT_TRUE(is_fake_dmabuf(buf));
        EXPECT_NE(::fcntl(buf, F_GETFD) & FD_CLOEXEC, 0);
        struct stat st {};
        ASSERT_EQ(ops.fstat(buf, &st), 0);
        EXPECT_EQ(major(st.st_dev), 0u);
        // The test expects minor 9, the device minor the fake reports for its buffers under this
        // configuration.
        EXPECT_EQ(minor(st.st_dev), 9u);
        EXPECT_EQ(st.st_size, 4096) << "rounded up to a page";

        // A plain memfd keeps its real device; the DMA-BUF requests refuse it.
        const int plain = ::memfd_create("plain", MFD_CLOEXEC);
        ASSERT_EQ(ops.fstat(plain, &st), 0);
        EXPECT_EQ(major(st.st_dev), 0u);
        EXPECT_NE(minor(st.st_dev), 9u);
        td::DmaBufSync sync{td::kDmaBufSyncRead};
        // Refused with ENOTTY because the descriptor is not a fake DMA-BUF, before its flags are
        // looked at.
        EXPECT_EQ(ops.ioctl(plain, td::kDmaBufIoctlSync, &sync), -1);
        EXPECT_EQ(errno, ENOTTY);
        const int node = ops.open(ops.render_node_path, O_RDWR | O_CLOEXEC);
        // The plain memfd fails the import with EINVAL because is_fake_dmabuf checks the memfd's
        // name.
        td::DrmPrimeHandle prime{0, 0, plain};
        EXPECT_EQ(ops.ioctl(node, td::kDrmIoctlPrimeFdToHandle, &prime), -1);
        EXPECT_EQ(errno, EINVAL);
        prime.fd = buf;
        ASSERT_EQ(ops.ioctl(node, td::kDrmIoctlPrimeFdToHandle, &prime), 0);
        // Handles number from 1 for each fresh fake.
        EXPECT_EQ(prime.handle, 1u);
        EXPECT_EQ(dev.live_handles(), 1u);
        td::DrmGemClose close{prime.handle, 0};
        EXPECT_EQ(ops.ioctl(node, td::kDrmIoctlGemClose, &close), 0);
        EXPECT_EQ(ops.ioctl(node, td::kDrmIoctlGemClose, &close), -1) << "a handle closes once";
        EXPECT_EQ(dev.live_handles(), 0u);

        // The log shows each request in order; the sync record prints the request's flags, and the
        // refused prime is logged as "prime-fail" with its errno.
        EXPECT_EQ(dev.events(), (std::vector<std::string>{
                                    "open /dev/dma_heap/linux,cma", "alloc 100 flags 524290", "fstat dmabuf",
                                    "fstat other", "sync 1 -> ENOTTY", "open /dev/dri/renderD128",
                                    "prime-fail -> EINVAL", "prime 1", "gem_close 1", "gem_close 1 -> EINVAL"}));
        ::close(node);
        ::close(plain);
        ::close(buf);
    }
    EXPECT_EQ(FakeDma::current(), nullptr);
}

TEST(FakeDmaTest, FailuresCanSkipAndCount) {
    FakeDma dev;
    // Skip 1, fail twice: the first start passes, the next two answer EBUSY, the fourth passes
    // again.
    dev.fail(DmaFault::SyncStart, EBUSY, 2, 1);
    tensor::UniqueFd buf = make_fake_dmabuf(64);
    ASSERT_TRUE(buf);
    const auto& ops = td::device_ops();
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) {
        td::DmaBufSync start{td::kDmaBufSyncWrite};
        results.push_back(ops.ioctl(buf.get(), td::kDmaBufIoctlSync, &start) == 0 ? 0 : errno);
    }
    EXPECT_EQ(results, (std::vector<int>{0, EBUSY, EBUSY, 0}));
    // The first and fourth starts each opened a bracket; the single end below closes one of them.
    EXPECT_EQ(dev.open_cpu_access(), 2u) << "only the accepted starts open a bracket";
    td::DmaBufSync end{td::kDmaBufSyncEnd | td::kDmaBufSyncWrite};
    ASSERT_EQ(ops.ioctl(buf.get(), td::kDmaBufIoctlSync, &end), 0);
    EXPECT_EQ(dev.open_cpu_access(), 1u);
    dev.note("marker");
    EXPECT_EQ(dev.events().back(), "marker");

    // Heaps missing by configuration fail to open with ENOENT.
    dev.clear_faults();
    // The test expects ENOENT, which is what default_error gives an open fault armed with error 0.
    dev.fail(DmaFault::OpenCma);
    EXPECT_EQ(ops.open(ops.cma_heap_path, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace velmora::fakes
