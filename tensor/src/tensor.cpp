// The tensor record and the operations shared by every element type.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>

#include "detail/device.hpp"
#include "detail/log.hpp"
#include "detail/record.hpp"
#include "velmora/common/env.hpp"

namespace velmora::tensor {

namespace detail {

namespace {

// Builds the shared error for a width, height and format whose shape or row geometry cannot be
// formed; image and reconfigure_image both return it.
TensorError invalid_dimensions(std::uint64_t w, std::uint64_t h, PixelFormat f) {
    return TensorError::invalid_argument("invalid dimensions " + std::to_string(w) + "x" + std::to_string(h) +
                                         " for format " + std::string(pixel_format_name(f)));
}

// Subtraction clamped at zero, so an offset past the end gives a capacity of 0 instead of
// wrapping: sat_sub(100, 160) is 0.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Fields not set here, such as format, row stride, plane offset, colour, quantization, CUDA
// registration, chroma plane and parent frame, keep the defaults of Record. Callers fill in format
// and stride afterwards.
std::unique_ptr<Record> make_record(ElementType type, Storage storage, CpuAccess access) {
    auto r = std::make_unique<Record>();
    r->dtype = type;
    r->storage = std::move(storage);
    r->cpu_access = access;
    return r;
}

/// The shape checks of set_format.
std::expected<void, TensorError> check_format_shape(PixelFormat f, std::span<const std::uint64_t> shape) {
    // Packed shapes are [H, W, C], semi-planar shapes are [rows, W] with luma and chroma rows
    // stacked, and planar shapes are [C, H, W]. Only the row count of NV12, NV16 and NV24 is
    // constrained further.
    const std::string name(pixel_format_name(f));
    switch (pixel_layout(f)) {
        case PixelLayout::Packed:
            if (shape.size() != 3 || shape[2] != pixel_channels(f)) {
                return std::unexpected(TensorError::invalid_shape("packed format " + name + " expects [H, W, " +
                                                                  std::to_string(pixel_channels(f)) + "], got " +
                                                                  shape_text(shape)));
            }
            return {};
        case PixelLayout::SemiPlanar: {
            if (shape.size() != 2) {
                return std::unexpected(TensorError::invalid_shape("semi-planar format " + name +
                                                                  " expects [H*k, W], got " + shape_text(shape)));
            }
            const std::uint64_t r = shape[0];
            // A contiguous NV12 buffer has H luma rows plus ceil(H/2) chroma rows. H=1 gives 2,
            // H=2 gives 3, H=3 gives 5 and H=4 gives 6, so the row count is never 1 modulo 3 and
            // such a value cannot come from any height.
            if (f == PixelFormat::Nv12 && r % 3 == 1) {
                return std::unexpected(TensorError::invalid_shape(
                    "NV12 contiguous shape[0] must be H + ceil(H/2) for some height; " + std::to_string(r) +
                    " is unreachable (≡ 1 mod 3)"));
            }
            // NV16 stacks H chroma rows under H luma rows, so the row count is 2H and must be
            // even.
            if (f == PixelFormat::Nv16 && r % 2 != 0) {
                return std::unexpected(
                    TensorError::invalid_shape("NV16 contiguous shape[0] must be even, got " + std::to_string(r)));
            }
            // NV24 is checked as 3H rows, the same divisor that height() uses for it.
            if (f == PixelFormat::Nv24 && r % 3 != 0) {
                return std::unexpected(TensorError::invalid_shape(
                    "NV24 contiguous shape[0] must be a multiple of 3 (= 3H), got " + std::to_string(r)));
            }
            return {};
        }
        case PixelLayout::Planar:
            if (shape.size() != 3 || shape[0] != pixel_channels(f)) {
                return std::unexpected(TensorError::invalid_shape("planar format " + name + " expects [" +
                                                                  std::to_string(pixel_channels(f)) + ", H, W], got " +
                                                                  shape_text(shape)));
            }
            return {};
    }
    return {};
}

/// Width in pixels of a formatted shape (shape[1], or shape[2] for planar).
std::uint64_t format_width(PixelFormat f, std::span<const std::uint64_t> shape) {
    // Indexes the shape without checking its rank, so the shape must already satisfy
    // check_format_shape for this format.
    return pixel_layout(f) == PixelLayout::Planar ? shape[2] : shape[1];
}

/// The natural row stride in bytes of a formatted shape; none on overflow.
std::optional<std::uint64_t> natural_stride(PixelFormat f, std::span<const std::uint64_t> shape, std::size_t elem) {
    // The stride is the width times pixel_row_bytes_per_pixel times the element size. Each
    // multiplication is checked, and any overflow ends in nullopt rather than a wrapped value.
    std::uint64_t w = format_width(f, shape);
    // Semi-planar widths are rounded up to even, as row_geometry also does: width 641 becomes 642.
    if (is_semi_planar(f)) {
        auto even = checked_add(w, w % 2);
        if (!even) return std::nullopt;
        w = *even;
    }
    auto px = checked_mul(w, pixel_row_bytes_per_pixel(f));
    return px ? checked_mul(*px, elem) : std::nullopt;
}

/// Row bytes and row count of an image geometry, as image allocation and reconfiguration use them.
struct RowGeometry {
    // Unpadded bytes of one row: elements per row times element size.
    std::uint64_t row_bytes;
    // Row count over the whole buffer: the image height for packed, shape[0] (luma plus chroma
    // rows) for semi-planar, and channels times height for planar.
    std::uint64_t rows;
};
// For a 3-channel planar format at width 640, height 480 and element size 1, this gives 640 row
// bytes and 1440 rows. NV12 at width 641 gives 642 row bytes, and its row count is whatever
// shape[0] holds.
std::optional<RowGeometry> row_geometry(PixelFormat f, std::uint64_t width, std::uint64_t height,
                                        const Shape& shape, std::size_t elem) {
    std::optional<std::uint64_t> elems;
    std::optional<std::uint64_t> rows;
    switch (pixel_layout(f)) {
        case PixelLayout::Packed:
            elems = checked_mul(width, pixel_channels(f));
            rows = height;
            break;
        case PixelLayout::SemiPlanar:
            elems = checked_add(width, width % 2);
            rows = shape[0];
            break;
        case PixelLayout::Planar:
            elems = width;
            rows = checked_mul(pixel_channels(f), height);
            break;
    }
    // Overflow in either factor is reported as no geometry, which both callers turn into
    // invalid_dimensions.
    if (!elems || !rows) return std::nullopt;
    auto bytes = checked_mul(*elems, elem);
    if (!bytes) return std::nullopt;
    return RowGeometry{*bytes, *rows};
}

// Rounds up to a multiple of 64: 100 becomes 128 and 128 stays 128. Returns nullopt if adding 63
// overflows.
std::optional<std::uint64_t> round_up_64(std::uint64_t v) {
    auto r = checked_add(v, 63);
    if (!r) return std::nullopt;
    return *r & ~std::uint64_t{63};
}

// Zeroes the byte offset of DMA and heap storage; set_format calls it when the format changes.
void set_storage_offset_zero(Storage& s) {
    if (auto* d = std::get_if<DmaStorage>(&s)) d->offset = 0;
    if (auto* m = std::get_if<MemStorage>(&s)) m->offset = 0;
}

// Reads VELMORA_TENSOR_FORCE_MEM on every call. When it is set to a value other than false, create
// with no memory request skips DMA and allocates heap memory.
bool force_mem() { return velmora::env_set_and_not_false("VELMORA_TENSOR_FORCE_MEM"); }

}  // namespace

// Members are released in this explicit order: the CUDA registration first, then the storage (by
// replacing it with monostate), then the chroma plane and the quantization.
Record::~Record() {
    cuda.reset();
    storage = std::monostate{};
    chroma.reset();
    quantization.reset();
}

// Byte size of one element of the record's element type.
std::size_t elem_size(const Record& r) noexcept { return element_size(r.dtype); }

}  // namespace detail

using detail::Record;
using detail::TensorCore;

// ---------------------------------------------------------------------------------------------
// Lifecycle and plain accessors

TensorCore::TensorCore(std::unique_ptr<Record> record) noexcept : record_(std::move(record)) {}
// Moves transfer the owned record. A moved-from core holds a null record_, and every accessor
// dereferences record_, so it must not be used afterwards.
TensorCore::TensorCore(TensorCore&&) noexcept = default;
TensorCore& TensorCore::operator=(TensorCore&&) noexcept = default;
TensorCore::~TensorCore() = default;

ElementType TensorCore::element_type() const noexcept { return record_->dtype; }
// Read from the storage variant rather than from a separate field, so replacing the storage shape,
// as reconfigure_image does, changes what this returns.
std::span<const std::uint64_t> TensorCore::shape() const noexcept { return detail::storage_shape(record_->storage); }
// A tensor with no storage (monostate) has an empty name; every other storage kind carries its own
// name field.
std::string_view TensorCore::name() const noexcept {
    return std::visit(
        [](const auto& s) -> std::string_view {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                return {};
            } else {
                return s.name;
            }
        },
        record_->storage);
}
TensorMemory TensorCore::memory() const noexcept { return detail::storage_kind(record_->storage); }
// Product of the shape dimensions; overflow is reported as UINT64_MAX rather than as an error.
std::uint64_t TensorCore::element_count() const noexcept {
    return detail::checked_product(shape()).value_or(UINT64_MAX);
}
// Tight byte size, element count times element size, also saturating to UINT64_MAX on overflow. It
// ignores any row stride or plane offset.
std::uint64_t TensorCore::byte_size() const noexcept {
    return detail::checked_bytes(shape(), detail::elem_size(*record_)).value_or(UINT64_MAX);
}
// Identity id of the underlying buffer, or 0 without storage. map_with passes it to
// warn_once_per_tensor, so those warnings are keyed per buffer.
std::uint64_t TensorCore::buffer_identity() const noexcept {
    return std::visit(
        [](const auto& s) -> std::uint64_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                return 0;
            } else {
                return s.identity.id;
            }
        },
        record_->storage);
}
// Weak token of the buffer, or an empty weak_ptr when there is no storage.
std::weak_ptr<const void> TensorCore::buffer_token() const noexcept {
    return std::visit(
        [](const auto& s) -> std::weak_ptr<const void> {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                return {};
            } else {
                return s.identity.token;
            }
        },
        record_->storage);
}
// Byte offset of this tensor into its buffer, or 0 without storage.
std::uint64_t TensorCore::storage_offset() const noexcept {
    return std::visit(
        [](const auto& s) -> std::uint64_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                return 0;
            } else {
                return s.offset;
            }
        },
        record_->storage);
}

// Bytes available to the tensor. DMA and PBO report their whole size and shared memory uses
// shm_capacity. Heap memory reports its length in elements times the element size, minus the
// offset and clamped at 0. No storage gives 0.
std::uint64_t TensorCore::storage_byte_capacity() const {
    const std::size_t elem = detail::elem_size(*record_);
    const auto& st = record_->storage;
    if (auto* d = std::get_if<detail::DmaStorage>(&st)) return d->size;
    if (auto* s = std::get_if<detail::ShmStorage>(&st)) return detail::shm_capacity(*s, elem);
    if (auto* m = std::get_if<detail::MemStorage>(&st)) {
        return detail::sat_sub(detail::checked_mul(m->buffer->length, elem).value_or(UINT64_MAX), m->offset);
    }
    if (auto* p = std::get_if<detail::PboStorage>(&st)) return p->buffer->size;
    return 0;
}

std::optional<PixelFormat> TensorCore::format() const noexcept { return record_->format; }
std::optional<std::uint64_t> TensorCore::explicit_row_stride() const noexcept { return record_->row_stride; }
std::optional<std::uint64_t> TensorCore::plane_offset() const noexcept { return record_->plane_offset; }
const std::optional<ParentFrame>& TensorCore::parent_frame() const noexcept { return record_->parent_frame; }
CpuAccess TensorCore::cpu_access() const noexcept { return record_->cpu_access; }
ColourDescription TensorCore::colour_description() const noexcept { return record_->colour; }
void TensorCore::set_colour_description(ColourDescription d) noexcept { record_->colour = d; }
// Returns a pointer into the record, valid until the quantization is replaced or the tensor is
// destroyed; nullptr when none is set.
const Quantization* TensorCore::quantization() const noexcept {
    return record_->quantization ? &*record_->quantization : nullptr;
}
const CudaRegistration* TensorCore::cuda_registration() const noexcept {
    return record_->cuda ? &*record_->cuda : nullptr;
}
// The chroma plane attached by from_planes, or nullptr.
const TensorCore* TensorCore::chroma_core() const noexcept { return record_->chroma.get(); }

// ---------------------------------------------------------------------------------------------
// Geometry

std::expected<void, TensorError> TensorCore::set_format(PixelFormat format) {
    // The shape is checked first, so a failed call leaves format, stride and offsets untouched.
    if (auto ok = detail::check_format_shape(format, shape()); !ok) return ok;
    // Switching to a different format discards the explicit row stride, the plane offset and the
    // storage offset. Setting the same format again keeps them.
    if (record_->format != format) {
        record_->row_stride.reset();
        record_->plane_offset.reset();
        detail::set_storage_offset_zero(record_->storage);
    }
    record_->format = format;
    return {};
}

// An explicit stride wins. Otherwise the natural stride is derived from format, shape and element
// size, and an unformatted tensor has none.
std::optional<std::uint64_t> TensorCore::row_stride() const noexcept {
    if (record_->row_stride) return record_->row_stride;
    if (!record_->format) return std::nullopt;
    return detail::natural_stride(*record_->format, shape(), detail::elem_size(*record_));
}

// A format is required because the minimum depends on it. Any stride at or above the natural
// stride is accepted: if the natural stride is 1920, then 1920 and 2048 pass and 1900 is refused.
std::expected<void, TensorError> TensorCore::set_row_stride(std::uint64_t stride) {
    if (!record_->format) {
        return std::unexpected(TensorError::invalid_argument("cannot set row_stride without a pixel format"));
    }
    const PixelFormat f = *record_->format;
    const std::uint64_t minimum = detail::natural_stride(f, shape(), detail::elem_size(*record_)).value_or(UINT64_MAX);
    if (stride < minimum) {
        return std::unexpected(TensorError::invalid_argument(
            "row_stride " + std::to_string(stride) + " < minimum " + std::to_string(minimum) + " for " +
            std::string(pixel_format_name(f)) + " at width " + std::to_string(detail::format_width(f, shape()))));
    }
    // Buffer size is not checked here; map_with compares stride times rows with the capacity when
    // mapping.
    record_->row_stride = stride;
    return {};
}

// Moves the tensor's start within its buffer, checked against the whole buffer. For a capacity of
// 1000 bytes and shape [10, 10] of 2-byte elements (200 bytes), offset 800 is accepted. Offset 801
// fails alignment, and 802 fails capacity because it ends at 1002.
std::expected<void, TensorError> TensorCore::set_plane_offset(std::uint64_t offset) {
    const std::size_t elem = detail::elem_size(*record_);
    auto& st = record_->storage;
    // The bound is the whole buffer, whatever part of it the tensor covers now.
    std::uint64_t capacity = 0;
    std::uint64_t* storage_offset = nullptr;
    if (auto* d = std::get_if<detail::DmaStorage>(&st)) {
        capacity = d->size;
        storage_offset = &d->offset;
    } else if (auto* s = std::get_if<detail::ShmStorage>(&st)) {
        capacity = detail::shm_capacity(*s, elem);
        storage_offset = &s->offset;
    } else if (auto* m = std::get_if<detail::MemStorage>(&st)) {
        // Heap capacity saturates to UINT64_MAX when length times element size overflows.
        capacity = detail::checked_mul(m->buffer->length, elem).value_or(UINT64_MAX);
        storage_offset = &m->offset;
    } else if (auto* p = std::get_if<detail::PboStorage>(&st)) {
        capacity = p->buffer->size;
        storage_offset = &p->offset;
    } else {
        return std::unexpected(TensorError::invalid_operation("set_plane_offset: tensor has no storage"));
    }
    // Offsets must be a multiple of the element size; single-byte elements accept any offset.
    if (elem > 1 && offset % elem != 0) {
        return std::unexpected(TensorError::invalid_operation("set_plane_offset: offset " + std::to_string(offset) +
                                                              " not aligned to align_of::<T>()=" + std::to_string(elem)));
    }
    // Only the tight bytes of the shape are checked against the buffer, not stride times rows.
    const auto bytes = detail::checked_bytes(shape(), elem);
    if (!bytes) return std::unexpected(TensorError::invalid_size(0));
    const auto end = detail::checked_add(offset, *bytes);
    if (!end) return std::unexpected(TensorError::invalid_size(offset));
    if (*end > capacity) return std::unexpected(TensorError::insufficient_capacity(*end, capacity));
    *storage_offset = offset;
    // An offset of 0 is stored as no plane offset, so plane_offset() reports nullopt rather than
    // 0.
    if (offset == 0) {
        record_->plane_offset.reset();
    } else {
        record_->plane_offset = offset;
    }
    return {};
}

// Forwards to the chroma tensor's own set_plane_offset, so the same alignment and capacity rules
// apply against the chroma buffer.
std::expected<void, TensorError> TensorCore::set_chroma_plane_offset(std::uint64_t offset) {
    if (!record_->chroma) {
        return std::unexpected(TensorError::invalid_operation("set_chroma_plane_offset: tensor has no chroma plane"));
    }
    return record_->chroma->set_plane_offset(offset);
}

// Width is shape[1], or shape[2] for planar; nullopt without a format.
std::optional<std::uint64_t> TensorCore::width() const noexcept {
    if (!record_->format) return std::nullopt;
    return detail::format_width(*record_->format, shape());
}

// Height depends on the layout: shape[0] for packed and shape[1] for planar. Semi-planar tensors
// with a separate chroma plane use shape[0]. Contiguous semi-planar tensors derive it from the
// stacked row count.
std::optional<std::uint64_t> TensorCore::height() const noexcept {
    if (!record_->format) return std::nullopt;
    const auto s = shape();
    switch (pixel_layout(*record_->format)) {
        case PixelLayout::Packed: return s[0];
        case PixelLayout::Planar: return s[1];
        // A tensor built by from_planes holds only luma rows, so shape[0] is already the height.
        case PixelLayout::SemiPlanar:
            if (record_->chroma) return s[0];
            switch (*record_->format) {
                // For R = H + ceil(H/2) rows, floor(2R/3) recovers H. R=17 gives 5×2 + (2×2)/3 =
                // 11, and 11 + 6 = 17. Splitting R into quotient and remainder keeps 2R from
                // overflowing.
                case PixelFormat::Nv12: return s[0] / 3 * 2 + (s[0] % 3) * 2 / 3;  // floor(2R/3) without overflow
                // NV16 stacks 2H rows.
                case PixelFormat::Nv16: return s[0] / 2;
                // Any other semi-planar format is taken as 3H rows, the count check_format_shape
                // requires for NV24.
                default: return s[0] / 3;
            }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Quantization and CUDA

std::expected<void, TensorError> TensorCore::set_quantization(Quantization q) {
    // The quantization is validated against the current shape and stored only if valid.
    if (auto ok = q.validate(shape()); !ok) return ok;
    record_->quantization = std::move(q);
    return {};
}

// The old registration is destroyed before the new one is moved in, so the two never coexist.
void TensorCore::set_cuda_registration(std::optional<CudaRegistration> registration) {
    record_->cuda.reset();
    record_->cuda = std::move(registration);
}

// DMA-BUF imports return their fixed device pointer and size. GL buffers are mapped through their
// mapper on every call, and the mapping also holds the mapper and resource. Returns nullopt when
// there is no registration, no mapper, or the map fails.
std::optional<CudaMapping> TensorCore::cuda_map() const {
    if (!record_->cuda) return std::nullopt;
    if (auto* dma = std::get_if<CudaRegistration::DmaBufImport>(&record_->cuda->value)) {
        return CudaMapping(reinterpret_cast<std::uint64_t>(dma->device_ptr), dma->size);
    }
    const auto& gl = std::get<CudaRegistration::GlBuffer>(record_->cuda->value);
    if (!gl.mapper) return std::nullopt;
    auto mapped = gl.mapper->map(gl.resource);
    if (!mapped) return std::nullopt;
    return CudaMapping(mapped->first, mapped->second, gl.mapper, gl.resource);
}

// ---------------------------------------------------------------------------------------------
// Constructors

TensorResult<TensorCore> TensorCore::create(ElementType type, const Shape& shape, std::optional<TensorMemory> memory,
                                            std::optional<std::string_view> name) {
    // Trace span around allocation; F16 is shown as velmora::f16 instead of through
    // element_type_display.
    VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_tensor", "tensor.alloc",
                       log::field("shape", detail::shape_text(shape)),
                       log::field("memory", memory_request_text(memory)),
                       log::field("dtype", type == ElementType::F16 ? std::string_view("velmora::f16")
                                                                    : element_type_display(type)));
    const std::size_t elem = element_size(type);
    detail::Storage storage;
    // Stores a successful allocation into storage or hands back its error, so each branch reduces
    // to one optional error.
    auto take = [&](auto result) -> std::optional<TensorError> {
        if (!result) return std::move(result).error();
        storage = std::move(*result);
        return std::nullopt;
    };
    std::optional<TensorError> error;
    // With no memory request, DMA is tried first and any DMA error is dropped in favour of heap
    // memory. When the force-mem switch is set, heap memory is used directly.
    if (!memory) {
        if (detail::force_mem()) {
            error = take(detail::mem_new(shape, elem, name));
        } else if (auto dma = detail::dma_new(shape, elem, name)) {
            storage = std::move(*dma);
        } else {
            error = take(detail::mem_new(shape, elem, name));
        }
    } else {
        switch (*memory) {
            case TensorMemory::Dma: error = take(detail::dma_new(shape, elem, name)); break;
            case TensorMemory::Shm: error = take(detail::shm_new(shape, elem, name)); break;
            case TensorMemory::Mem: error = take(detail::mem_new(shape, elem, name)); break;
            // PBO tensors are not allocated here; the message points to the image processor
            // instead.
            case TensorMemory::Pbo:
                return std::unexpected(TensorError::not_implemented(
                    "PboTensor cannot be created via Tensor::new() — use ImageProcessor::create_image()"));
        }
    }
    if (error) return std::unexpected(std::move(*error));
    // Tensors allocated here start with read-write CPU access.
    auto record = detail::make_record(type, std::move(storage), CpuAccess::ReadWrite);
    detail::import_dma_into_cuda(*record);
    return TensorCore(std::move(record));
}

// Allocates an image whose row padding depends on where it lands. DMA rows are padded to 64 bytes.
// Heap and shared-memory rows stay tight, except for semi-planar formats, which also use the
// padded stride.
TensorResult<TensorCore> TensorCore::image(ElementType type, std::uint64_t width, std::uint64_t height,
                                           PixelFormat format, std::optional<TensorMemory> memory, CpuAccess access) {
    const std::size_t elem = element_size(type);
    // image_shape_for_format fails for dimensions the format cannot represent, and that is
    // reported as invalid_dimensions.
    auto shape = image_shape_for_format(format, width, height);
    if (!shape) return std::unexpected(detail::invalid_dimensions(width, height, format));
    const auto geo = detail::row_geometry(format, width, height, *shape, elem);
    // Packed 3-channel u8 at width 100 has 300 row bytes, padded to 320, so a DMA buffer takes 320
    // × height bytes.
    const auto padded = geo ? detail::round_up_64(geo->row_bytes) : std::nullopt;
    const bool semi = is_semi_planar(format);
    const auto dma_bytes = padded ? detail::checked_mul(*padded, geo->rows) : std::nullopt;
    // In that example heap storage keeps a 300-byte stride; an NV12 image of width 100 would use
    // 128 here instead of 100.
    const std::uint64_t heap_stride = semi ? padded.value_or(0) : (geo ? geo->row_bytes : 0);
    const auto heap_bytes = padded ? detail::checked_mul(heap_stride, geo->rows) : std::nullopt;
    // Any overflow in row bytes, padding or total size rejects the dimensions before anything is
    // allocated.
    if (!dma_bytes || !heap_bytes) return std::unexpected(detail::invalid_dimensions(width, height, format));

    detail::Storage storage;
    std::uint64_t stride = heap_stride;
    std::optional<TensorError> error;
    auto take = [&](auto result) {
        if (!result) {
            error = std::move(result).error();
        } else {
            storage = std::move(*result);
        }
    };
    // Automatic choice: a DMA buffer with padded rows, or else heap memory sized with the heap
    // stride. The DMA error is discarded.
    if (!memory) {
        if (auto dma = detail::dma_new_with_byte_size(*shape, *dma_bytes, elem, std::nullopt)) {
            storage = std::move(*dma);
            // The stride must follow the storage actually obtained, since DMA and heap sizes
            // differ.
            stride = *padded;
        } else {
            take(detail::mem_new_with_byte_size(*shape, *heap_bytes, elem, std::nullopt));
        }
    } else {
        switch (*memory) {
            case TensorMemory::Dma:
                stride = *padded;
                take(detail::dma_new_with_byte_size(*shape, *dma_bytes, elem, std::nullopt));
                break;
            case TensorMemory::Shm: take(detail::shm_new_with_byte_size(*shape, *heap_bytes, elem, std::nullopt)); break;
            case TensorMemory::Mem: take(detail::mem_new_with_byte_size(*shape, *heap_bytes, elem, std::nullopt)); break;
            case TensorMemory::Pbo: return create(type, *shape, TensorMemory::Pbo, std::nullopt);
        }
    }
    if (error) return std::unexpected(std::move(*error));
    auto record = detail::make_record(type, std::move(storage), access);
    record->format = format;
    // An explicit stride is recorded only when it exceeds the tight row or the format is
    // semi-planar. Tight packed or planar heap images keep row_stride unset and use the natural
    // stride.
    if (stride > geo->row_bytes || semi) record->row_stride = stride;
    detail::import_dma_into_cuda(*record);
    return TensorCore(std::move(record));
}

// Packed 3-channel u8 at width 640 needs at least 1920 bytes per row. A stride of 2048 at height
// 480 allocates 983040 bytes of DMA.
TensorResult<TensorCore> TensorCore::image_with_stride(ElementType type, std::uint64_t width, std::uint64_t height,
                                                       PixelFormat format, std::uint64_t row_stride,
                                                       TensorMemory memory, CpuAccess access) {
    const std::size_t elem = element_size(type);
    // Only packed layouts are accepted, since the stride check below assumes one row of width ×
    // channels elements.
    if (pixel_layout(format) != PixelLayout::Packed) {
        return std::unexpected(TensorError::not_implemented(
            "Tensor::image_with_stride only supports packed pixel layouts, got " + std::string(pixel_format_name(format))));
    }
    const std::uint64_t channels = pixel_channels(format);
    const auto px = detail::checked_mul(width, channels);
    const auto minimum = px ? detail::checked_mul(*px, elem) : std::nullopt;
    if (!minimum) {
        return std::unexpected(TensorError::invalid_argument(
            "image_with_stride: width " + std::to_string(width) + " × channels " + std::to_string(channels) +
            " × sizeof::<T>=" + std::to_string(elem) + " overflows usize"));
    }
    if (row_stride < *minimum) {
        return std::unexpected(TensorError::invalid_argument(
            "image_with_stride: row_stride " + std::to_string(row_stride) + " < minimum " + std::to_string(*minimum) +
            " (" + std::to_string(width) + " px × " + std::to_string(channels) + " ch × " + std::to_string(elem) + " B)"));
    }
    const auto bytes = detail::checked_mul(row_stride, height);
    if (!bytes) {
        return std::unexpected(TensorError::invalid_argument("image_with_stride: row_stride " + std::to_string(row_stride) +
                                                             " × height " + std::to_string(height) + " overflows usize"));
    }
    // The memory kind is checked after the geometry, so an invalid stride is reported even when
    // the memory is not DMA.
    if (memory != TensorMemory::Dma) {
        return std::unexpected(TensorError::not_implemented("image_with_stride: only TensorMemory::Dma is supported, got " +
                                                            std::string(memory_name(memory))));
    }
    // The shape is [height, width, channels] while the size comes from the stride, leaving padding
    // at the end of each row.
    auto dma = detail::dma_new_with_byte_size({height, width, channels}, *bytes, elem, std::nullopt);
    if (!dma) return std::unexpected(std::move(dma).error());
    auto record = detail::make_record(type, std::move(*dma), access);
    record->format = format;
    record->row_stride = row_stride;
    detail::import_dma_into_cuda(*record);
    return TensorCore(std::move(record));
}

TensorResult<TensorCore> TensorCore::from_foreign(ElementType type, void* ptr, const Shape& shape, ForeignOwner owner,
                                                  std::optional<std::string_view> name) {
    // On every refusal the owner is released here, before the error is returned.
    if (shape.empty()) {
        owner.reset();
        return std::unexpected(TensorError::invalid_size(0));
    }
    if (ptr == nullptr) {
        owner.reset();
        return std::unexpected(TensorError::invalid_argument("from_foreign: ptr must be non-null"));
    }
    const std::size_t elem = element_size(type);
    // The product and the byte count are only checked for overflow; the byte count itself is not
    // kept.
    const auto count = detail::checked_product(shape);
    if (!count || !detail::checked_mul(*count, elem)) {
        owner.reset();
        return std::unexpected(TensorError::invalid_argument("from_foreign: shape.product() overflows usize (shape=" +
                                                             detail::shape_text(shape) + ")"));
    }
    // The storage wraps the caller's pointer, and the owner moves into it so the owner lives as
    // long as the storage.
    auto storage = detail::mem_from_foreign(ptr, shape, *count, elem, std::move(owner), name);
    return TensorCore(detail::make_record(type, std::move(storage), CpuAccess::ReadWrite));
}

TensorResult<TensorCore> TensorCore::from_fd(ElementType type, int raw_fd, const Shape& shape,
                                             std::optional<std::string_view> name) {
    // Wrapping the raw descriptor first means it is closed on every early error return. release()
    // later hands ownership to the DMA or shared-memory storage.
    UniqueFd fd(raw_fd);
    struct stat st {};
    // A failed fstat is reported through last_nix.
    if (detail::device_ops().fstat(fd.get(), &st) != 0) return std::unexpected(TensorError::last_nix());
    const std::uint64_t dev = st.st_dev;
    // Same split of st_dev into major and minor as the major()/minor() macros of
    // <sys/sysmacros.h>.
    const std::uint64_t major = ((dev >> 8) & 0xFFF) | ((dev >> 32) & 0xFFFFF000);
    const std::uint64_t minor = (dev & 0xFF) | ((dev >> 12) & 0xFFFFFF00);
    if (detail::log_enabled(detail::LogLevel::Debug, "velmora_tensor")) {
        detail::log_debug("velmora_tensor", "Creating tensor from fd: major=" + std::to_string(major) +
                                                ", minor=" + std::to_string(minor));
    }
    // A nonzero major is refused with unknown_device_type. Within major 0, the two DMA-BUF minors
    // select DMA storage and every other minor is treated as shared memory.
    if (major != 0) return std::unexpected(TensorError::unknown_device_type(major, minor));
    const std::size_t elem = element_size(type);
    detail::Storage storage;
    if (minor == detail::kDmaBufMinorA || minor == detail::kDmaBufMinorB) {
        auto dma = detail::dma_from_fd(fd.release(), shape, elem, name);
        if (!dma) return std::unexpected(std::move(dma).error());
        storage = std::move(*dma);
    } else {
        auto shm = detail::shm_from_fd(fd.release(), shape, elem, name);
        if (!shm) return std::unexpected(std::move(shm).error());
        storage = std::move(*shm);
    }
    auto record = detail::make_record(type, std::move(storage), CpuAccess::ReadWrite);
    detail::import_dma_into_cuda(*record);
    return TensorCore(std::move(record));
}

// Validation is left to pbo_new. The tensor gets read-write CPU access, and no CUDA import is
// attempted.
TensorResult<TensorCore> TensorCore::from_pbo(ElementType type, std::uint32_t id, std::uint64_t size,
                                              const Shape& shape, std::optional<std::string_view> name,
                                              std::shared_ptr<PboOps> ops) {
    auto pbo = detail::pbo_new(id, size, shape, type, name, std::move(ops));
    if (!pbo) return std::unexpected(std::move(pbo).error());
    return TensorCore(detail::make_record(type, std::move(*pbo), CpuAccess::ReadWrite));
}

// Combines two raw 2D tensors into one semi-planar image. For NV12, luma [480, 640] needs chroma
// [240, 640]; NV16 needs chroma [480, 640]. NV24 and other formats are refused.
TensorResult<TensorCore> TensorCore::from_planes(TensorCore luma, detail::ChromaPtr chroma, PixelFormat format) {
    auto fail = [](std::string text) { return std::unexpected(TensorError::invalid_argument(std::move(text))); };
    const std::string fname(pixel_format_name(format));
    if (!is_semi_planar(format)) return fail("from_planes requires a semi-planar format, got " + fname);
    // The chroma tensor must carry no format and no chroma plane of its own, so planes cannot
    // nest.
    if (chroma->format() || chroma->chroma_core()) {
        return fail("chroma tensor must be a raw tensor (no format or chroma metadata)");
    }
    const auto ls = luma.shape();
    const auto cs = chroma->shape();
    if (ls.size() != 2 || cs.size() != 2) {
        return fail("from_planes expects 2D shapes, got luma=" + detail::shape_text(ls) +
                    " chroma=" + detail::shape_text(cs));
    }
    // Both planes must have the same width in elements.
    if (ls[1] != cs[1]) {
        return fail("luma width " + std::to_string(ls[1]) + " != chroma width " + std::to_string(cs[1]));
    }
    if (format == PixelFormat::Nv12) {
        if (ls[0] % 2 != 0) return fail("NV12 requires even luma height, got " + std::to_string(ls[0]));
        if (cs[0] != ls[0] / 2) {
            return fail("NV12 chroma height " + std::to_string(cs[0]) + " != luma height / 2 (" +
                        std::to_string(ls[0] / 2) + ")");
        }
    } else if (format == PixelFormat::Nv16) {
        if (cs[0] != ls[0]) {
            return fail("NV16 chroma height " + std::to_string(cs[0]) + " != luma height " + std::to_string(ls[0]));
        }
    } else {
        return fail("from_planes only supports NV12 and NV16 (NV24 multiplane not yet supported — use a contiguous "
                    "NV24 tensor), got " +
                    fname);
    }
    // The luma record is reused in place. Any CUDA registration, parent frame and earlier chroma
    // plane are cleared before the format and the new chroma plane are set, while its row stride
    // and offsets are kept.
    Record& r = luma.record();
    r.cuda.reset();
    r.parent_frame.reset();
    r.chroma.reset();
    r.format = format;
    r.chroma = std::move(chroma);
    return TensorCore(std::move(luma));
}

// ---------------------------------------------------------------------------------------------
// Batch views

TensorResult<TensorCore> TensorCore::batch(std::uint64_t index) const {
    // Builds a view of one item along the leading dimension, sharing the parent's buffer at an
    // offset. A formatted view inherits format, row stride and quantization, and a packed view
    // also gets its place in a parent frame.
    const auto s = shape();
    const std::size_t elem = detail::elem_size(*record_);
    const auto fmt = record_->format;
    if (fmt) {
        // A formatted tensor must have exactly one more dimension than its image element: if
        // pixel_image_dims gives 3, the shape must have 4 dimensions.
        const std::uint64_t dims = pixel_image_dims(*fmt);
        if (s.size() != dims + 1) {
            return std::unexpected(TensorError::invalid_shape(
                "batch(): tensor is not batched (" + std::string(pixel_format_name(*fmt)) + " expects a leading N over a " +
                std::to_string(dims) + "-D element, got shape " + detail::shape_text(s) + ")"));
        }
    } else if (s.empty()) {
        return std::unexpected(TensorError::invalid_shape("batch(): empty shape"));
    }
    const std::uint64_t n = s[0];
    // The index must be below N, the leading dimension.
    if (index >= n) return std::unexpected(TensorError::batch_index_out_of_bounds(index, n));
    Shape item(s.begin() + 1, s.end());
    const auto item_elems = detail::checked_product(item);
    if (!item_elems) return std::unexpected(TensorError::invalid_size(0));
    const auto item_bytes = detail::checked_mul(*item_elems, elem);
    if (!item_bytes) return std::unexpected(TensorError::invalid_size(*item_elems));
    // With an explicit row stride the item spans its rows at that stride, not its tight bytes.
    std::uint64_t item_span = *item_bytes;
    // Rows per item are H for packed and semi-planar layouts, and C×H for planar. Packed [4, 480,
    // 640, 3] with stride 2048 has an item span of 480 × 2048 = 983040 bytes, so index 2 starts at
    // 1966080.
    if (fmt && record_->row_stride) {
        std::optional<std::uint64_t> rows;
        switch (pixel_layout(*fmt)) {
            case PixelLayout::Packed:
            case PixelLayout::SemiPlanar: rows = item[0]; break;
            case PixelLayout::Planar: rows = detail::checked_mul(item[0], item[1]); break;
        }
        const auto span = rows ? detail::checked_mul(*rows, *record_->row_stride) : std::nullopt;
        if (!span) return std::unexpected(TensorError::invalid_size(*item_elems));
        item_span = *span;
    }
    // Without an explicit stride the span is the tight item size, for example 480 × 640 × 3 ×
    // element size.
    const auto offset = detail::checked_mul(index, item_span);
    if (!offset) return std::unexpected(TensorError::invalid_size(index));
    // The absolute start adds the parent's plane offset to the item offset.
    const auto absolute = detail::checked_add(record_->plane_offset.value_or(0), *offset);
    if (!absolute) return std::unexpected(TensorError::invalid_size(*offset));

    detail::Storage storage;
    std::optional<TensorError> error;
    // Each storage kind builds its own view at the item offset; a tensor without storage fails.
    std::visit(
        [&](const auto& st) {
            using S = std::decay_t<decltype(st)>;
            auto put = [&](auto result) {
                if (!result) {
                    error = std::move(result).error();
                } else {
                    storage = std::move(*result);
                }
            };
            if constexpr (std::is_same_v<S, detail::MemStorage>) {
                put(detail::mem_view(st, *offset, item, elem));
            } else if constexpr (std::is_same_v<S, detail::ShmStorage>) {
                put(detail::shm_view(st, *offset, item, elem));
            } else if constexpr (std::is_same_v<S, detail::DmaStorage>) {
                put(detail::dma_view(st, *offset, item, elem));
            } else if constexpr (std::is_same_v<S, detail::PboStorage>) {
                put(detail::pbo_view(st, *offset, item, elem));
            } else {
                error = TensorError::invalid_operation("batch(): tensor has no storage");
            }
        },
        record_->storage);
    if (error) return std::unexpected(std::move(*error));

    // The view takes the parent's element type and CPU access.
    TensorCore view(detail::make_record(record_->dtype, std::move(storage), record_->cpu_access));
    Record& v = view.record();
    if (fmt) {
        // set_format on the fresh view revalidates the item shape and clears the view's stride and
        // offsets, since the view had no format. The parent's stride and quantization are
        // therefore copied only afterwards.
        if (auto ok = view.set_format(*fmt); !ok) return std::unexpected(std::move(ok).error());
    }
    v.row_stride = record_->row_stride;
    v.quantization = record_->quantization;
    // A nonzero absolute offset is recorded as the plane offset and written into DMA or heap
    // storage offsets.
    if (*absolute != 0) {
        v.plane_offset = *absolute;
        if (auto* d = std::get_if<detail::DmaStorage>(&v.storage)) d->offset = *absolute;
        if (auto* m = std::get_if<detail::MemStorage>(&v.storage)) m->offset = *absolute;
    }
    // Packed items record where they sit as rows of one tall frame. For [4, 480, 640, 3], index 2
    // gets y = 960 in a frame 640 wide and 1920 high.
    if (fmt && pixel_layout(*fmt) == PixelLayout::Packed) {
        const std::uint64_t h = item[0];
        ParentFrame pf;
        // A view of a view keeps the first frame and shifts y by index × H, saturating to
        // UINT64_MAX on overflow.
        if (record_->parent_frame) {
            pf = *record_->parent_frame;
            const auto dy = detail::checked_mul(index, h);
            const auto y = dy ? detail::checked_add(pf.y, *dy) : std::nullopt;
            pf.y = y.value_or(UINT64_MAX);
        } else {
            pf.width = item[1];
            pf.height = detail::checked_mul(n, h).value_or(UINT64_MAX);
            // The frame stride is the explicit row stride, or the tight W × C × element size of
            // one row.
            pf.row_stride = record_->row_stride.value_or(
                detail::checked_bytes(std::span<const std::uint64_t>(item).subspan(1), elem).value_or(UINT64_MAX));
            pf.x = 0;
            pf.y = detail::checked_mul(index, h).value_or(UINT64_MAX);
        }
        v.parent_frame = pf;
    }
    return view;
}

// ---------------------------------------------------------------------------------------------
// CPU maps

TensorResult<detail::MapCore> TensorCore::map_with(CpuAccess access) const {
    // Maps the storage for CPU access in the requested direction. With an explicit row stride, the
    // mapped extent is stride × rows and must fit the capacity past the offset. Otherwise the size
    // is left to the storage-specific map function.
    VELMORA_SPAN_SCOPE(log::Level::Trace, "velmora_tensor", "tensor.map", log::field("memory", memory_name(memory())),
                       log::field("access", cpu_access_name(access)));
    // None names no direction, so it is refused instead of producing an unusable map.
    if (access == CpuAccess::None) {
        return std::unexpected(TensorError::invalid_argument(
            "map_with(CpuAccess::None) is not a mappable direction — use map_read()/map_write()/map_mut()"));
    }
    const TensorMemory kind = memory();
    const auto declared = static_cast<unsigned>(record_->cpu_access);
    // Requesting more access than declared only warns, once per buffer; the map still goes ahead.
    if ((static_cast<unsigned>(access) & ~declared) != 0) {
        warn_once_per_tensor(buffer_identity(), memory_name(kind), "map access exceeds the declared CpuAccess");
    }
    const std::size_t elem = detail::elem_size(*record_);
    const auto& st = record_->storage;
    std::optional<std::uint64_t> bytes;
    if (record_->row_stride) {
        const std::uint64_t stride = *record_->row_stride;
        const auto s = shape();
        std::uint64_t rows = 0;
        // Planar tensors span C × H rows; every other tensor spans shape[0] rows. A stride of 2048
        // over 480 rows needs 983040 bytes.
        const bool planar = record_->format && pixel_layout(*record_->format) == PixelLayout::Planar;
        if (planar) {
            if (s.size() < 2) {
                return std::unexpected(
                    TensorError::invalid_operation("Tensor::map: strided planar mapping requires [C, H, W] shape"));
            }
            const auto r = detail::checked_mul(s[0], s[1]);
            if (!r) {
                return std::unexpected(TensorError::invalid_operation("Tensor::map: planar rows " + std::to_string(s[0]) +
                                                                      " × " + std::to_string(s[1]) + " overflows usize"));
            }
            rows = *r;
        } else {
            if (s.empty()) {
                return std::unexpected(
                    TensorError::invalid_operation("Tensor::map: strided mapping requires a non-empty shape"));
            }
            rows = s[0];
        }
        const auto extent = detail::checked_mul(stride, rows);
        if (!extent) {
            return std::unexpected(TensorError::invalid_operation("Tensor::map: row_stride " + std::to_string(stride) +
                                                                  " × rows " + std::to_string(rows) + " overflows usize"));
        }
        std::uint64_t capacity = 0;
        if (auto* m = std::get_if<detail::MemStorage>(&st)) {
            capacity = detail::sat_sub(detail::checked_mul(m->buffer->length, elem).value_or(UINT64_MAX), m->offset);
        } else if (auto* p = std::get_if<detail::PboStorage>(&st)) {
            capacity = detail::sat_sub(p->buffer->size, p->offset);
        } else if (auto* sh = std::get_if<detail::ShmStorage>(&st)) {
            capacity = detail::shm_capacity(*sh, elem);
        } else if (auto* d = std::get_if<detail::DmaStorage>(&st)) {
            // Imported DMA buffers refuse strided CPU maps; only DMA buffers allocated here are
            // checked against their size and offset.
            if (d->imported) {
                return std::unexpected(TensorError::invalid_operation(
                    "CPU mapping of strided tensors is supported only for HAL-allocated Mem/Shm (any platform), "
                    "self-allocated DMA (Linux), IOSurface (macOS), and PBO; imported DMA-BUF without "
                    "self-allocation is GPU-path only"));
            }
            capacity = detail::sat_sub(d->size, d->offset);
            if (*extent > capacity) {
                return std::unexpected(TensorError::invalid_operation(
                    "Tensor::map: strided mapping needs " + std::to_string(*extent) + " bytes but DMA buffer only has " +
                    std::to_string(capacity) + " available (buf_size=" + std::to_string(d->size) +
                    ", mmap_offset=" + std::to_string(d->offset) + ", stride=" + std::to_string(stride) +
                    ", rows=" + std::to_string(rows) + "); the row_stride was likely set larger than the original "
                    "allocation"));
            }
        }
        // This general capacity check applies to every storage kind, DMA included.
        if (*extent > capacity) return std::unexpected(TensorError::insufficient_capacity(*extent, capacity));
        bytes = *extent;
    }
    // bytes stays nullopt for unstrided tensors, leaving the extent to the storage-specific map
    // function.
    if (auto* m = std::get_if<detail::MemStorage>(&st)) return detail::mem_map(*m, bytes, access, elem);
    if (auto* sh = std::get_if<detail::ShmStorage>(&st)) return detail::shm_map(*sh, bytes, access, elem);
    if (auto* d = std::get_if<detail::DmaStorage>(&st)) return detail::dma_map(*d, bytes, access, elem);
    if (auto* p = std::get_if<detail::PboStorage>(&st)) return detail::pbo_map(*p, bytes, access, elem);
    return std::unexpected(TensorError::invalid_operation("Tensor::map: tensor has no storage"));
}

// ---------------------------------------------------------------------------------------------
// Descriptors

TensorResult<UniqueFd> TensorCore::clone_fd() const {
    // Only DMA and shared memory have descriptors. The result is a close-on-exec duplicate owned
    // by the caller, and the tensor keeps its own descriptor.
    const auto& st = record_->storage;
    int fd = -1;
    if (auto* d = std::get_if<detail::DmaStorage>(&st)) {
        fd = d->fd.get();
    } else if (auto* s = std::get_if<detail::ShmStorage>(&st)) {
        fd = s->fd.get();
    } else if (std::holds_alternative<detail::PboStorage>(st)) {
        return std::unexpected(TensorError::not_implemented("PboTensor does not support clone_fd"));
    } else {
        return std::unexpected(TensorError::not_implemented("MemTensor does not support clone_fd"));
    }
    UniqueFd dup(detail::dup_cloexec(fd));
    // A failed dup is reported as the last IO error.
    if (!dup) return std::unexpected(TensorError::last_io());
    return dup;
}

// Returns the tensor's own descriptor without duplicating it. It stays owned by the storage, so
// the caller must not close it.
TensorResult<int> TensorCore::dmabuf() const {
    if (auto* d = std::get_if<detail::DmaStorage>(&record_->storage)) return d->fd.get();
    return std::unexpected(
        TensorError::not_implemented("dmabuf requires DMA-backed tensor, got " + std::string(memory_name(memory()))));
}

// ---------------------------------------------------------------------------------------------
// Reconfiguration

std::expected<void, TensorError> TensorCore::reconfigure_image(std::uint64_t width, std::uint64_t height,
                                                               PixelFormat format) {
    // Reshapes the existing buffer to a new image size and format without reallocating, then
    // settles the row stride. A stride that is still usable or a padded one is kept for DMA and
    // semi-planar images. Other images keep only a still-usable stride.
    const std::size_t elem = detail::elem_size(*record_);
    // Saved before set_format can clear it, so a stride that still suits the new geometry can be
    // reused.
    const std::optional<std::uint64_t> previous = record_->row_stride;
    auto shape = image_shape_for_format(format, width, height);
    if (!shape) return std::unexpected(detail::invalid_dimensions(width, height, format));
    const auto geo = detail::row_geometry(format, width, height, *shape, elem);
    const auto needed = detail::checked_bytes(*shape, elem);
    if (!geo || !needed) return std::unexpected(detail::invalid_dimensions(width, height, format));

    // Reshape the storage if its capacity holds the new shape.
    if (shape->empty()) return std::unexpected(TensorError::invalid_size(0));
    const std::uint64_t before = storage_byte_capacity();
    // Capacity is checked against the tight byte size of the new shape. The storage shape is then
    // replaced in place, keeping the same buffer.
    if (*needed > before) return std::unexpected(TensorError::insufficient_capacity(*needed, before));
    detail::storage_shape(record_->storage) = *shape;

    // With a different format this clears the stride and offsets; with the same format it keeps
    // them.
    if (auto ok = set_format(format); !ok) return ok;

    const std::uint64_t capacity = storage_byte_capacity();
    // A stride fits when rows × stride is within the capacity: 480 rows at 2048 bytes need 983040.
    auto fits = [&](std::uint64_t stride) {
        const auto total = detail::checked_mul(geo->rows, stride);
        return total && *total <= capacity;
    };
    // A stride shorter than the new row, or one whose rows overrun the buffer, is never kept: the
    // image would overlap itself or be written past the buffer.
    auto drop_unusable_stride = [&] {
        if (record_->row_stride && (*record_->row_stride < geo->row_bytes || !fits(*record_->row_stride))) {
            record_->row_stride.reset();
        }
    };

    const bool dma = std::holds_alternative<detail::DmaStorage>(record_->storage);
    // Heap and shared-memory images of packed or planar formats keep a current stride only while
    // it is still usable, and otherwise fall back to the natural stride.
    if (!dma && !is_semi_planar(format)) {
        drop_unusable_stride();
        return {};
    }
    const auto padded = detail::round_up_64(geo->row_bytes);
    std::optional<std::uint64_t> stride;
    // A previous stride is reused if it fits, covers the new row and is a multiple of 64. With new
    // 300-byte rows, a previous 320 is kept, while a previous 400 is replaced by the padded 320.
    if (previous && fits(*previous) && *previous >= geo->row_bytes && *previous % 64 == 0) {
        stride = previous;
    } else {
        stride = padded;
    }
    std::uint64_t chosen = 0;
    if (stride && fits(*stride)) {
        record_->row_stride = *stride;
        chosen = *stride;
    } else {
        // When even the padded stride does not fit, an existing stride survives only if usable,
        // and tight rows are assumed otherwise.
        drop_unusable_stride();
        chosen = record_->row_stride.value_or(geo->row_bytes);
    }
    // chosen is 0 only when rows have no bytes, and then there is nothing left to check.
    if (chosen == 0) return {};
    // The final stride times the row count must fit the capacity measured after the reshape.
    const auto total = detail::checked_mul(geo->rows, chosen);
    if (!total || *total > capacity) {
        return std::unexpected(TensorError::insufficient_capacity(total.value_or(UINT64_MAX), capacity));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Maps

detail::MapCore::MapCore(std::unique_ptr<MapState> state) noexcept : state_(std::move(state)) {}
// Moves transfer the map state; a moved-from map holds none and must not be used.
detail::MapCore::MapCore(MapCore&&) noexcept = default;
detail::MapCore& detail::MapCore::operator=(MapCore&&) noexcept = default;
detail::MapCore::~MapCore() = default;

TensorMemory detail::MapCore::memory() const noexcept { return state_->kind; }
bool detail::MapCore::writable() const noexcept { return state_->writable; }
std::uint64_t detail::MapCore::element_count() const noexcept { return state_->count; }
std::span<const std::uint64_t> detail::MapCore::shape() const noexcept { return state_->shape; }
std::optional<std::uint64_t> detail::MapCore::byte_size_override() const noexcept {
    return state_->byte_size_override;
}

// Heap maps read their pointer directly. Other kinds keep the pointer next to a mutex and read it
// under the lock. The returned address includes the map's offset.
void* detail::MapCore::data() const {
    const MapState& s = *state_;
    if (s.kind == TensorMemory::Mem) return static_cast<char*>(s.mem->ptr) + s.offset;
    std::lock_guard guard(s.ptr->first);
    return static_cast<char*>(s.ptr->second) + s.offset;
}

// Writing through a read-only map is treated as a programming error: it prints a message naming
// the memory kind and aborts instead of returning an error.
void* detail::MapCore::mutable_data() const {
    if (!state_->writable) {
        std::fprintf(stderr,
                     "%s map is read-only (obtained via map_read()/CpuAccess::Read) — use map_mut() or map_write() "
                     "for mutable access\n",
                     std::string(memory_name(state_->kind)).c_str());
        std::fflush(stderr);
        std::abort();
    }
    return data();
}

}  // namespace velmora::tensor
