// CUDA runtime loader and the CUDA side of tensors.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "detail/cuda_loader.hpp"
#include "detail/log.hpp"
#include "detail/record.hpp"

namespace velmora::tensor {

namespace detail {

// These asserts pin the byte layout of the descriptors handed to the dynamically loaded runtime
// functions. If member order or padding changes, the build fails instead of passing a malformed
// struct.
static_assert(offsetof(CudaExternalMemoryHandleDesc, handle) == 8);
static_assert(offsetof(CudaExternalMemoryHandleDesc, size) == 24);
static_assert(offsetof(CudaExternalMemoryHandleDesc, flags) == 32);
static_assert(sizeof(CudaExternalMemoryHandleDesc) == 104);
static_assert(offsetof(CudaExternalMemoryBufferDesc, size) == 8);
static_assert(offsetof(CudaExternalMemoryBufferDesc, flags) == 16);
static_assert(sizeof(CudaExternalMemoryBufferDesc) == 88);

// Opens the first library name that loads and calls `dlerror` after each miss to clear the pending
// error. All thirteen symbols must then resolve; if any is missing, the library is closed and null
// is returned, so callers get either a full table or nothing.
std::unique_ptr<CudaRuntime> load_cuda_runtime(std::initializer_list<const char*> names) {
    void* lib = nullptr;
    for (const char* name : names) {
        lib = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
        if (lib != nullptr) break;
        (void)::dlerror();
    }
    if (lib == nullptr) return nullptr;
    auto rt = std::make_unique<CudaRuntime>();
    rt->library = lib;
    bool ok = true;
    // After the first missing symbol, `ok` stays false and later lookups are skipped.
    auto resolve = [&](auto& slot, const char* symbol) {
        if (!ok) return;
        void* p = ::dlsym(lib, symbol);
        if (p == nullptr) {
            ok = false;
            return;
        }
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
    };
    resolve(rt->graphics_gl_register_buffer, "cudaGraphicsGLRegisterBuffer");
    resolve(rt->graphics_map_resources, "cudaGraphicsMapResources");
    resolve(rt->graphics_resource_get_mapped_pointer, "cudaGraphicsResourceGetMappedPointer");
    resolve(rt->graphics_unmap_resources, "cudaGraphicsUnmapResources");
    resolve(rt->graphics_unregister_resource, "cudaGraphicsUnregisterResource");
    resolve(rt->import_external_memory, "cudaImportExternalMemory");
    resolve(rt->external_memory_get_mapped_buffer, "cudaExternalMemoryGetMappedBuffer");
    resolve(rt->destroy_external_memory, "cudaDestroyExternalMemory");
    resolve(rt->memcpy, "cudaMemcpy");
    resolve(rt->free, "cudaFree");
    resolve(rt->stream_create, "cudaStreamCreate");
    resolve(rt->stream_synchronize, "cudaStreamSynchronize");
    resolve(rt->stream_destroy, "cudaStreamDestroy");
    if (!ok) {
        ::dlclose(lib);
        return nullptr;
    }
    return rt;
}

// Takes the runtime as an argument and gives none when it is null. An fd of -1 stops the program.
// The import is given a close-on-exec duplicate numbered 3 or above, so the caller's descriptor
// stays open and owned by the caller.
std::optional<std::pair<void*, void*>> cuda_import_dmabuf_with(const CudaRuntime* rt, int fd, std::uint64_t size) {
    if (rt == nullptr) return std::nullopt;
    if (fd == -1) {
        std::fprintf(stderr, "fd != -1\n");
        std::abort();
    }
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::nullopt;
    CudaExternalMemoryHandleDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.type = kCudaExternalMemoryHandleTypeOpaqueFd;
    desc.handle.fd = dup;
    desc.size = size;
    void* ext = nullptr;
    // The import did not take the duplicate, so it is closed here.
    if (rt->import_external_memory(&ext, &desc) != 0) {
        ::close(dup);
        return std::nullopt;
    }
    // The driver owns the duplicate from here on.
    CudaExternalMemoryBufferDesc buf;
    std::memset(&buf, 0, sizeof buf);
    buf.size = size;
    void* dev = nullptr;
    // Destroying the external memory also disposes of the duplicate, which the driver took over at
    // import. On success the pair is (external memory handle, device pointer).
    if (rt->external_memory_get_mapped_buffer(&dev, ext, &buf) != 0) {
        rt->destroy_external_memory(ext);
        return std::nullopt;
    }
    return std::make_pair(ext, dev);
}

// Triggers the one-time load held by the function-local static in `cuda_runtime`.
void ensure_cuda_loaded() { (void)cuda_runtime(); }

// Only Dma storage with a loaded runtime is imported, and the whole buffer `size` is used, not the
// tensor's byte size. Other kinds and failed imports leave `r.cuda` untouched without reporting
// anything.
void import_dma_into_cuda(Record& r) {
    ensure_cuda_loaded();
    auto* dma = std::get_if<DmaStorage>(&r.storage);
    if (dma == nullptr || !is_cuda_available()) return;
    if (auto imported = cuda_import_dmabuf(dma->fd.get(), dma->size)) {
        r.cuda.emplace(CudaRegistration::DmaBufImport{imported->first, imported->second, dma->size});
    }
}

}  // namespace detail

// The static is initialised once, thread-safely, on first use. A failed load stays null for the
// life of the process with no retry, so `is_cuda_available` stays false.
const CudaRuntime* cuda_runtime() {
    static const std::unique_ptr<CudaRuntime> runtime = detail::load_cuda_runtime(
        {detail::kCudaLibraryNames[0], detail::kCudaLibraryNames[1], detail::kCudaLibraryNames[2]});
    return runtime.get();
}

bool is_cuda_available() { return cuda_runtime() != nullptr; }

std::optional<std::pair<void*, void*>> cuda_import_dmabuf(int fd, std::uint64_t size) {
    return detail::cuda_import_dmabuf_with(cuda_runtime(), fd, size);
}

// Registers with flags 0 and returns the resource handle as an integer. A failure is logged at
// debug level only, and the message string is built only when that level is enabled.
std::optional<std::uint64_t> cuda_register_gl_buffer(std::uint32_t buffer) {
    const CudaRuntime* rt = cuda_runtime();
    if (rt == nullptr) return std::nullopt;
    void* resource = nullptr;
    const int err = rt->graphics_gl_register_buffer(&resource, buffer, 0);
    if (err == 0) return reinterpret_cast<std::uint64_t>(resource);
    if (detail::log_enabled(detail::LogLevel::Debug, "velmora_tensor::cuda")) {
        detail::log_debug("velmora_tensor::cuda", "cudaGraphicsGLRegisterBuffer(buffer=" + std::to_string(buffer) +
                                                      ") failed: cudaError " + std::to_string(err));
    }
    return std::nullopt;
}

// Returns false both when no runtime is loaded and when the synchronize call returns a nonzero
// error.
bool cuda_stream_synchronize(void* stream) {
    const CudaRuntime* rt = cuda_runtime();
    return rt != nullptr && rt->stream_synchronize(stream) == 0;
}

void cuda_stream_destroy(void* stream) {
    if (const CudaRuntime* rt = cuda_runtime()) (void)rt->stream_destroy(stream);
}

// Marks the source as released so that only one object ever frees the GL or DMA handles.
CudaRegistration::CudaRegistration(CudaRegistration&& other) noexcept
    : value(std::move(other.value)), released_(other.released_) {
    other.released_ = true;
}

// Destroys this object first, releasing its own handles, then constructs in place from `other`.
// The self-check prevents releasing handles and then moving from the object just destroyed.
CudaRegistration& CudaRegistration::operator=(CudaRegistration&& other) noexcept {
    if (this != &other) {
        this->~CudaRegistration();
        new (this) CudaRegistration(std::move(other));
    }
    return *this;
}

// `released_` keeps a second destructor run or a moved-from object from freeing anything. For a
// DMA import the device pointer is freed before the external memory is destroyed; without a loaded
// runtime neither is freed.
CudaRegistration::~CudaRegistration() {
    if (released_) return;
    released_ = true;
    if (auto* gl = std::get_if<GlBuffer>(&value)) {
        if (gl->mapper) gl->mapper->unregister(gl->resource);
        gl->mapper.reset();
    } else if (auto* dma = std::get_if<DmaBufImport>(&value)) {
        if (const CudaRuntime* rt = cuda_runtime()) {
            (void)rt->free(dma->device_ptr);
            (void)rt->destroy_external_memory(dma->external_memory);
        }
    }
}

}  // namespace velmora::tensor
