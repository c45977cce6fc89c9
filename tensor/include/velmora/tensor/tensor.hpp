#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "velmora/tensor/cuda.hpp"
#include "velmora/tensor/element.hpp"
#include "velmora/tensor/error.hpp"
#include "velmora/tensor/fd.hpp"
#include "velmora/tensor/format.hpp"
#include "velmora/tensor/map.hpp"
#include "velmora/tensor/memory.hpp"
#include "velmora/tensor/pbo.hpp"
#include "velmora/tensor/quantization.hpp"

namespace velmora::tensor {

/// An owner object that keeps caller-provided memory alive; destroyed (on any thread) when the last
/// tensor, view or map over the memory goes.
using ForeignOwner = std::shared_ptr<void>;

template <Element T>
class Tensor;

namespace detail {

struct Record;
class TensorCore;
using ChromaPtr = std::unique_ptr<TensorCore, void (*)(TensorCore*)>;

/// The element-type independent tensor: the record, its storage and every operation whose
/// behaviour depends on the element type only through its size. `Tensor<T>` adds the typed face.
class TensorCore {
public:
    TensorCore(TensorCore&&) noexcept;
    TensorCore& operator=(TensorCore&&) noexcept;
    TensorCore(const TensorCore&) = delete;
    TensorCore& operator=(const TensorCore&) = delete;
    /// Releases the CUDA registration, the storage, the chroma plane and the quantization, in
    /// that order.
    ~TensorCore();

    ElementType element_type() const noexcept;
    /// The shape held by the storage.
    std::span<const std::uint64_t> shape() const noexcept;
    /// The storage's name.
    std::string_view name() const noexcept;
    TensorMemory memory() const noexcept;
    /// Product of the shape (1 for an empty shape).
    std::uint64_t element_count() const noexcept;
    /// Element count times element size: the logical bytes, not the buffer.
    std::uint64_t byte_size() const noexcept;
    /// The storage buffer's identity number (shared by views).
    std::uint64_t buffer_identity() const noexcept;
    /// A weak reference to the storage buffer's liveness token: it expires when the last tensor,
    /// view or map over the buffer goes (empty without storage).
    std::weak_ptr<const void> buffer_token() const noexcept;
    /// Byte offset of the first element in the storage buffer.
    std::uint64_t storage_offset() const noexcept;
    /// The whole buffer's byte capacity (Dma: buffer size; Shm: fstat size; Mem: buffer bytes minus
    /// offset; Pbo: buffer size).
    std::uint64_t storage_byte_capacity() const;

    std::optional<PixelFormat> format() const noexcept;
    /// Checks the shape against the format and attaches it; a new format clears the explicit row
    /// stride and the plane offset.
    std::expected<void, TensorError> set_format(PixelFormat format);
    /// The explicit row stride, else the natural one of the format; none without either.
    std::optional<std::uint64_t> row_stride() const noexcept;
    /// The explicit row stride only.
    std::optional<std::uint64_t> explicit_row_stride() const noexcept;
    std::expected<void, TensorError> set_row_stride(std::uint64_t stride);
    std::optional<std::uint64_t> width() const noexcept;
    std::optional<std::uint64_t> height() const noexcept;
    std::optional<std::uint64_t> plane_offset() const noexcept;
    /// Moves the tensor's first element to byte `offset` of its buffer (0 clears the plane offset),
    /// so that maps, and the writes made through them, land in that part of a larger buffer. The
    /// offset must be aligned to the element size (InvalidOperation) and the shape must fit in the
    /// whole buffer from there (InvalidSize on overflow, InsufficientCapacity beyond the end); on
    /// failure nothing changes.
    std::expected<void, TensorError> set_plane_offset(std::uint64_t offset);
    /// As `set_plane_offset`, for the attached chroma plane; InvalidOperation without one.
    std::expected<void, TensorError> set_chroma_plane_offset(std::uint64_t offset);
    const std::optional<ParentFrame>& parent_frame() const noexcept;
    CpuAccess cpu_access() const noexcept;
    ColourDescription colour_description() const noexcept;
    void set_colour_description(ColourDescription description) noexcept;

    const Quantization* quantization() const noexcept;
    /// Validates against the shape; on success replaces the tensor's quantization.
    std::expected<void, TensorError> set_quantization(Quantization quantization);

    const CudaRegistration* cuda_registration() const noexcept;
    /// Releases the current registration (if any), then stores the new one.
    void set_cuda_registration(std::optional<CudaRegistration> registration);
    /// A device pointer for the tensor, or none without a registration (or when a GL map fails).
    std::optional<CudaMapping> cuda_map() const;

    /// A duplicate (close-on-exec, number 3 or above) of the storage's descriptor.
    TensorResult<UniqueFd> clone_fd() const;
    /// The DMA-BUF descriptor of a Dma tensor, still owned by the tensor.
    TensorResult<int> dmabuf() const;

    /// Reuses the buffer as an image of another geometry (shape, format and row stride).
    std::expected<void, TensorError> reconfigure_image(std::uint64_t width, std::uint64_t height,
                                                       PixelFormat format);

    /// The chroma plane, if attached.
    const TensorCore* chroma_core() const noexcept;

    // Untyped constructors behind the `Tensor<T>` ones.
    static TensorResult<TensorCore> create(ElementType type, const Shape& shape,
                                           std::optional<TensorMemory> memory,
                                           std::optional<std::string_view> name);
    static TensorResult<TensorCore> image(ElementType type, std::uint64_t width, std::uint64_t height,
                                          PixelFormat format, std::optional<TensorMemory> memory,
                                          CpuAccess access);
    static TensorResult<TensorCore> image_with_stride(ElementType type, std::uint64_t width,
                                                      std::uint64_t height, PixelFormat format,
                                                      std::uint64_t row_stride, TensorMemory memory,
                                                      CpuAccess access);
    static TensorResult<TensorCore> from_foreign(ElementType type, void* ptr, const Shape& shape,
                                                 ForeignOwner owner, std::optional<std::string_view> name);
    static TensorResult<TensorCore> from_fd(ElementType type, int fd, const Shape& shape,
                                            std::optional<std::string_view> name);
    static TensorResult<TensorCore> from_pbo(ElementType type, std::uint32_t id, std::uint64_t size,
                                             const Shape& shape, std::optional<std::string_view> name,
                                             std::shared_ptr<PboOps> ops);
    /// Checks a luma and chroma pair; on success makes `chroma` (allocated by the caller) the
    /// luma's chroma plane. Both are consumed.
    static TensorResult<TensorCore> from_planes(TensorCore luma, ChromaPtr chroma, PixelFormat format);
    TensorResult<TensorCore> batch(std::uint64_t index) const;
    TensorResult<MapCore> map_with(CpuAccess access) const;

    /// The record, for the library's own sources.
    Record& record() noexcept { return *record_; }
    const Record& record() const noexcept { return *record_; }
    explicit TensorCore(std::unique_ptr<Record> record) noexcept;

private:
    std::unique_ptr<Record> record_;
};

}  // namespace detail

/// An n-dimensional array of `T` over DMA-heap, shared, heap or GL pixel-buffer memory. Move-only;
/// releasing it releases its storage (views and maps keep the buffer alive).
template <Element T>
class Tensor : public detail::TensorCore {
public:
    using value_type = T;
    static constexpr ElementType kElementType = element_type_of<T>;

    explicit Tensor(detail::TensorCore core) noexcept : detail::TensorCore(std::move(core)) {}

    /// Allocates by the policy: the requested kind, else DMA first with a silent fallback to heap
    /// memory (heap at once when VELMORA_TENSOR_FORCE_MEM is set and not "0"/"false"). `Pbo` is
    /// refused.
    static TensorResult<Tensor> create(const Shape& shape, std::optional<TensorMemory> memory = std::nullopt,
                                       std::optional<std::string_view> name = std::nullopt) {
        return wrap(detail::TensorCore::create(kElementType, shape, memory, name));
    }
    /// An image of the format's shape; rows padded to 64 bytes for DMA and for semi-planar formats.
    static TensorResult<Tensor> image(std::uint64_t width, std::uint64_t height, PixelFormat format,
                                      std::optional<TensorMemory> memory = std::nullopt,
                                      CpuAccess access = CpuAccess::ReadWrite) {
        return wrap(detail::TensorCore::image(kElementType, width, height, format, memory, access));
    }
    /// A packed DMA image with a caller-chosen row stride.
    static TensorResult<Tensor> image_with_stride(std::uint64_t width, std::uint64_t height,
                                                  PixelFormat format, std::uint64_t row_stride,
                                                  TensorMemory memory, CpuAccess access = CpuAccess::ReadWrite) {
        return wrap(detail::TensorCore::image_with_stride(kElementType, width, height, format, row_stride,
                                                          memory, access));
    }
    /// Wraps caller memory; `owner` keeps it alive and is released on every refusal.
    static TensorResult<Tensor> from_foreign(T* ptr, const Shape& shape, ForeignOwner owner = nullptr,
                                             std::optional<std::string_view> name = std::nullopt) {
        return wrap(detail::TensorCore::from_foreign(kElementType, ptr, shape, std::move(owner), name));
    }
    /// Adopts a DMA-BUF or shared-memory descriptor (closed on every failure).
    static TensorResult<Tensor> from_fd(UniqueFd fd, const Shape& shape,
                                        std::optional<std::string_view> name = std::nullopt) {
        return wrap(detail::TensorCore::from_fd(kElementType, fd.release(), shape, name));
    }
    /// Wraps GL pixel buffer `id` of `size` bytes, reached through `ops` (the GL back-end's, owned
    /// from here on and released on refusal). The buffer is deleted through `ops` when the last
    /// tensor, view or map over it goes. Size 0 is InvalidSize; a size below the shape's bytes is
    /// ShapeMismatch.
    static TensorResult<Tensor> from_pbo(std::uint32_t id, std::uint64_t size, const Shape& shape,
                                         std::optional<std::string_view> name, std::shared_ptr<PboOps> ops) {
        return wrap(detail::TensorCore::from_pbo(kElementType, id, size, shape, name, std::move(ops)));
    }
    /// Combines a semi-planar luma and chroma pair (Nv12, Nv16); both are consumed.
    static TensorResult<Tensor> from_planes(Tensor luma, Tensor chroma, PixelFormat format) {
        detail::ChromaPtr plane(new Tensor(std::move(chroma)), &delete_chroma);
        return wrap(detail::TensorCore::from_planes(std::move(luma), std::move(plane), format));
    }

    /// A view of item `index` of a batched tensor.
    TensorResult<Tensor> batch(std::uint64_t index) const { return wrap(detail::TensorCore::batch(index)); }

    /// The chroma plane, if attached.
    const Tensor* chroma() const noexcept { return static_cast<const Tensor*>(chroma_core()); }

    /// Maps for CPU access; `None` is refused. A request beyond the declared access warns once per
    /// buffer and is still mapped.
    TensorResult<TensorMap<T>> map_with(CpuAccess access) const {
        auto core = detail::TensorCore::map_with(access);
        if (!core) return std::unexpected(std::move(core).error());
        return TensorMap<T>(std::move(*core));
    }
    TensorResult<TensorMap<T>> map_read() const { return map_with(CpuAccess::Read); }
    TensorResult<TensorMap<T>> map_write() const { return map_with(CpuAccess::Write); }
    TensorResult<TensorMap<T>> map_mut() const { return map_with(CpuAccess::ReadWrite); }

private:
    static void delete_chroma(detail::TensorCore* p) { delete static_cast<Tensor*>(p); }
    static TensorResult<Tensor> wrap(TensorResult<detail::TensorCore> core) {
        if (!core) return std::unexpected(std::move(core).error());
        return Tensor(std::move(*core));
    }
};

}  // namespace velmora::tensor
