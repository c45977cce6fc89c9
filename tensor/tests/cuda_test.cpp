/*
 * Tests the CUDA loader and the tensor-level CUDA registrations. The loader cases reopen the
 * library named by FAKE_CUDART_FULL through FakeCudart and read back, through its inspection
 * symbols, the call log and the descriptor records captured from calls made through the loaded
 * runtime; each case resets them first so the log covers only that case. The process-runtime case
 * checks only that the answers agree with whatever runtime the machine loaded. The GL cases drive
 * registrations through FakeMapper, whose log string records map, unmap and unregister in call
 * order, and the DMA-BUF case sets a registration by hand on a heap tensor.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "detail/cuda_loader.hpp"
#include "helpers.hpp"
#include "velmora/tensor/tensor.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

// Where NVIDIA's runtime headers are installed, our transcription of the external-memory records
// must match theirs byte for byte.
#if __has_include("/usr/local/cuda/include/driver_types.h")
#include "/usr/local/cuda/include/driver_types.h"
namespace vd = velmora::tensor::detail;
// Compile-time only: any size or offset mismatch with the installed headers stops the build, so
// the records handed to the runtime keep its layout.
static_assert(sizeof(vd::CudaExternalMemoryHandleDesc) == sizeof(cudaExternalMemoryHandleDesc));
static_assert(offsetof(vd::CudaExternalMemoryHandleDesc, handle) == offsetof(cudaExternalMemoryHandleDesc, handle));
static_assert(offsetof(vd::CudaExternalMemoryHandleDesc, size) == offsetof(cudaExternalMemoryHandleDesc, size));
static_assert(offsetof(vd::CudaExternalMemoryHandleDesc, flags) == offsetof(cudaExternalMemoryHandleDesc, flags));
static_assert(sizeof(vd::CudaExternalMemoryBufferDesc) == sizeof(cudaExternalMemoryBufferDesc));
static_assert(offsetof(vd::CudaExternalMemoryBufferDesc, size) == offsetof(cudaExternalMemoryBufferDesc, size));
static_assert(offsetof(vd::CudaExternalMemoryBufferDesc, flags) == offsetof(cudaExternalMemoryBufferDesc, flags));
// The handle type value written into the record must equal the one the headers define.
static_assert(vd::kCudaExternalMemoryHandleTypeOpaqueFd == cudaExternalMemoryHandleTypeOpaqueFd);
#endif

namespace velmora::tensor {
namespace {

// Each helper looks its symbol up again and calls the result directly, so the library must be open
// and must export that name.
struct FakeCudart {
    // RTLD_LOCAL keeps these symbols out of the global namespace, so they are reached only through
    // this handle.
    void* lib = ::dlopen(FAKE_CUDART_FULL, RTLD_LAZY | RTLD_LOCAL);
    template <class F>
    F fn(const char* name) {
        return reinterpret_cast<F>(::dlsym(lib, name));
    }
    std::string log() { return fn<const char* (*)()>("fake_cudart_log")(); }
    void reset() { fn<void (*)()>("fake_cudart_reset")(); }
    const unsigned char* handle_desc() { return fn<const unsigned char* (*)()>("fake_cudart_handle_desc")(); }
    const unsigned char* buffer_desc() { return fn<const unsigned char* (*)()>("fake_cudart_buffer_desc")(); }
};

TEST(CudaLoaderTest, AllEntryPointsMustResolve) {
    // The first library that opens decides: one lacking cudaMemcpy makes the runtime absent and the
    // later names are not tried.
    EXPECT_EQ(detail::load_cuda_runtime({"libvelmora-no-such-cudart.so", FAKE_CUDART_PARTIAL, FAKE_CUDART_FULL}), nullptr);
    // A list in which no name opens gives no runtime as well.
    EXPECT_EQ(detail::load_cuda_runtime({"libvelmora-no-such-cudart.so"}), nullptr);
    // With the full library listed before the partial one, it opens first and decides, so the
    // partial one is never consulted.
    auto rt = detail::load_cuda_runtime({"libvelmora-no-such-cudart.so", FAKE_CUDART_FULL, FAKE_CUDART_PARTIAL});
    ASSERT_NE(rt, nullptr);
    EXPECT_NE(rt->memcpy, nullptr);
    EXPECT_NE(rt->stream_destroy, nullptr);
    void* stream = nullptr;
    // Zero is the CUDA success code, so a created stream and its synchronisation both succeeded.
    ASSERT_EQ(rt->stream_create(&stream), 0);
    EXPECT_EQ(rt->stream_synchronize(stream), 0);
}

TEST(CudaLoaderTest, ImportFillsZeroedRecordsAndUndoesFailures) {
    auto rt = detail::load_cuda_runtime({FAKE_CUDART_FULL});
    ASSERT_NE(rt, nullptr);
    FakeCudart fake;
    const int fd = ::memfd_create("dmabuf", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);

    fake.reset();
    // On success the pair's second member is the device pointer that later mappings hand out.
    auto ok = detail::cuda_import_dmabuf_with(rt.get(), fd, 4096);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, reinterpret_cast<void*>(0xE0E0));
    EXPECT_EQ(ok->second, reinterpret_cast<void*>(0xD0D0));
    EXPECT_EQ(fake.log(), "import;map;");
    detail::CudaExternalMemoryHandleDesc h;
    // Copying the captured bytes into the record type reads them with the layout checked at
    // compile time.
    std::memcpy(&h, fake.handle_desc(), sizeof h);
    EXPECT_EQ(h.type, detail::kCudaExternalMemoryHandleTypeOpaqueFd);
    // A fresh duplicate can never take 0, 1 or 2 while the standard streams stay open.
    EXPECT_GE(h.handle.fd, 3);
    EXPECT_NE(h.handle.fd, fd) << "the runtime gets a duplicate, the caller keeps its descriptor";
    EXPECT_EQ(h.size, 4096u);
    EXPECT_EQ(h.flags, 0u);
    // Every reserved word is zero, so the record was zeroed before its fields were filled.
    for (unsigned r : h.reserved) EXPECT_EQ(r, 0u);
    detail::CudaExternalMemoryBufferDesc b;
    std::memcpy(&b, fake.buffer_desc(), sizeof b);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.size, 4096u);
    // After a successful import the duplicate stays open, so it is closed here to keep it from
    // outliving the case.
    for (unsigned r : b.reserved) EXPECT_EQ(r, 0u);
    ::close(h.handle.fd);

    // A refused import closes the duplicate; a refused mapping destroys the external memory.
    testing::ScopedEnv fail_import("FAKE_CUDART_FAIL", "import");
    fake.reset();
    EXPECT_FALSE(detail::cuda_import_dmabuf_with(rt.get(), fd, 64));
    std::memcpy(&h, fake.handle_desc(), sizeof h);
    // F_GETFD answering -1 shows that the duplicate number no longer names an open descriptor.
    EXPECT_EQ(::fcntl(h.handle.fd, F_GETFD), -1);
    // While both guards live, the later value replaces the earlier one, so now only the mapping
    // step fails.
    testing::ScopedEnv fail_map("FAKE_CUDART_FAIL", "map");
    fake.reset();
    EXPECT_FALSE(detail::cuda_import_dmabuf_with(rt.get(), fd, 64));
    // The failed mapping is followed by destroy, which releases the import that had succeeded.
    EXPECT_EQ(fake.log(), "import;map;destroy;");
    EXPECT_FALSE(detail::cuda_import_dmabuf_with(nullptr, fd, 64)) << "no runtime, no import";
    ::close(fd);
}

TEST(CudaTest, ProcessRuntimeAnswersConsistently) {
    // Whether a runtime loads depends on the machine; with one loaded but no driver every call fails.
    const bool available = is_cuda_available();
    // cuda_runtime and is_cuda_available must agree in both directions.
    EXPECT_EQ(cuda_runtime() != nullptr, available);
    EXPECT_FALSE(cuda_stream_synchronize(nullptr));
    cuda_stream_destroy(nullptr);
    if (available) {
        // Registering a GL buffer needs a working driver, so it fails here even with a runtime
        // loaded.
        EXPECT_FALSE(cuda_register_gl_buffer(1)) << "no driver on this machine";
    }
    // Heap and shared-memory tensors never get a registration.
    for (auto memory : {TensorMemory::Mem, TensorMemory::Shm}) {
        auto t = TensorDyn::create({4}, ElementType::U8, memory);
        ASSERT_TRUE(t);
        EXPECT_FALSE(t->core().cuda_registration());
        EXPECT_FALSE(t->cuda_map());
    }
}

// map answers 0xABC0 plus the resource number as the device pointer and 256 as the size, or
// nothing when fail is set; resource 7 gives 0xABC7.
class FakeMapper : public CudaGlMapper {
public:
    std::optional<std::pair<std::uint64_t, std::uint64_t>> map(std::uint64_t resource) override {
        log += "map " + std::to_string(resource) + ";";
        if (fail) return std::nullopt;
        return std::make_pair(0xABC0 + resource, std::uint64_t{256});
    }
    void unmap(std::uint64_t resource) override { log += "unmap " + std::to_string(resource) + ";"; }
    void unregister(std::uint64_t resource) override { log += "unregister " + std::to_string(resource) + ";"; }
    std::string log;
    bool fail = false;
};

TEST(CudaTest, GlRegistrationsMapThroughTheMapper) {
    auto mapper = std::make_shared<FakeMapper>();
    auto t = Tensor<std::uint8_t>::create({256}, TensorMemory::Mem);
    ASSERT_TRUE(t);
    // The registration names GL resource 7 and routes every call through the shared mapper.
    t->set_cuda_registration(CudaRegistration(CudaRegistration::GlBuffer{mapper, 7, 0}));
    std::optional<CudaMapping> mapping = t->cuda_map();
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->device_ptr(), 0xABC7u);
    EXPECT_EQ(mapping->size(), 256u);
    // A GL mapping is guarded: dropping it unmaps the resource, as the last log check shows.
    EXPECT_TRUE(mapping->guarded());
    mapper->fail = true;
    EXPECT_FALSE(t->cuda_map());
    // The failed attempt is still logged, which is why map 7 appears twice.
    EXPECT_EQ(mapper->log, "map 7;map 7;");

    // Replacing the registration unregisters the old one; releasing the tensor unregisters the new
    // one; a mapping taken earlier still unmaps through its mapper afterwards.
    t->set_cuda_registration(CudaRegistration(CudaRegistration::GlBuffer{mapper, 8, 0}));
    EXPECT_EQ(mapper->log, "map 7;map 7;unregister 7;");
    // Assigning an error destroys the tensor held in the expected, and with it the registration
    // for resource 8.
    t = std::unexpected(TensorError::pbo_mapped());
    EXPECT_EQ(mapper->log, "map 7;map 7;unregister 7;unregister 8;");
    // The mapping holds its own reference to the mapper, so it can still unmap resource 7 after
    // both registrations are gone.
    mapping.reset();
    EXPECT_EQ(mapper->log, "map 7;map 7;unregister 7;unregister 8;unmap 7;");
}

TEST(CudaTest, DmaBufRegistrationsHandOutTheStoredPointer) {
    auto t = Tensor<float>::create({4}, TensorMemory::Mem);
    ASSERT_TRUE(t);
    // A registration whose pointers the process runtime never saw: its release calls are ignored.
    t->set_cuda_registration(CudaRegistration(CudaRegistration::DmaBufImport{nullptr, reinterpret_cast<void*>(0x40), 16}));
    // Repeated maps return the same stored pointer and size, and none is guarded, so nothing is
    // unmapped between them.
    for (int i = 0; i < 2; ++i) {
        auto m = t->cuda_map();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->device_ptr(), 0x40u);
        EXPECT_EQ(m->size(), 16u);
        EXPECT_FALSE(m->guarded());
    }
}

}  // namespace
}  // namespace velmora::tensor
