// Storage records of the four memory kinds: construction, views, release.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detail/device.hpp"
#include "detail/log.hpp"
#include "detail/record.hpp"

namespace velmora::tensor::detail {

namespace {

// This is the upper bound on any single allocation in bytes, the largest signed 64-bit value; the
// off_t cast in shm_create relies on it.
constexpr std::uint64_t kMaxAllocation = static_cast<std::uint64_t>(INT64_MAX);

// Joins the errno symbol with the system description, using the strerror_r form that returns a
// string pointer.
std::string errno_text(int code) {
    char buf[256];
    return std::string(errno_name(code)) + ": " + strerror_r(code, buf, sizeof buf);
}

/// What one map covers: the caller's byte count when given (whole elements only), else the whole shape.
struct MapExtent {
    // Bytes the map spans from the storage offset.
    std::uint64_t bytes = 0;
    // Whole elements that fit in that span.
    std::uint64_t count = 0;
};

// With an override, count rounds down to whole elements: 10 bytes of 4-byte elements give count 2
// while bytes stays 10. Without an override, both come from the shape, and an overflowing product
// is reported as invalid size 0.
TensorResult<MapExtent> map_extent(std::span<const std::uint64_t> shape, std::optional<std::uint64_t> override_bytes,
                                   std::size_t elem) {
    if (override_bytes) return MapExtent{*override_bytes, *override_bytes / elem};
    const auto n = checked_product(shape);
    const auto b = n ? checked_mul(*n, elem) : std::nullopt;
    if (!b) return std::unexpected(TensorError::invalid_size(0));
    return MapExtent{*b, *n};
}

std::string name_or(std::optional<std::string_view> name, std::string_view fallback) {
    return name ? std::string(*name) : std::string(fallback);
}

// Used where the process cannot go on, such as a failed allocation or failed random bytes. It
// flushes stderr before aborting so the message is written.
[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string misaligned(std::string_view who, std::uint64_t offset, std::size_t elem) {
    return std::string(who) + ": offset " + std::to_string(offset) + " not aligned to align_of::<T>()=" +
           std::to_string(elem);
}

/// The shared checks of the three view operations: alignment, offset overflow, end overflow,
/// end beyond `capacity`. Gives the absolute offset.
TensorResult<std::uint64_t> check_view(std::string_view who, std::uint64_t base, std::uint64_t offset,
                                       const Shape& shape, std::size_t elem, std::uint64_t capacity) {
    // Single-byte elements need no alignment. Otherwise the relative offset must be a multiple of
    // the element size, so offset 6 with 4-byte floats is refused.
    if (elem > 1 && offset % elem != 0) return std::unexpected(TensorError::invalid_operation(misaligned(who, offset, elem)));
    const auto absolute = checked_add(base, offset);
    if (!absolute) return std::unexpected(TensorError::invalid_size(offset));
    const auto bytes = checked_bytes(shape, elem);
    if (!bytes) return std::unexpected(TensorError::invalid_size(0));
    const auto end = checked_add(*absolute, *bytes);
    if (!end) return std::unexpected(TensorError::invalid_size(*bytes));
    // Capacity is measured from the buffer start, so the absolute end is compared. For example,
    // base 16, offset 8 and a 4x4 float shape end at 88, which needs a capacity of at least 88.
    if (*end > capacity) return std::unexpected(TensorError::insufficient_capacity(*end, capacity));
    return *absolute;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    // On overflow this returns nullopt instead of a wrapped value.
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
// An empty shape gives 1, and a zero dimension makes the product 0, after which no later factor
// can overflow.
std::optional<std::uint64_t> checked_product(std::span<const std::uint64_t> shape) noexcept {
    std::uint64_t r = 1;
    for (auto d : shape) {
        if (__builtin_mul_overflow(r, d, &r)) return std::nullopt;
    }
    return r;
}
std::optional<std::uint64_t> checked_bytes(std::span<const std::uint64_t> shape, std::size_t elem) noexcept {
    auto n = checked_product(shape);
    if (!n) return std::nullopt;
    return checked_mul(*n, elem);
}

// Renders a shape like [2, 3, 4]; an empty shape gives [].
std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    s += ']';
    return s;
}

// Fills 16 random bytes, retrying short reads and EINTR, and aborts on any other failure because
// no name can be made without them.
std::string generated_buffer_name() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal("could not retrieve random bytes for uuid: " + errno_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    // The name starts with a slash, as shm_open names do, followed by hex digits for the first
    // eight bytes, giving 17 characters.
    std::string name = "/";
    for (int i = 0; i < 8; ++i) {
        name += kHex[b[i] >> 4];
        name += kHex[b[i] & 0x0f];
    }
    return name;
}

// Duplicates the descriptor with close-on-exec set at the lowest free number of 3 or above, so the
// standard stream numbers stay clear; it returns -1 on failure.
int dup_cloexec(int fd) noexcept { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// One-line debug rendering of every stat field; snprintf truncates if the text outgrows the
// buffer.
std::string stat_debug_text(const struct stat& st) {
    char buf[640];
    std::snprintf(buf, sizeof buf,
                  "stat { st_dev: %llu, st_ino: %llu, st_nlink: %llu, st_mode: %u, st_uid: %u, st_gid: %u, "
                  "st_rdev: %llu, st_size: %lld, st_blksize: %lld, st_blocks: %lld, st_atime: %lld, "
                  "st_atime_nsec: %lld, st_mtime: %lld, st_mtime_nsec: %lld, st_ctime: %lld, st_ctime_nsec: %lld }",
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_nlink), static_cast<unsigned>(st.st_mode),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                  static_cast<unsigned long long>(st.st_rdev), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_blksize), static_cast<long long>(st.st_blocks),
                  static_cast<long long>(st.st_atim.tv_sec), static_cast<long long>(st.st_atim.tv_nsec),
                  static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
                  static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec));
    return buf;
}

// The monostate alternative, meaning no storage, yields a shared empty shape, so callers get a
// reference in every case.
const Shape& storage_shape(const Storage& s) noexcept {
    static const Shape kEmpty;
    return std::visit(
        [](const auto& v) -> const Shape& {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                return kEmpty;
            } else {
                return v.shape;
            }
        },
        s);
}
Shape& storage_shape(Storage& s) noexcept { return const_cast<Shape&>(storage_shape(std::as_const(s))); }

// Maps the variant's alternative index to a memory kind. Index 0 (monostate) and index 3 both
// report Mem, so the variant's order must match these cases.
TensorMemory storage_kind(const Storage& s) noexcept {
    switch (s.index()) {
        case 1: return TensorMemory::Dma;
        case 2: return TensorMemory::Shm;
        case 4: return TensorMemory::Pbo;
        default: return TensorMemory::Mem;
    }
}

// ---------------------------------------------------------------------------------------------
// Heap

MemBuffer::~MemBuffer() {
    // Owned buffers came from calloc in owned_buffer and are freed unless they are empty. For
    // foreign buffers the memory is left alone and only the owner handle given to mem_from_foreign
    // is released.
    if (owned) {
        if (length != 0) std::free(ptr);
    } else {
        owner.reset();
    }
}

namespace {
// length counts elements, and zero allocates nothing, matching the destructor's skip. The memory
// is zeroed by calloc, and a failed allocation aborts the process instead of returning an error.
std::shared_ptr<MemBuffer> owned_buffer(std::uint64_t length, std::size_t elem) {
    auto buf = std::make_shared<MemBuffer>();
    buf->element_size = elem;
    buf->length = length;
    if (length != 0) {
        const std::uint64_t bytes = length * elem;  // checked by the callers
        buf->ptr = std::calloc(static_cast<std::size_t>(bytes), 1);
        if (buf->ptr == nullptr) {
            buf->length = 0;
            fatal("memory allocation of " + std::to_string(bytes) + " bytes failed");
        }
    }
    return buf;
}
}  // namespace

TensorResult<MemStorage> mem_new(const Shape& shape, std::size_t elem, std::optional<std::string_view> name) {
    // A rank-0 shape is refused as invalid size 0, while a shape with a zero dimension passes and
    // allocates nothing.
    if (shape.empty()) return std::unexpected(TensorError::invalid_size(0));
    const auto count = checked_product(shape);
    if (!count) {
        return std::unexpected(TensorError::invalid_argument("MemTensor::new: shape.product() overflows usize (shape=" +
                                                             shape_text(shape) + ")"));
    }
    const auto bytes = checked_mul(*count, elem);
    // Byte counts above the signed 64-bit limit are refused before calloc is reached.
    if (!bytes || *bytes > kMaxAllocation) {
        return std::unexpected(TensorError::invalid_argument(
            "MemTensor::new: capacity overflow: " + std::to_string(*count) + " elements × sizeof::<T>=" +
            std::to_string(elem) + " (shape=" + shape_text(shape) + ")"));
    }
    MemStorage s;
    s.name = name_or(name, "mem_tensor");
    s.shape = shape;
    s.buffer = owned_buffer(*count, elem);
    s.identity = next_buffer_identity();
    return s;
}

TensorResult<MemStorage> mem_new_with_byte_size(const Shape& shape, std::uint64_t byte_size, std::size_t elem,
                                                std::optional<std::string_view> name) {
    const auto count = checked_product(shape);
    const auto needed = count ? checked_mul(*count, elem) : std::nullopt;
    if (!needed) {
        return std::unexpected(TensorError::invalid_argument(
            "MemTensor::new_with_byte_size: shape " + shape_text(shape) + " × sizeof::<T>=" + std::to_string(elem) +
            " overflows usize"));
    }
    // The allocation is byte_size rounded down to whole elements, and it must hold the shape. For
    // example, byte_size 10 with 4-byte elements allows 2 elements, so shape {3} is refused as
    // needing 12 bytes against 10.
    if (byte_size / elem < *count) return std::unexpected(TensorError::insufficient_capacity(*needed, byte_size));
    // Only sizes of at least one element reach the limit check; a smaller byte_size gets past the
    // line above only when the shape has zero elements, and then it allocates nothing.
    if (byte_size >= elem && byte_size > kMaxAllocation) {
        return std::unexpected(TensorError::invalid_argument("MemTensor::new_with_byte_size: allocation layout overflow: byte_size " +
                                                             std::to_string(byte_size)));
    }
    MemStorage s;
    s.name = name_or(name, "mem_tensor");
    s.shape = shape;
    s.buffer = owned_buffer(byte_size / elem, elem);
    s.identity = next_buffer_identity();
    return s;
}

// Wraps caller memory without copying it. count is the element capacity that view and map bounds
// use, the buffer is marked not owned so it is never freed here, and owner is kept until the
// MemBuffer is destroyed.
MemStorage mem_from_foreign(void* ptr, const Shape& shape, std::uint64_t count, std::size_t elem,
                            ForeignOwner owner, std::optional<std::string_view> name) {
    MemStorage s;
    s.name = name_or(name, "foreign_mem_tensor");
    s.shape = shape;
    auto buf = std::make_shared<MemBuffer>();
    buf->ptr = ptr;
    buf->length = count;
    buf->element_size = elem;
    buf->owned = false;
    buf->owner = std::move(owner);
    s.buffer = std::move(buf);
    s.identity = next_buffer_identity();
    return s;
}

// The view shares the parent's buffer and identity, so it aliases the same memory. offset is
// relative to the parent's own offset, and the bound is the whole buffer, not the parent's shape.
// A capacity that overflows 64 bits is treated as unbounded.
TensorResult<MemStorage> mem_view(const MemStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem) {
    const std::uint64_t capacity = checked_mul(s.buffer->length, elem).value_or(UINT64_MAX);
    auto absolute = check_view("MemTensor::view", s.offset, offset, shape, elem, capacity);
    if (!absolute) return std::unexpected(std::move(absolute).error());
    MemStorage v;
    v.name = s.name;
    v.shape = shape;
    v.buffer = s.buffer;
    v.identity = s.identity;
    v.offset = *absolute;
    return v;
}

// Only checks bounds and alignment and records state; heap memory is already addressable, so
// nothing is mapped, and the destructor does nothing for Mem.
TensorResult<MapCore> mem_map(const MemStorage& s, std::optional<std::uint64_t> override_bytes, CpuAccess access,
                              std::size_t elem) {
    const auto extent = map_extent(s.shape, override_bytes, elem);
    if (!extent) return std::unexpected(extent.error());
    const auto [bytes, count] = *extent;
    const auto end = checked_add(s.offset, bytes);
    if (!end) return std::unexpected(TensorError::invalid_size(bytes));
    const std::uint64_t capacity = checked_mul(s.buffer->length, elem).value_or(UINT64_MAX);
    if (*end > capacity) return std::unexpected(TensorError::insufficient_capacity(*end, capacity));
    // Here alignment is checked on the absolute offset, while check_view checks the offset
    // relative to the parent.
    if (elem > 1 && s.offset % elem != 0) {
        return std::unexpected(TensorError::invalid_operation(misaligned("MemMap", s.offset, elem)));
    }
    auto st = std::make_unique<MapState>();
    st->kind = TensorMemory::Mem;
    st->writable = can_write(access);
    st->access = access;
    st->byte_size_override = override_bytes;
    st->shape = s.shape;
    st->offset = s.offset;
    st->count = count;
    // The map holds the buffer through a shared pointer, which keeps the memory alive while the
    // map exists even if the storage record goes away.
    st->mem = s.buffer;
    return MapCore(std::move(st));
}

// ---------------------------------------------------------------------------------------------
// Shared memory

namespace {
// Creates a new object exclusively, failing if the name exists, with owner-only permissions. It
// then unlinks the name at once so only descriptors keep the object alive; a failed unlink only
// warns. ftruncate sets the size, and the new contents read as zeros.
TensorResult<UniqueFd> shm_create(const std::string& name, std::uint64_t bytes) {
    // An embedded NUL would make c_str() name a shorter string than the one given, so it is
    // refused as EINVAL.
    if (name.find('\0') != std::string::npos) return std::unexpected(TensorError::nix(EINVAL));
    if (bytes > kMaxAllocation) return std::unexpected(TensorError::nix(EFBIG));
    UniqueFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fd) return std::unexpected(TensorError::last_nix());
    if (::shm_unlink(name.c_str()) != 0) {
        log_warn("velmora_tensor::shm", "Failed to unlink shared memory: " + errno_text(errno));
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return std::unexpected(TensorError::last_nix());
    return fd;
}
}  // namespace

// A caller's name is used as given; otherwise a random one is generated. The object's size is
// exactly the shape's byte count.
TensorResult<ShmStorage> shm_new(const Shape& shape, std::size_t elem, std::optional<std::string_view> name) {
    const auto bytes = checked_bytes(shape, elem);
    if (!bytes) {
        return std::unexpected(TensorError::invalid_argument("ShmTensor::new: shape " + shape_text(shape) +
                                                             " × sizeof::<T>=" + std::to_string(elem) +
                                                             " overflows usize"));
    }
    ShmStorage s;
    s.name = name ? std::string(*name) : generated_buffer_name();
    auto fd = shm_create(s.name, *bytes);
    if (!fd) return std::unexpected(std::move(fd).error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(TensorError::last_nix());
    // The stat text is built only when debug logging is enabled for this target.
    if (log_enabled(LogLevel::Debug, "velmora_tensor::shm")) log_debug("velmora_tensor::shm", "Shared memory stat: " + stat_debug_text(st));
    s.fd = std::move(*fd);
    s.shape = shape;
    s.identity = next_buffer_identity();
    s.size = *bytes;
    return s;
}

TensorResult<ShmStorage> shm_new_with_byte_size(const Shape& shape, std::uint64_t byte_size, std::size_t elem,
                                                std::optional<std::string_view> name) {
    const auto bytes = checked_bytes(shape, elem);
    if (!bytes) {
        return std::unexpected(TensorError::invalid_argument("ShmTensor::new_with_byte_size: shape " +
                                                             shape_text(shape) + " × sizeof::<T>=" +
                                                             std::to_string(elem) + " overflows usize"));
    }
    // Bytes beyond what the shape needs are allowed; they become part of the recorded size, which
    // later bounds views.
    if (byte_size < *bytes) return std::unexpected(TensorError::insufficient_capacity(*bytes, byte_size));
    ShmStorage s;
    s.name = name ? std::string(*name) : generated_buffer_name();
    auto fd = shm_create(s.name, byte_size);
    if (!fd) return std::unexpected(std::move(fd).error());
    s.fd = std::move(*fd);
    s.shape = shape;
    s.identity = next_buffer_identity();
    s.size = byte_size;
    return s;
}

TensorResult<ShmStorage> shm_from_fd(int raw_fd, const Shape& shape, std::size_t elem,
                                     std::optional<std::string_view> name) {
    // Ownership of raw_fd is taken at once, so the descriptor is closed on every refusal below as
    // well.
    UniqueFd fd(raw_fd);
    const auto bytes = checked_bytes(shape, elem);
    if (shape.empty() || !bytes || *bytes == 0) return std::unexpected(TensorError::invalid_size(0));
    ShmStorage s;
    struct stat st {};
    // A size the kernel reports is never negative; a negative one is treated as unknown.
    s.size = (::fstat(fd.get(), &st) == 0 && st.st_size >= 0) ? static_cast<std::uint64_t>(st.st_size) : *bytes;
    s.name = name_or(name, "");
    s.shape = shape;
    s.identity = next_buffer_identity();
    s.fd = std::move(fd);
    return s;
}

// Each view holds its own duplicated descriptor, so the view and its parent close independently.
// The size is copied so bounds stay measured against the whole object.
TensorResult<ShmStorage> shm_view(const ShmStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem) {
    auto absolute = check_view("ShmTensor::view", s.offset, offset, shape, elem, s.size);
    if (!absolute) return std::unexpected(std::move(absolute).error());
    ShmStorage v;
    v.name = s.name;
    v.fd.reset(dup_cloexec(s.fd.get()));
    if (!v.fd) return std::unexpected(TensorError::last_io());
    v.shape = shape;
    v.identity = s.identity;
    v.offset = *absolute;
    v.size = s.size;
    return v;
}

// Asks the kernel for the current size on each call, so a resize by another holder of the
// descriptor is seen. If fstat fails it falls back to the shape's bytes, and to unbounded if that
// overflows.
std::uint64_t shm_capacity(const ShmStorage& s, std::size_t elem) noexcept {
    struct stat st {};
    if (::fstat(s.fd.get(), &st) == 0 && st.st_size >= 0) return static_cast<std::uint64_t>(st.st_size);
    return checked_bytes(s.shape, elem).value_or(UINT64_MAX);
}

TensorResult<MapCore> shm_map(const ShmStorage& s, std::optional<std::uint64_t> override_bytes, CpuAccess access,
                              std::size_t elem) {
    const auto extent = map_extent(s.shape, override_bytes, elem);
    if (!extent) return std::unexpected(extent.error());
    const auto [needed, count] = *extent;
    const std::uint64_t capacity = shm_capacity(s, elem);
    const auto end = checked_add(s.offset, needed);
    if (!end) return std::unexpected(TensorError::invalid_size(needed));
    if (*end > capacity) return std::unexpected(TensorError::insufficient_capacity(*end, capacity));
    if (elem > 1 && s.offset % elem != 0) {
        return std::unexpected(TensorError::invalid_operation(misaligned("ShmMap", s.offset, elem)));
    }
    // A zero-size object cannot be mapped, for example one created from a shape with a zero
    // dimension, so this is refused before mmap.
    if (capacity == 0) return std::unexpected(TensorError::invalid_size(0));
    // The whole object is mapped read-write from its start whatever the access mode. The map finds
    // its slice through the recorded offset and count, and mapped_size keeps the length that
    // munmap needs.
    void* base = ::mmap(nullptr, static_cast<std::size_t>(capacity), PROT_READ | PROT_WRITE, MAP_SHARED, s.fd.get(), 0);
    if (base == MAP_FAILED) return std::unexpected(TensorError::last_nix());
    auto st = std::make_unique<MapState>();
    st->kind = TensorMemory::Shm;
    st->writable = can_write(access);
    st->access = access;
    st->byte_size_override = override_bytes;
    st->shape = s.shape;
    st->offset = s.offset;
    st->count = count;
    // The pointer travels in a shared pair with a mutex, which the destructor locks around munmap.
    st->ptr = std::make_shared<std::pair<std::mutex, void*>>();
    st->ptr->second = base;
    st->mapped_size = capacity;
    return MapCore(std::move(st));
}

// ---------------------------------------------------------------------------------------------
// Map release

MapState::~MapState() {
    // Releases the mapping according to its kind. Failures are logged instead of thrown because
    // this runs in a destructor.
    switch (kind) {
        case TensorMemory::Mem: break;
        case TensorMemory::Shm: {
            std::lock_guard guard(ptr->first);
            if (::munmap(ptr->second, static_cast<std::size_t>(mapped_size)) != 0) {
                log_warn("velmora_tensor::shm", "Failed to unmap shared memory: " + errno_text(errno));
            }
            break;
        }
        case TensorMemory::Dma: {
            std::lock_guard guard(ptr->first);
            if (::munmap(ptr->second, static_cast<std::size_t>(mapped_size)) != 0) {
                log_warn("velmora_tensor::dma", "Failed to unmap DMA memory: " + errno_text(errno));
            }
            // The CPU access window ends with direction bits matching the access mode; None and
            // ReadWrite both end read and write.
            const std::uint64_t bits = access == CpuAccess::Read    ? kDmaBufSyncRead
                                       : access == CpuAccess::Write ? kDmaBufSyncWrite
                                                                    : kDmaBufSyncRead | kDmaBufSyncWrite;
            if (const int err = dma_buf_sync(fd.get(), kDmaBufSyncEnd | bits); err != 0) {
                log_warn("velmora_tensor::dma", "Failed to end CPU access on DMA memory: " + errno_text(err));
            }
            break;
        }
        case TensorMemory::Pbo: {
            // Unmaps through the GL-side operations, then clears the mapped flag even if the unmap
            // failed, so pbo_map can map the buffer again.
            if (auto r = pbo->ops->unmap_buffer(pbo->id); !r) {
                log_warn("velmora_tensor::pbo",
                         "Failed to unmap PBO buffer " + std::to_string(pbo->id) + ": " + r.error().display());
            }
            pbo->mapped.store(false);
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Pixel buffers

TensorResult<PboStorage> pbo_new(std::uint32_t id, std::uint64_t size, const Shape& shape, ElementType type,
                                 std::optional<std::string_view> name, std::shared_ptr<PboOps> ops) {
    // `ops` goes with this frame on every refusal: the GL side's handle is released at once.
    if (size == 0) return std::unexpected(TensorError::invalid_size(0));
    const std::size_t elem = element_size(type);
    // A shape whose byte count does not fit 64 bits would pass the size check wrapped: refused.
    const auto needed = checked_bytes(shape, elem);
    if (!needed) return std::unexpected(TensorError::invalid_size(0));
    // The buffer must cover the shape, and any extra bytes bound later views.
    if (size < *needed) {
        return std::unexpected(TensorError::shape_mismatch(
            "PBO size " + std::to_string(size) + " is smaller than shape " + shape_text(shape) + " * sizeof(" +
            std::string(element_type_display(type)) + ") = " + std::to_string(*needed)));
    }
    PboStorage s;
    s.name = name ? std::string(*name) : std::string("pbo_tensor");
    s.shape = shape;
    // The GL id, size and operations live in one shared PboBuffer, so views and maps of this
    // storage share the same buffer and the same mapped flag.
    s.buffer = std::make_shared<PboBuffer>();
    s.buffer->ops = std::move(ops);
    s.buffer->size = size;
    s.buffer->id = id;
    s.identity = next_buffer_identity();
    return s;
}

// Views share the parent's PboBuffer and identity, so they compete for its single mapped flag;
// bounds are checked against the full buffer size.
TensorResult<PboStorage> pbo_view(const PboStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem) {
    const auto absolute = check_view("PboTensor::view", s.offset, offset, shape, elem, s.buffer->size);
    if (!absolute) return std::unexpected(absolute.error());
    return PboStorage{s.name, shape, s.buffer, s.identity, *absolute};
}

TensorResult<MapCore> pbo_map(const PboStorage& s, std::optional<std::uint64_t> override_bytes, CpuAccess access,
                              std::size_t elem) {
    const auto extent = map_extent(s.shape, override_bytes, elem);
    if (!extent) return std::unexpected(extent.error());
    // Only the whole-element count is kept, so an override of 10 bytes with 4-byte elements checks
    // just 8 bytes past the offset.
    const std::uint64_t count = extent->count;
    // The slice must stay inside the mapped buffer.
    const auto end = checked_add(s.offset, checked_mul(count, elem).value_or(UINT64_MAX));
    if (!end || *end > s.buffer->size) {
        return std::unexpected(TensorError::insufficient_capacity(end.value_or(UINT64_MAX), s.buffer->size));
    }
    // exchange claims the buffer atomically, so only one map may exist at a time across all views
    // of a PBO. A second attempt fails with pbo_mapped instead of mapping twice.
    if (s.buffer->mapped.exchange(true)) return std::unexpected(TensorError::pbo_mapped());
    // The whole buffer is mapped, not only the slice.
    auto mapped = s.buffer->ops->map_buffer(s.buffer->id, s.buffer->size, access);
    // Every failure after the claim puts the flag back, so a failed map does not leave the buffer
    // locked.
    if (!mapped) {
        s.buffer->mapped.store(false);
        return std::unexpected(std::move(mapped).error());
    }
    // A null pointer from a successful call is treated as a failure too.
    if (*mapped == nullptr) {
        s.buffer->mapped.store(false);
        return std::unexpected(TensorError::invalid_size(s.buffer->size));
    }
    auto st = std::make_unique<MapState>();
    st->kind = TensorMemory::Pbo;
    st->writable = can_write(access);
    st->access = access;
    st->byte_size_override = override_bytes;
    st->shape = s.shape;
    st->offset = s.offset;
    st->count = count;
    st->ptr = std::make_shared<std::pair<std::mutex, void*>>();
    st->ptr->second = *mapped;
    // Holding the PboBuffer keeps ops and the id alive for the unmap in the destructor.
    st->pbo = s.buffer;
    return MapCore(std::move(st));
}

}  // namespace velmora::tensor::detail
