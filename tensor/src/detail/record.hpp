#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "velmora/tensor/cuda.hpp"
#include "velmora/tensor/fd.hpp"
#include "velmora/tensor/format.hpp"
#include "velmora/tensor/memory.hpp"
#include "velmora/tensor/pbo.hpp"
#include "velmora/tensor/quantization.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::tensor::detail {

// Storage records. Each is element-type independent: the element size comes from the tensor.

/// A DMA-heap buffer held as a DMA-BUF descriptor.
struct DmaStorage {
    std::string name;
    UniqueFd fd;
    Shape shape;
    std::optional<std::uint32_t> drm_handle;  // GEM handle on the shared render node
    BufferIdentity identity;
    std::uint64_t size = 0;    // bytes of the whole buffer
    std::uint64_t offset = 0;  // bytes from the buffer start to this tensor's first element
    bool imported = false;

    DmaStorage() = default;
    // A moved-from storage owns neither the descriptor nor the GEM handle.
    DmaStorage(DmaStorage&& other) noexcept;
    DmaStorage& operator=(DmaStorage&& other) noexcept;
    /// Closes the descriptor, then the GEM handle.
    ~DmaStorage();
};

/// An anonymous POSIX shared-memory object.
struct ShmStorage {
    std::string name;
    UniqueFd fd;
    Shape shape;
    BufferIdentity identity;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;  // bytes of the whole object at creation or adoption
};

/// Heap memory shared by a tensor, its views and its maps.
struct MemBuffer {
    void* ptr = nullptr;
    std::uint64_t length = 0;  // elements
    std::size_t element_size = 1;
    bool owned = true;
    ForeignOwner owner;  // Foreign only

    MemBuffer() = default;
    MemBuffer(const MemBuffer&) = delete;
    MemBuffer& operator=(const MemBuffer&) = delete;
    ~MemBuffer();
};

struct MemStorage {
    std::string name;
    Shape shape;
    std::shared_ptr<MemBuffer> buffer;
    BufferIdentity identity;
    std::uint64_t offset = 0;
};

/// A GL pixel buffer reached through the GL back-end's operations; deleted with its last holder.
struct PboBuffer {
    std::shared_ptr<PboOps> ops;
    std::uint64_t size = 0;
    std::uint32_t id = 0;
    std::atomic<bool> mapped{false};

    ~PboBuffer() {
        if (ops) ops->delete_buffer(id);
    }
};

struct PboStorage {
    std::string name;
    Shape shape;
    std::shared_ptr<PboBuffer> buffer;
    BufferIdentity identity;
    std::uint64_t offset = 0;
};

using Storage = std::variant<std::monostate, DmaStorage, ShmStorage, MemStorage, PboStorage>;

/// The tensor record.
struct Record {
    ElementType dtype = ElementType::U8;
    std::optional<CudaRegistration> cuda;
    Storage storage;
    std::optional<PixelFormat> format;
    std::optional<std::uint64_t> row_stride;
    std::optional<std::uint64_t> plane_offset;
    std::optional<ParentFrame> parent_frame;
    ChromaPtr chroma{nullptr, nullptr};
    std::optional<Quantization> quantization;
    CpuAccess cpu_access = CpuAccess::ReadWrite;
    ColourDescription colour = kColourUnspecified;

    /// Releases in order: CUDA registration, storage, chroma plane, quantization.
    ~Record();
};

std::size_t elem_size(const Record& r) noexcept;
const Shape& storage_shape(const Storage& s) noexcept;
Shape& storage_shape(Storage& s) noexcept;
TensorMemory storage_kind(const Storage& s) noexcept;

/// The product of a shape (1 when empty), or none on overflow.
std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> shape) noexcept;
/// The shape's byte count, or none on overflow.
std::optional<std::uint64_t> checked_bytes(std::span<const std::uint64_t> shape, std::size_t elem) noexcept;
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept;
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept;

/// "[480, 640, 3]"
std::string shape_text(std::span<const std::uint64_t> shape);
/// "/" and 16 lowercase hex digits of a random version-4 UUID.
std::string generated_buffer_name();
/// fcntl(F_DUPFD_CLOEXEC, 3).
int dup_cloexec(int fd) noexcept;

/// The stat record with every field named, for debug logs.
std::string stat_debug_text(const struct stat& st);

// Storage constructors and views (elem = element size in bytes).
TensorResult<MemStorage> mem_new(const Shape& shape, std::size_t elem, std::optional<std::string_view> name);
TensorResult<MemStorage> mem_new_with_byte_size(const Shape& shape, std::uint64_t byte_size, std::size_t elem,
                                                std::optional<std::string_view> name);
MemStorage mem_from_foreign(void* ptr, const Shape& shape, std::uint64_t count, std::size_t elem,
                            ForeignOwner owner, std::optional<std::string_view> name);
TensorResult<MemStorage> mem_view(const MemStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem);

TensorResult<ShmStorage> shm_new(const Shape& shape, std::size_t elem, std::optional<std::string_view> name);
TensorResult<ShmStorage> shm_new_with_byte_size(const Shape& shape, std::uint64_t byte_size, std::size_t elem,
                                                std::optional<std::string_view> name);
TensorResult<ShmStorage> shm_from_fd(int fd, const Shape& shape, std::size_t elem,
                                     std::optional<std::string_view> name);
TensorResult<ShmStorage> shm_view(const ShmStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem);
/// The object's fstat size, else the shape's byte count (saturating).
std::uint64_t shm_capacity(const ShmStorage& s, std::size_t elem) noexcept;

TensorResult<DmaStorage> dma_new(const Shape& shape, std::size_t elem, std::optional<std::string_view> name);
TensorResult<DmaStorage> dma_new_with_byte_size(const Shape& shape, std::uint64_t byte_size, std::size_t elem,
                                                std::optional<std::string_view> name);
TensorResult<DmaStorage> dma_from_fd(int fd, const Shape& shape, std::size_t elem,
                                     std::optional<std::string_view> name);
TensorResult<DmaStorage> dma_view(const DmaStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem);

TensorResult<PboStorage> pbo_new(std::uint32_t id, std::uint64_t size, const Shape& shape, ElementType type,
                                 std::optional<std::string_view> name, std::shared_ptr<PboOps> ops);
TensorResult<PboStorage> pbo_view(const PboStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem);

/// Maps of each storage kind.
TensorResult<MapCore> mem_map(const MemStorage& s, std::optional<std::uint64_t> byte_size_override,
                              CpuAccess access, std::size_t elem);
TensorResult<MapCore> shm_map(const ShmStorage& s, std::optional<std::uint64_t> byte_size_override,
                              CpuAccess access, std::size_t elem);
TensorResult<MapCore> dma_map(const DmaStorage& s, std::optional<std::uint64_t> byte_size_override,
                              CpuAccess access, std::size_t elem);
TensorResult<MapCore> pbo_map(const PboStorage& s, std::optional<std::uint64_t> byte_size_override,
                              CpuAccess access, std::size_t elem);

/// The state behind a map.
struct MapState {
    TensorMemory kind = TensorMemory::Mem;
    bool writable = false;
    std::optional<std::uint64_t> byte_size_override;
    Shape shape;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;  // elements

    // Mem
    std::shared_ptr<MemBuffer> mem;
    // Dma, Shm, Pbo: the mapped base address under a lock.
    std::shared_ptr<std::pair<std::mutex, void*>> ptr;
    std::uint64_t mapped_size = 0;  // Dma, Shm: bytes mapped
    UniqueFd fd;                    // Dma: the map's own descriptor
    CpuAccess access = CpuAccess::Read;
    std::shared_ptr<PboBuffer> pbo;

    ~MapState();
};

/// Called once per process by every allocation (and by from_fd): loads the CUDA runtime.
void ensure_cuda_loaded();
/// Imports a fresh DMA storage into CUDA when the runtime is loaded.
void import_dma_into_cuda(Record& r);

}  // namespace velmora::tensor::detail
