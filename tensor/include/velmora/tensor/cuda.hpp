#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace velmora::tensor {

/// The CUDA runtime, opened by name at run time ("libcudart.so", "libcudart.so.12",
/// "libcudart.so.11.0"); all 13 entry points must resolve. Errors are the runtime's int codes.
struct CudaRuntime {
    void* library = nullptr;
    int (*graphics_gl_register_buffer)(void** resource, std::uint32_t buffer, unsigned flags) = nullptr;
    int (*graphics_map_resources)(int count, void** resources, void* stream) = nullptr;
    int (*graphics_resource_get_mapped_pointer)(void** dev_ptr, std::size_t* size, void* resource) = nullptr;
    int (*graphics_unmap_resources)(int count, void** resources, void* stream) = nullptr;
    int (*graphics_unregister_resource)(void* resource) = nullptr;
    int (*import_external_memory)(void** ext_mem, const void* handle_desc) = nullptr;
    int (*external_memory_get_mapped_buffer)(void** dev_ptr, void* ext_mem, const void* buffer_desc) = nullptr;
    int (*destroy_external_memory)(void* ext_mem) = nullptr;
    int (*memcpy)(void* dst, const void* src, std::size_t count, int kind) = nullptr;
    int (*free)(void* dev_ptr) = nullptr;
    int (*stream_create)(void** stream) = nullptr;
    int (*stream_synchronize)(void* stream) = nullptr;
    int (*stream_destroy)(void* stream) = nullptr;
};

/// The process's runtime, loaded on the first call from any thread; null when it could not be
/// loaded. Never unloaded.
const CudaRuntime* cuda_runtime();
bool is_cuda_available();

/// Imports a DMA-BUF as CUDA external memory (on a duplicate of `fd`) and maps it whole.
/// Returns (external memory, device pointer), or none when the runtime is absent or a step fails.
std::optional<std::pair<void*, void*>> cuda_import_dmabuf(int fd, std::uint64_t size);

/// Registers a GL buffer with CUDA; the graphics-resource handle, or none.
std::optional<std::uint64_t> cuda_register_gl_buffer(std::uint32_t buffer);

/// True when the runtime is loaded and cudaStreamSynchronize returned 0.
bool cuda_stream_synchronize(void* stream);
/// cudaStreamDestroy when the runtime is loaded, else nothing.
void cuda_stream_destroy(void* stream);

/// The GL back-end's side of a registered GL buffer; callable from any thread.
class CudaGlMapper {
public:
    virtual ~CudaGlMapper() = default;
    /// Maps the buffer for CUDA: (device pointer, size in bytes), or none.
    virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> map(std::uint64_t resource) = 0;
    virtual void unmap(std::uint64_t resource) = 0;
    virtual void unregister(std::uint64_t resource) = 0;
};

/// The CUDA side of one tensor.
struct CudaRegistration {
    struct GlBuffer {
        std::shared_ptr<CudaGlMapper> mapper;
        std::uint64_t resource = 0;
        std::uint64_t extra = 0;
    };
    struct DmaBufImport {
        void* external_memory = nullptr;
        void* device_ptr = nullptr;
        std::uint64_t size = 0;
    };

    std::variant<GlBuffer, DmaBufImport> value;

    CudaRegistration(GlBuffer gl) : value(std::move(gl)) {}
    CudaRegistration(DmaBufImport dma) : value(dma) {}
    CudaRegistration(CudaRegistration&& other) noexcept;
    CudaRegistration& operator=(CudaRegistration&& other) noexcept;
    CudaRegistration(const CudaRegistration&) = delete;
    CudaRegistration& operator=(const CudaRegistration&) = delete;
    /// GlBuffer: unregister through the mapper. DmaBufImport: cudaFree then cudaDestroyExternalMemory.
    ~CudaRegistration();

private:
    bool released_ = false;
};

/// A device pointer handed out for a tensor; a guarded mapping unmaps through its mapper when
/// released.
class CudaMapping {
public:
    CudaMapping(std::uint64_t device_ptr, std::uint64_t size) : device_ptr_(device_ptr), size_(size) {}
    CudaMapping(std::uint64_t device_ptr, std::uint64_t size, std::shared_ptr<CudaGlMapper> mapper,
                std::uint64_t resource)
        : device_ptr_(device_ptr), size_(size), mapper_(std::move(mapper)), resource_(resource) {}
    CudaMapping(CudaMapping&& other) noexcept
        : device_ptr_(other.device_ptr_), size_(other.size_), mapper_(std::move(other.mapper_)),
          resource_(other.resource_) {}
    CudaMapping& operator=(CudaMapping&&) = delete;
    CudaMapping(const CudaMapping&) = delete;
    ~CudaMapping() {
        if (mapper_) mapper_->unmap(resource_);
    }

    std::uint64_t device_ptr() const noexcept { return device_ptr_; }
    std::uint64_t size() const noexcept { return size_; }
    bool guarded() const noexcept { return mapper_ != nullptr; }

private:
    std::uint64_t device_ptr_;
    std::uint64_t size_;
    std::shared_ptr<CudaGlMapper> mapper_;
    std::uint64_t resource_ = 0;
};

}  // namespace velmora::tensor
