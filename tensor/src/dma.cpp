// DMA-heap storage, the shared DRM render node and DMA-BUF CPU maps.
#include <fcntl.h>
#include <libdrm/drm.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "detail/device.hpp"
#include "detail/log.hpp"
#include "detail/record.hpp"

namespace velmora::tensor::detail {

// Our records and request numbers are the kernel's (linux-libc-dev) and libdrm's (libdrm-dev).
static_assert(sizeof(DmaHeapAllocationData) == sizeof(struct dma_heap_allocation_data));
static_assert(offsetof(DmaHeapAllocationData, fd) == offsetof(struct dma_heap_allocation_data, fd));
static_assert(offsetof(DmaHeapAllocationData, fd_flags) == offsetof(struct dma_heap_allocation_data, fd_flags));
static_assert(offsetof(DmaHeapAllocationData, heap_flags) == offsetof(struct dma_heap_allocation_data, heap_flags));
static_assert(kDmaHeapIoctlAlloc == DMA_HEAP_IOCTL_ALLOC);
static_assert(kDmaBufIoctlSync == DMA_BUF_IOCTL_SYNC);
static_assert(kDmaBufSyncRead == DMA_BUF_SYNC_READ && kDmaBufSyncWrite == DMA_BUF_SYNC_WRITE);
static_assert(kDmaBufSyncEnd == DMA_BUF_SYNC_END);
static_assert(sizeof(DmaBufSync) == sizeof(struct dma_buf_sync));
static_assert(sizeof(DrmPrimeHandle) == sizeof(struct drm_prime_handle));
static_assert(offsetof(DrmPrimeHandle, flags) == offsetof(struct drm_prime_handle, flags));
static_assert(offsetof(DrmPrimeHandle, fd) == offsetof(struct drm_prime_handle, fd));
static_assert(sizeof(DrmGemClose) == sizeof(struct drm_gem_close));
static_assert(offsetof(DrmGemClose, pad) == offsetof(struct drm_gem_close, pad));
static_assert(kDrmIoctlPrimeFdToHandle == DRM_IOCTL_PRIME_FD_TO_HANDLE);
static_assert(kDrmIoctlGemClose == DRM_IOCTL_GEM_CLOSE);
// The fd flags must equal O_RDWR | O_CLOEXEC: the buffer descriptor has to be writable for the
// PROT_READ | PROT_WRITE mapping in dma_map, and must not be inherited across exec.
static_assert(kDmaHeapFdFlags == static_cast<std::uint32_t>(O_RDWR | O_CLOEXEC));

namespace {

// Plain functions with fixed signatures, so the real system calls fit the same function-pointer
// slots in DeviceOps that a test table fills with its own hooks.
int sys_open(const char* path, int flags) { return ::open(path, flags); }
int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

// The production table: the CMA heap path (tried first by allocate), the system heap path (its
// fallback), the shared render node path, and the real open, ioctl and fstat.
const DeviceOps kRealOps{"/dev/dma_heap/linux,cma", "/dev/dma_heap/system", "/dev/dri/renderD128", &sys_open,
                         &sys_ioctl, &sys_fstat};
// The table every device call goes through via device_ops(); only set_device_ops_for_testing
// replaces it, and a null argument there restores this one.
std::atomic<const DeviceOps*> g_ops{&kRealOps};

// The shared render node: -2 not opened yet, -1 unavailable, else the descriptor.
std::mutex g_node_lock;
std::atomic<int> g_node{-2};

// Opens the render node at most once per device table, using double-checked locking. The acquire
// load is the lock-free fast path. The recheck under g_node_lock keeps two first callers from both
// opening it. A failed open is cached as -1, so later calls return -1 without retrying until
// set_device_ops_for_testing resets the state to -2.
int render_node() {
    int node = g_node.load(std::memory_order_acquire);
    if (node != -2) return node;
    std::lock_guard guard(g_node_lock);
    // A relaxed load suffices here because holding g_node_lock already orders it after the store
    // made by any earlier holder.
    node = g_node.load(std::memory_order_relaxed);
    if (node != -2) return node;
    const DeviceOps& ops = device_ops();
    node = ops.open(ops.render_node_path, O_RDWR | O_CLOEXEC);
    if (node >= 0) {
        log_debug("velmora_tensor::dmabuf", "DrmAttachment: opened shared /dev/dri/renderD128");
    } else {
        // errno is saved before any logging, because the log calls can overwrite it.
        const int err = errno;
        node = -1;
        // The strerror text and string concatenation are built only when a debug message for this
        // target would actually reach a layer.
        if (log_enabled(LogLevel::Debug, "velmora_tensor::dmabuf")) {
            char buf[256];
            log_debug("velmora_tensor::dmabuf", std::string("DrmAttachment: /dev/dri/renderD128 not available: ") +
                                                     strerror_r(err, buf, sizeof buf));
        }
    }
    // The release store publishes the result, -1 included, so later callers take the fast path
    // above and never lock again.
    g_node.store(node, std::memory_order_release);
    return node;
}

// Formats an error number as the OS text plus the number, for example "No such file or directory
// (os error 2)" for ENOENT.
std::string os_text(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf)) + " (os error " + std::to_string(err) + ")";
}

// Formats an error number as its symbolic name and OS text, for example "EINVAL: Invalid
// argument".
std::string errno_text(int code) {
    char buf[256];
    return std::string(errno_name(code)) + ": " + strerror_r(code, buf, sizeof buf);
}

/// Opens a heap, allocates `request` bytes and attaches the buffer to the render node.
TensorResult<DmaStorage> allocate(const Shape& shape, std::uint64_t request, std::string name, bool padded) {
    const DeviceOps& ops = device_ops();
    log_debug("velmora_tensor::dma", std::string("Using the CMA DMA-Buf Heap, at ") + ops.cma_heap_path);
    std::string_view heap_name = "CMA";
    // The CMA heap is tried first, and the system heap only if the CMA open fails. The IO error
    // returned when both fail carries the errno of the system heap open. Read-only is enough for
    // the allocation ioctl; the buffer's own access comes from kDmaHeapFdFlags.
    UniqueFd heap(ops.open(ops.cma_heap_path, O_RDONLY | O_CLOEXEC));
    if (!heap) {
        heap_name = "System";
        log_debug("velmora_tensor::dma", std::string("Using the System DMA-Buf Heap, at ") + ops.system_heap_path);
        heap.reset(ops.open(ops.system_heap_path, O_RDONLY | O_CLOEXEC));
        if (!heap) return std::unexpected(TensorError::last_io());
    }
    log_debug("velmora_tensor::dma", "Heap found!");
    // Requests `request` bytes with the descriptor field left 0 for the kernel to fill, the fd
    // flags checked above, and no heap flags.
    DmaHeapAllocationData data{request, 0, kDmaHeapFdFlags, 0};
    log_debug("velmora_tensor::dma",
              "Allocating Buffer of size " + std::to_string(request) + " on " + std::string(heap_name) + " Heap");
    if (ops.ioctl(heap.get(), kDmaHeapIoctlAlloc, &data) < 0) return std::unexpected(TensorError::last_io());
    // The new descriptor is owned at once, so every failure return below closes the buffer.
    UniqueFd buffer(static_cast<int>(data.fd));
    log_debug("velmora_tensor::dma", "Allocation succeeded, Buffer File Descriptor " + std::to_string(data.fd));
    // The heap descriptor is not needed once the buffer exists, so it is closed now rather than at
    // scope end.
    heap.reset();
    struct stat st {};
    // An fstat failure is reported as a Nix error with errno, whereas open and ioctl failures
    // above are IO errors.
    if (ops.fstat(buffer.get(), &st) != 0) return std::unexpected(TensorError::last_nix());
    if (log_enabled(LogLevel::Debug, "velmora_tensor::dma")) {
        log_debug("velmora_tensor::dma",
                  std::string(padded ? "DMA padded memory stat: " : "DMA memory stat: ") + stat_debug_text(st));
    }
    DmaStorage s;
    s.name = std::move(name);
    // The kernel may report a buffer larger than requested. In that case the larger size becomes
    // the capacity, so a 1000-byte request with st_size 4096 gives size 4096. A zero or negative
    // st_size keeps the request.
    s.size = st.st_size > 0 ? std::max(request, static_cast<std::uint64_t>(st.st_size)) : request;
    // Attached to the render node while the descriptor is still local. A refusal or missing node
    // only leaves drm_handle empty (logged as a warning, since imported is false), and the
    // allocation still succeeds.
    s.drm_handle = drm_import(buffer.get(), false);
    s.fd = std::move(buffer);
    s.shape = shape;
    // Each allocation gets a fresh identity; dma_view copies it, so views are recognisable as the
    // same buffer.
    s.identity = next_buffer_identity();
    return s;
}

std::string dma_overflow_text(std::string_view who, const Shape& shape) {
    return std::string(who) + ": shape.product() overflows usize (shape=" + shape_text(shape) + ")";
}
std::string dma_bytes_overflow_text(std::string_view who, std::uint64_t count, std::size_t elem, const Shape& shape) {
    return std::string(who) + ": logical_elems " + std::to_string(count) + " × sizeof::<T>=" + std::to_string(elem) +
           " overflows usize (shape=" + shape_text(shape) + ")";
}

}  // namespace

// Returns whatever table is current, so a test table must outlive every call made while it is
// installed.
const DeviceOps& device_ops() noexcept { return *g_ops.load(); }

// Holds g_node_lock so no render_node call is mid-open during the swap. The node opened through
// the old table is closed and the state reset to -2, so the next use reopens through the new
// table.
void set_device_ops_for_testing(const DeviceOps* ops) {
    std::lock_guard guard(g_node_lock);
    g_ops.store(ops ? ops : &kRealOps);
    const int node = g_node.exchange(-2);
    if (node >= 0) ::close(node);
}

// Sends the descriptor in a zeroed PRIME request; on success the kernel writes the GEM handle into
// req.handle. `imported` only picks the log level: debug for descriptors adopted through
// dma_from_fd, warning for the library's own allocations.
std::optional<std::uint32_t> drm_import(int fd, bool imported) {
    const int node = render_node();
    if (node < 0) return std::nullopt;
    DrmPrimeHandle req{0, 0, fd};
    if (device_ops().ioctl(node, kDrmIoctlPrimeFdToHandle, &req) != 0) {
        const int err = errno;
        if (imported) {
            log_debug("velmora_tensor::dmabuf", "DrmAttachment: PRIME_FD_TO_HANDLE failed (imported fd): " + os_text(err));
        } else {
            log_warn("velmora_tensor::dmabuf", "DrmAttachment: PRIME_FD_TO_HANDLE failed: " + os_text(err));
        }
        return std::nullopt;
    }
    return req.handle;
}

// The ioctl result is ignored, and nothing happens when the node is unavailable; a handle is
// closed on whichever node render_node returns now.
void drm_close(std::uint32_t handle) {
    const int node = render_node();
    if (node < 0) return;
    DrmGemClose req{handle, 0};
    (void)device_ops().ioctl(node, kDrmIoctlGemClose, &req);
}

// errno is read immediately after the failing ioctl so the returned number is that call's error.
int dma_buf_sync(int fd, std::uint64_t flags) {
    DmaBufSync req{flags};
    if (device_ops().ioctl(fd, kDmaBufIoctlSync, &req) != 0) return errno;
    return 0;
}

// Exchanging drm_handle leaves the source empty, so the source's destructor will not close a GEM
// handle this object now owns; UniqueFd's move does the same for the descriptor.
DmaStorage::DmaStorage(DmaStorage&& other) noexcept
    : name(std::move(other.name)),
      fd(std::move(other.fd)),
      shape(std::move(other.shape)),
      drm_handle(std::exchange(other.drm_handle, std::nullopt)),
      identity(std::move(other.identity)),
      size(other.size),
      offset(other.offset),
      imported(other.imported) {}

// Releases this storage's own descriptor and GEM handle before taking the other's. The self-check
// prevents closing a handle it would then keep.
DmaStorage& DmaStorage::operator=(DmaStorage&& other) noexcept {
    if (this != &other) {
        fd.reset();
        if (drm_handle) drm_close(*drm_handle);
        name = std::move(other.name);
        fd = std::move(other.fd);
        shape = std::move(other.shape);
        drm_handle = std::exchange(other.drm_handle, std::nullopt);
        identity = std::move(other.identity);
        size = other.size;
        offset = other.offset;
        imported = other.imported;
    }
    return *this;
}

// The descriptor is closed before the GEM handle; a moved-from storage has neither, so its
// destruction touches no device.
DmaStorage::~DmaStorage() {
    fd.reset();
    if (drm_handle) drm_close(*drm_handle);
}

// The element count and byte count are each overflow-checked before allocating. For example, shape
// [480, 640, 3] with elem 1 gives 921600 bytes. An empty shape has product 1, so one element is
// allocated. Without a name, a random one is generated.
TensorResult<DmaStorage> dma_new(const Shape& shape, std::size_t elem, std::optional<std::string_view> name) {
    const auto count = checked_product(shape);
    if (!count) return std::unexpected(TensorError::invalid_argument(dma_overflow_text("DmaTensor::new", shape)));
    const auto bytes = checked_mul(*count, elem);
    if (!bytes) {
        return std::unexpected(
            TensorError::invalid_argument(dma_bytes_overflow_text("DmaTensor::new", *count, elem, shape)));
    }
    return allocate(shape, *bytes, name ? std::string(*name) : generated_buffer_name(), false);
}

// Allows a buffer larger than the logical size, but never smaller. Shape [2, 2] with elem 4 is 16
// logical bytes, so byte_size 64 allocates 64 and byte_size 8 is rejected. The `padded` flag
// passed on changes only the stat log text.
TensorResult<DmaStorage> dma_new_with_byte_size(const Shape& shape, std::uint64_t byte_size, std::size_t elem,
                                                std::optional<std::string_view> name) {
    static constexpr std::string_view kWho = "DmaTensor::new_with_byte_size";
    const auto count = checked_product(shape);
    if (!count) return std::unexpected(TensorError::invalid_argument(dma_overflow_text(kWho, shape)));
    const auto bytes = checked_mul(*count, elem);
    if (!bytes) return std::unexpected(TensorError::invalid_argument(dma_bytes_overflow_text(kWho, *count, elem, shape)));
    if (byte_size < *bytes) {
        return std::unexpected(TensorError::invalid_argument(
            std::string(kWho) + ": byte_size " + std::to_string(byte_size) + " < logical " + std::to_string(*bytes) +
            " (shape=" + shape_text(shape) + ", sizeof::<T>=" + std::to_string(elem) + ")"));
    }
    return allocate(shape, byte_size, name ? std::string(*name) : generated_buffer_name(), true);
}

// Takes ownership of raw_fd on entry, so every rejection below closes it. Unlike dma_new, an empty
// or zero-byte shape is rejected. An fstat failure is not an error and falls back to the logical
// byte count. The descriptor is not attached to the render node here, and the name stays empty
// unless given.
TensorResult<DmaStorage> dma_from_fd(int raw_fd, const Shape& shape, std::size_t elem,
                                     std::optional<std::string_view> name) {
    UniqueFd fd(raw_fd);
    if (shape.empty()) return std::unexpected(TensorError::invalid_size(0));
    const auto bytes = checked_bytes(shape, elem);
    if (!bytes || *bytes == 0) return std::unexpected(TensorError::invalid_size(0));
    DmaStorage s;
    struct stat st {};
    s.size = (device_ops().fstat(fd.get(), &st) == 0 && st.st_size > 0) ? std::max(*bytes, static_cast<std::uint64_t>(st.st_size))
                                                              : *bytes;
    s.name = name ? std::string(*name) : std::string();
    s.fd = std::move(fd);
    s.shape = shape;
    s.identity = next_buffer_identity();
    s.imported = true;
    return s;
}

// The offset is relative to the source view. For example, with s.offset 64, offset 32, shape [4]
// and elem 4, the absolute offset is 96 and the end is 112, which must not exceed s.size. Every
// addition is overflow-checked first.
TensorResult<DmaStorage> dma_view(const DmaStorage& s, std::uint64_t offset, const Shape& shape, std::size_t elem) {
    if (elem > 1 && offset % elem != 0) {
        return std::unexpected(TensorError::invalid_operation("DmaTensor::view: offset " + std::to_string(offset) +
                                                              " not aligned to align_of::<T>()=" + std::to_string(elem)));
    }
    const auto absolute = checked_add(s.offset, offset);
    if (!absolute) return std::unexpected(TensorError::invalid_size(offset));
    const auto bytes = checked_bytes(shape, elem);
    if (!bytes) return std::unexpected(TensorError::invalid_size(0));
    const auto end = checked_add(*absolute, *bytes);
    if (!end) return std::unexpected(TensorError::invalid_size(*bytes));
    if (*end > s.size) return std::unexpected(TensorError::insufficient_capacity(*end, s.size));
    DmaStorage v;
    // Each view owns a duplicated descriptor, so it outlives the storage it came from. dup failure
    // is reported through errno.
    v.fd.reset(dup_cloexec(s.fd.get()));
    if (!v.fd) return std::unexpected(TensorError::last_io());
    // Only views of the library's own allocations get a GEM handle; views of adopted descriptors
    // have none, matching dma_from_fd.
    if (!s.imported) v.drm_handle = drm_import(v.fd.get(), false);
    v.name = s.name;
    v.shape = shape;
    v.identity = s.identity;
    v.size = s.size;
    v.offset = *absolute;
    v.imported = s.imported;
    return v;
}

TensorResult<MapCore> dma_map(const DmaStorage& s, std::optional<std::uint64_t> override_bytes, CpuAccess access,
                              std::size_t elem) {
    // The map duplicates the descriptor before any check; UniqueFd closes the duplicate on each
    // failure return below.
    UniqueFd fd(dup_cloexec(s.fd.get()));
    if (!fd) return std::unexpected(TensorError::last_io());
    if (s.shape.empty()) return std::unexpected(TensorError::invalid_size(0));
    const auto count = checked_product(s.shape);
    // An overflowing element count or byte count both end in the same invalid_size(0) as an empty
    // product.
    const auto logical = count ? checked_mul(*count, elem) : std::nullopt;
    if (!logical || *logical == 0) return std::unexpected(TensorError::invalid_size(0));
    const auto end = checked_add(s.offset, *logical);
    if (!end) return std::unexpected(TensorError::invalid_size(0));
    if (*end > s.size) {
        log_warn("velmora_tensor::dma", "DmaMap: offset=" + std::to_string(s.offset) + " + logical_size=" +
                                            std::to_string(*logical) + " = " + std::to_string(*end) +
                                            " exceeds buf_size=" + std::to_string(s.size) +
                                            " (fd=" + std::to_string(fd.get()) + ")");
        return std::unexpected(TensorError::invalid_size(*end));
    }
    if (elem > 1 && s.offset % elem != 0) {
        return std::unexpected(TensorError::invalid_operation("DmaMap: offset " + std::to_string(s.offset) +
                                                              " is not aligned to align_of::<T>()=" + std::to_string(elem)));
    }
    if (override_bytes) {
        if (*override_bytes == 0) return std::unexpected(TensorError::invalid_size(0));
        if (elem > 1 && *override_bytes % elem != 0) {
            return std::unexpected(TensorError::invalid_operation(
                "DmaMap: byte_size_override " + std::to_string(*override_bytes) +
                " is not a multiple of sizeof::<T>()=" + std::to_string(elem)));
        }
        // The room after the offset is clamped to 0 when the offset lies past the end, so the
        // subtraction cannot wrap.
        const std::uint64_t room = s.offset > s.size ? 0 : s.size - s.offset;
        if (*override_bytes > room) return std::unexpected(TensorError::invalid_size(*override_bytes));
    }
    // Read maps to READ, Write to WRITE, and any other access to both. Sent without
    // kDmaBufSyncEnd, these bits open the CPU-access bracket on the buffer.
    const std::uint64_t bits = access == CpuAccess::Read    ? kDmaBufSyncRead
                               : access == CpuAccess::Write ? kDmaBufSyncWrite
                                                            : kDmaBufSyncRead | kDmaBufSyncWrite;
    if (const int err = dma_buf_sync(fd.get(), bits); err != 0) {
        log_warn("velmora_tensor::dma", "DmaMap: DMA_BUF_IOCTL_SYNC(START) failed fd=" + std::to_string(fd.get()) +
                                            ": " + errno_text(err));
        return std::unexpected(TensorError::nix(err));
    }
    // This check comes after the start sync, so it closes the bracket before returning.
    if (s.size == 0) {
        (void)dma_buf_sync(fd.get(), kDmaBufSyncEnd | bits);
        return std::unexpected(TensorError::invalid_size(0));
    }
    // The whole buffer is mapped read-write from file offset 0, whatever the access or tensor
    // offset; MapState keeps the offset and mapped_size to reach the first element and to know the
    // mapping's length.
    void* base = ::mmap(nullptr, static_cast<std::size_t>(s.size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        const int err = errno;
        // Close the bracket opened above before the descriptor goes.
        (void)dma_buf_sync(fd.get(), kDmaBufSyncEnd | bits);
        return std::unexpected(TensorError::nix(err));
    }
    auto st = std::make_unique<MapState>();
    st->kind = TensorMemory::Dma;
    st->writable = can_write(access);
    st->access = access;
    st->byte_size_override = override_bytes;
    st->shape = s.shape;
    st->offset = s.offset;
    // The element count comes from the override when present: 64 override bytes with elem 4 give
    // 16 elements. Otherwise it is the shape's product.
    st->count = override_bytes ? *override_bytes / elem : *count;
    // The base address sits beside a mutex in one shared pair, so every holder of this pointer
    // reaches the mapping under the same lock.
    st->ptr = std::make_shared<std::pair<std::mutex, void*>>();
    st->ptr->second = base;
    st->mapped_size = s.size;
    // The map keeps its own duplicated descriptor, independent of the storage's.
    st->fd = std::move(fd);
    return MapCore(std::move(st));
}

}  // namespace velmora::tensor::detail
