// The process's CUDA runtime as the loader finds it: built twice, run with a stand-in libcudart.so
// first on LD_LIBRARY_PATH, once with every entry point (VELMORA_EXPECT_CUDA 1) and once with one
// missing (0), which makes the runtime absent.
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "velmora/fakes/dma.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::tensor {
namespace {

using fakes::DmaCall;
using fakes::FakeDma;

#if VELMORA_EXPECT_CUDA

// Routes the fake runtime's calls into the device record, so that both read in one order.
int g_watched_fd = -1;
void observe(const char* call) {
    std::string line = std::string("cuda ") + call;
    if (g_watched_fd >= 0) line += ::fcntl(g_watched_fd, F_GETFD) == -1 ? " (fd closed)" : " (fd open)";
    if (FakeDma* dev = FakeDma::current()) dev->note(line);
}

struct Observed {
    Observed() {
        const CudaRuntime* rt = cuda_runtime();
        EXPECT_NE(rt, nullptr);
        // Symbols of the opened library (loaded local, so reached through its handle).
        auto set = reinterpret_cast<void (*)(void (*)(const char*))>(::dlsym(rt->library, "fake_cudart_set_observer"));
        EXPECT_NE(set, nullptr) << "the stand-in was not the library that opened";
        if (set) set(&observe);
        handle_desc = reinterpret_cast<const unsigned char* (*)()>(::dlsym(rt->library, "fake_cudart_handle_desc"));
    }
    ~Observed() {
        if (auto set = reinterpret_cast<void (*)(void (*)(const char*))>(
                ::dlsym(cuda_runtime()->library, "fake_cudart_set_observer"))) {
            set(nullptr);
        }
        g_watched_fd = -1;
    }
    const unsigned char* (*handle_desc)() = nullptr;
};

TEST(CudaRuntimeTest, TheStandInFirstOnTheLibraryPathIsLoaded) {
    ASSERT_TRUE(is_cuda_available());
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(cuda_runtime()->free), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("fakes/cuda/present/libcudart.so"), std::string::npos)
        << info.dli_fname;
    void* stream = nullptr;
    ASSERT_EQ(cuda_runtime()->stream_create(&stream), 0);
    EXPECT_TRUE(cuda_stream_synchronize(stream));
    cuda_stream_destroy(stream);
}

TEST(CudaRuntimeTest, DmaTensorsAreImportedMappedAndReleasedInOrder) {
    FakeDma dev;
    Observed obs;
    std::uint64_t size = 0;
    {
        auto t = Tensor<std::uint8_t>::create({100, 30}, TensorMemory::Dma);
        ASSERT_TRUE(t) << t.error().display();
        size = t->storage_byte_capacity();
        EXPECT_EQ(size, 4096u);
        const auto* reg = t->cuda_registration();
        ASSERT_NE(reg, nullptr);
        const auto* import = std::get_if<CudaRegistration::DmaBufImport>(&reg->value);
        ASSERT_NE(import, nullptr);
        EXPECT_EQ(import->size, size);
        // The runtime was handed a duplicate of the buffer with the buffer's whole size.
        int fd = -1;
        std::uint64_t desc_size = 0;
        std::memcpy(&fd, obs.handle_desc() + 8, sizeof fd);
        std::memcpy(&desc_size, obs.handle_desc() + 24, sizeof desc_size);
        EXPECT_NE(fd, *t->dmabuf());
        EXPECT_EQ(desc_size, size);

        for (int i = 0; i < 2; ++i) {
            auto m = t->cuda_map();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->device_ptr(), 0xD0D0u) << "the pointer stored at import, no CUDA call";
            EXPECT_EQ(m->size(), size);
            EXPECT_FALSE(m->guarded());
        }
        EXPECT_TRUE(t->map_read()) << "CPU access still works beside the import";
        g_watched_fd = *t->dmabuf();
        dev.clear();
    }
    // Release: the CUDA side goes first, while the tensor's descriptor is still open; then the
    // descriptor, then the GEM handle.
    EXPECT_EQ(dev.events(), (std::vector<std::string>{"cuda free (fd open)", "cuda destroy (fd open)", "gem_close 1"}));
}

TEST(CudaRuntimeTest, ImportOrderAtAllocationAndAdoption) {
    FakeDma dev;
    Observed obs;
    auto t = Tensor<float>::create({16}, TensorMemory::Dma);
    ASSERT_TRUE(t);
    std::vector<std::string> events = dev.events();
    // open heap, alloc, fstat, open render node, prime, then the CUDA import and mapping.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "cuda import");
    EXPECT_EQ(events.back(), "cuda map");
    EXPECT_EQ(std::count(events.begin(), events.end(), "prime 1"), 1);

    // An adopted DMA-BUF is imported too; shared memory never.
    dev.clear();
    auto adopted = Tensor<std::uint8_t>::from_fd(fakes::make_fake_dmabuf(8192), {8192});
    ASSERT_TRUE(adopted);
    EXPECT_NE(adopted->cuda_registration(), nullptr);
    EXPECT_EQ(dev.events(), (std::vector<std::string>{"fstat dmabuf", "fstat dmabuf", "cuda import", "cuda map"}));
    auto shm = Tensor<std::uint8_t>::create({64}, TensorMemory::Shm);
    ASSERT_TRUE(shm);
    EXPECT_EQ(shm->cuda_registration(), nullptr);
}

TEST(CudaRuntimeTest, AFailedImportLeavesAPlainDmaTensor) {
    FakeDma dev;
    Observed obs;
    for (const char* step : {"import", "map"}) {
        SCOPED_TRACE(step);
        testing::ScopedEnv fail("FAKE_CUDART_FAIL", step);
        testing::LogCapture logs;
        dev.clear();
        auto t = Tensor<std::uint8_t>::create({64}, TensorMemory::Dma);
        ASSERT_TRUE(t) << t.error().display();
        // Checked before anything else opens a descriptor that could take the number.
        int dup = -1;
        std::memcpy(&dup, obs.handle_desc() + 8, sizeof dup);
        EXPECT_EQ(::fcntl(dup, F_GETFD), -1) << "the duplicate handed to the runtime is closed";
        EXPECT_EQ(t->cuda_registration(), nullptr);
        EXPECT_FALSE(t->cuda_map());
        auto m = t->map_write();
        ASSERT_TRUE(m);
        m->as_mut_slice()[0] = 1;
        const auto events = dev.events();
        if (std::string(step) == "map") {
            EXPECT_EQ(std::count(events.begin(), events.end(), "cuda destroy"), 1);
        }
        for (const auto& e : logs.take()) EXPECT_NE(e.target, "velmora_tensor::cuda") << e.message;
    }
}

#else

TEST(CudaRuntimeTest, ALibraryLackingAnEntryPointCountsAsAbsent) {
    testing::LogCapture logs;
    EXPECT_FALSE(is_cuda_available());
    EXPECT_EQ(cuda_runtime(), nullptr);
    // The first name opened (the stand-in), so the later names were not tried.
    EXPECT_EQ(::dlopen("libcudart.so.12", RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(::dlopen("libcudart.so.11.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_FALSE(cuda_stream_synchronize(nullptr));
    cuda_stream_destroy(nullptr);
    EXPECT_FALSE(cuda_register_gl_buffer(3));
    EXPECT_FALSE(cuda_import_dmabuf(0, 64));
    EXPECT_TRUE(logs.take().empty()) << "the load logs nothing";
}

TEST(CudaRuntimeTest, DmaTensorsWithoutARuntimeHaveNoRegistration) {
    FakeDma dev;
    auto t = TensorDyn::create({32}, ElementType::U16, TensorMemory::Dma);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->core().cuda_registration(), nullptr);
    EXPECT_FALSE(t->cuda_map());
    auto adopted = Tensor<std::uint8_t>::from_fd(fakes::make_fake_dmabuf(64), {64});
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->memory(), TensorMemory::Dma);
    EXPECT_EQ(adopted->cuda_registration(), nullptr);
    EXPECT_TRUE(adopted->map_read());
}

#endif

}  // namespace
}  // namespace velmora::tensor
