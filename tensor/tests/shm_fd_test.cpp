#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

// Whether a POSIX shared-memory object of this name exists. Other test processes create and remove
// their own objects concurrently, so tests look for their own names, not at the whole namespace.
bool shm_object_exists(std::string_view name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + std::string(name.substr(name.starts_with('/') ? 1 : 0))).c_str(), &st) == 0;
}

std::set<std::string> dir_entries(const char* path) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(path)) {
        while (const dirent* e = ::readdir(d)) out.insert(e->d_name);
        ::closedir(d);
    }
    return out;
}

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

TEST(ShmTest, GeneratedNamesAreUnlinkedAtOnce) {
    auto t = Tensor<std::uint8_t>::create({100}, TensorMemory::Shm);
    ASSERT_TRUE(t) << t.error().display();
    const std::string name(t->name());
    ASSERT_EQ(name.size(), 17u);
    EXPECT_EQ(name[0], '/');
    EXPECT_EQ(name[13], '4') << "the UUID version digit";
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_FALSE(shm_object_exists(name)) << "nothing of ours is left in the namespace";

    // A caller's name is used as given and removed too, so it can be used again.
    const std::string mine = "/velmora-tensor-test-" + std::to_string(::getpid());
    auto a = Tensor<float>::create({2}, TensorMemory::Shm, mine);
    auto b = Tensor<float>::create({2}, TensorMemory::Shm, mine);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name(), mine);
    auto nul = Tensor<float>::create({2}, TensorMemory::Shm, std::string_view("/a\0b", 4));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), TensorError::nix(EINVAL));
}

TEST(ShmTest, SizesAndMaps) {
    // An empty shape holds one element; a zero dimension makes a 0-byte object that cannot be mapped.
    auto scalar = Tensor<float>::create({}, TensorMemory::Shm);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->storage_byte_capacity(), 4u);
    EXPECT_EQ(scalar->map_read()->as_slice().size(), 1u);
    auto zero = Tensor<float>::create({0}, TensorMemory::Shm);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->map_read().error(), TensorError::invalid_size(0));

    // Two maps of one object see each other's writes, and a map outlives its tensor.
    auto t = Tensor<std::uint16_t>::create({8, 8}, TensorMemory::Shm);
    ASSERT_TRUE(t);
    auto w = t->map_write();
    auto r = t->map_read();
    ASSERT_TRUE(w && r);
    w->as_mut_slice()[63] = 0xBEEF;
    t = std::unexpected(TensorError::pbo_mapped());
    EXPECT_EQ(r->as_slice()[63], 0xBEEF);

    // Views: offsets add up, bounds are the whole object, each view has its own descriptor.
    auto base = Tensor<std::uint8_t>::create({4, 16}, TensorMemory::Shm);
    ASSERT_TRUE(base);
    auto v3 = base->batch(3);
    ASSERT_TRUE(v3);
    EXPECT_EQ(v3->storage_offset(), 48u);
    auto m = v3->map_write();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->as_slice().size(), 16u);
    m->as_mut_slice()[0] = 7;
    EXPECT_EQ(base->map_read()->as_slice()[48], 7);
}

TEST(ShmTest, ImageByteSizeRefusal) {
    // An image's byte size is at least its shape's bytes; Shm images are created exactly that big.
    auto img = TensorDyn::image(10, 4, PixelFormat::Rgba, ElementType::F32, TensorMemory::Shm);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->core().storage_byte_capacity(), 640u);
    EXPECT_FALSE(img->core().explicit_row_stride());
}

TEST(FdTest, CloneFdExportsTheSameBytesToAnotherProcess) {
    auto t = Tensor<std::uint8_t>::create({4096}, TensorMemory::Shm);
    ASSERT_TRUE(t);
    {
        auto m = t->map_write();
        ASSERT_TRUE(m);
        auto s = m->as_mut_slice();
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xff);
    }
    auto fd = t->clone_fd();
    ASSERT_TRUE(fd) << fd.error().display();
    EXPECT_GE(fd->get(), 3);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

    // An independent reader maps the exported object through /proc and checks every byte.
    const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd->get());
    const std::string out = run("/usr/bin/python3 -c \"import mmap,sys; f=open('" + path +
                                "','rb'); m=mmap.mmap(f.fileno(),0,prot=mmap.PROT_READ); "
                                "ok=m[:]==bytes((i*7+3)&255 for i in range(4096)); print(len(m), ok)\"");
    EXPECT_EQ(out, "4096 True\n");

    // Closing the exported descriptor leaves the tensor usable.
    fd->reset();
    EXPECT_EQ(t->map_read()->as_slice()[1], 10);
}

TEST(FdTest, CloneFdRefusesHeapMemory) {
    for (auto type : {ElementType::U8, ElementType::F64}) {
        auto t = TensorDyn::create({4}, type, TensorMemory::Mem);
        EXPECT_EQ(t->clone_fd().error(), TensorError::not_implemented("MemTensor does not support clone_fd"));
        EXPECT_EQ(t->core().dmabuf().error(), TensorError::not_implemented("dmabuf requires DMA-backed tensor, got Mem"));
    }
    auto shm = Tensor<std::uint8_t>::create({4}, TensorMemory::Shm);
    EXPECT_EQ(shm->dmabuf().error(), TensorError::not_implemented("dmabuf requires DMA-backed tensor, got Shm"));
}

TEST(FdTest, FromFdRefusesAFileOnADisk) {
    char path[] = "/tmp/velmora-tensor-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    struct stat st {};
    ASSERT_EQ(::fstat(file, &st), 0);
    if (major(st.st_dev) == 0) {
        ::close(file);
        GTEST_SKIP() << "/tmp is not on a block device here";
    }
    auto disk = Tensor<std::uint8_t>::from_fd(UniqueFd(file), {16});
    ASSERT_FALSE(disk);
    EXPECT_EQ(disk.error(), TensorError::unknown_device_type(major(st.st_dev), minor(st.st_dev)));
    EXPECT_FALSE(fd_is_open(file));
}

TEST(FdTest, FromFdAdoptsSharedMemory) {
    // A memfd (major 0): adopted as shared memory, its real size kept, named "" without a name.
    const int mem = ::memfd_create("velmora-test", MFD_CLOEXEC);
    ASSERT_GE(mem, 0);
    ASSERT_EQ(::ftruncate(mem, 100), 0);
    auto shm = Tensor<std::uint8_t>::from_fd(UniqueFd(mem), {480, 640});
    ASSERT_TRUE(shm) << shm.error().display();
    EXPECT_EQ(shm->memory(), TensorMemory::Shm);
    EXPECT_EQ(shm->name(), "");
    EXPECT_EQ(shm->cpu_access(), CpuAccess::ReadWrite);
    EXPECT_EQ(shm->storage_byte_capacity(), 100u);
    EXPECT_EQ(shm->map_read().error(), TensorError::insufficient_capacity(480 * 640, 100));

    // Empty shapes and zero bytes are refused and the descriptor closed.
    for (const Shape& bad : {Shape{}, Shape{0, 640}}) {
        const int fd = ::memfd_create("velmora-test", MFD_CLOEXEC);
        auto r = Tensor<std::uint8_t>::from_fd(UniqueFd(fd), bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TensorError::invalid_size(0));
        EXPECT_FALSE(fd_is_open(fd));
    }
    auto badfd = Tensor<std::uint8_t>::from_fd(UniqueFd(), {4});
    EXPECT_EQ(badfd.error(), TensorError::nix(EBADF));

    // Round trip: a clone adopted again reads the same memory.
    auto src = Tensor<std::uint32_t>::create({4}, TensorMemory::Shm);
    src->map_write()->as_mut_slice()[2] = 42;
    auto back = TensorDyn::from_fd(std::move(*src->clone_fd()), {4}, ElementType::U32, "again");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->core().name(), "again");
    EXPECT_EQ(back->get<std::uint32_t>()->map_read()->as_slice()[2], 42u);
}

TEST(FdTest, RepeatedUseLeaksNoDescriptorsOrObjects) {
    const auto fds = dir_entries("/proc/self/fd").size();
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) {
        auto t = Tensor<std::uint8_t>::create({64, 4}, TensorMemory::Shm);
        ASSERT_TRUE(t);
        names.emplace_back(t->name());
        auto view = t->batch(i % 64);
        auto map = view->map_write();
        map->as_mut_slice()[0] = 1;
        auto fd = t->clone_fd();
        auto adopted = Tensor<std::uint8_t>::from_fd(std::move(*fd), {4});
        ASSERT_TRUE(adopted);
    }
    EXPECT_EQ(dir_entries("/proc/self/fd").size(), fds);
    for (const auto& name : names) ASSERT_FALSE(shm_object_exists(name)) << name;
}

}  // namespace
}  // namespace velmora::tensor
