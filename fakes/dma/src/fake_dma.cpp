/*
 * Replaces the library's device-operation table with open, ioctl and fstat functions that emulate
 * the DMA-heap, render-node and DMA-BUF interfaces on memfd buffers. A FakeDma installs the table
 * on construction and restores it on destruction. The emulated calls and the FakeDma accessors
 * share one global State behind g_lock, so only one FakeDma may exist at a time. Each request is
 * appended to a call log and may first be failed by an armed FaultRule through take_fault. Buffers
 * are recognised by their memfd name, and per-buffer state is tied to the inode, so duplicated
 * descriptors of one buffer share it.
 */
#include "velmora/fakes/dma.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "velmora/tensor/device_ops.hpp"
#include "velmora/tensor/error.hpp"

namespace velmora::fakes {

namespace td = tensor::detail;

namespace {

// One injected failure per DmaFault: take_fault lets the first `skip` matching calls pass, then
// fails `times` calls (negative means without end) with `error`, or with default_error's errno
// when `error` is 0.
struct FaultRule {
    bool armed = false;
    int error = 0;
    int times = -1;
    int skip = 0;
};

enum class NodeKind : std::uint8_t { Heap, Render };

// The fake's mutable state: one global instance, reset by each FakeDma constructor and touched
// only under g_lock.
struct State {
    FakeDmaConfig config;
    // Indexed by the DmaFault value; a default rule is unarmed and never fires.
    std::array<FaultRule, 9> faults{};
    std::vector<DmaCallRecord> calls;
    std::map<int, NodeKind> nodes;          // descriptors handed out by open, by number
    std::map<std::uint32_t, ino_t> handles;  // live GEM handles
    std::map<ino_t, int> brackets;           // begun, not ended CPU access per buffer
    // Starts at 1 in every fresh State and is never reused, so the first buffer a test imports
    // gets handle 1.
    std::uint32_t next_handle = 1;
    std::map<ino_t, std::pair<void*, std::size_t>> phys;  // guarded mappings answering the address query
};

std::mutex g_lock;
State g_state;
FakeDma* g_current = nullptr;
// Static storage, because the table is installed by pointer and must stay valid until the
// destructor uninstalls it.
td::DeviceOps g_ops;

// The errno an armed fault uses when given error 0: ENOENT for the three opens, ENOMEM for
// allocation, EINVAL for everything else.
int default_error(DmaFault f) {
    switch (f) {
        case DmaFault::OpenCma:
        case DmaFault::OpenSystem:
        case DmaFault::OpenRenderNode: return ENOENT;
        case DmaFault::Alloc: return ENOMEM;
        default: return EINVAL;
    }
}

/// Consumes one matching call of an injected failure: the errno to answer with, or 0.
int take_fault(DmaFault f) {
    FaultRule& r = g_state.faults[static_cast<std::size_t>(f)];
    if (!r.armed) return 0;
    // Example with skip 1 and times 2: the first call only spends the skip, the next two fail and
    // bring times to 0, and from the fourth call on the rule answers 0 again.
    if (r.skip > 0) {
        --r.skip;
        return 0;
    }
    if (r.times == 0) return 0;
    if (r.times > 0) --r.times;
    return r.error != 0 ? r.error : default_error(f);
}

std::optional<ino_t> inode_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_ino;
}

// Every emulated request ends here, so each one, failed or not, lands in the log; failures follow
// the kernel convention of -1 with errno set.
int answer(DmaCallRecord rec, int error) {
    rec.error = error;
    g_state.calls.push_back(std::move(rec));
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int fake_open(const char* path, int flags) {
    std::lock_guard guard(g_lock);
    const std::string p(path);
    const FakeDmaConfig& c = g_state.config;
    DmaCallRecord rec{DmaCall::Open, p, -1, static_cast<std::uint64_t>(flags), 0, 0};
    // Starting at ENOENT makes an unknown path and a known node that the configuration leaves out
    // both fail as a missing device; only an enabled node consults its fault rule.
    int error = ENOENT;
    NodeKind kind = NodeKind::Heap;
    if (p == td::DeviceOps{}.cma_heap_path) {
        if (c.cma_heap) error = take_fault(DmaFault::OpenCma);
    } else if (p == td::DeviceOps{}.system_heap_path) {
        if (c.system_heap) error = take_fault(DmaFault::OpenSystem);
    } else if (p == td::DeviceOps{}.render_node_path) {
        kind = NodeKind::Render;
        if (c.render_node) error = take_fault(DmaFault::OpenRenderNode);
    }
    if (error != 0) return answer(std::move(rec), error);
    // A real descriptor on /dev/null gives the caller a unique number it can close normally; the
    // node kind is kept by that number so later ioctls can tell heaps from the render node.
    const int fd = ::open("/dev/null", (flags & O_CLOEXEC) | O_RDONLY);
    if (fd < 0) return answer(std::move(rec), errno);
    g_state.nodes[fd] = kind;
    rec.fd = fd;
    (void)answer(std::move(rec), 0);
    return fd;
}

bool is_node(int fd, NodeKind kind) {
    auto it = g_state.nodes.find(fd);
    return it != g_state.nodes.end() && it->second == kind;
}

int fake_alloc(int fd, td::DmaHeapAllocationData* data) {
    DmaCallRecord rec{DmaCall::Alloc, {}, -1, data->len, data->fd_flags, 0};
    if (!is_node(fd, NodeKind::Heap)) return answer(std::move(rec), ENOTTY);
    if (const int err = take_fault(DmaFault::Alloc)) return answer(std::move(rec), err);
    const std::uint64_t page = g_state.config.page_size;
    std::uint64_t size = data->len;
    // Rounds up to the configured page: a 100-byte request with a 4096-byte page gives 100 + 3996
    // = 4096 bytes, and page 0 keeps the size as asked. The log still records the requested
    // length.
    if (page > 0 && size % page != 0) size += page - size % page;
    const int flags = (data->fd_flags & O_CLOEXEC) ? MFD_CLOEXEC : 0;
    // The memfd name is what is_fake_dmabuf checks, so buffers made here are accepted by the sync,
    // prime and fstat emulation.
    const int buf = ::memfd_create(std::string(kFakeDmabufName).c_str(), flags);
    if (buf < 0) return answer(std::move(rec), errno);
    if (::ftruncate(buf, static_cast<off_t>(size)) != 0) {
        const int err = errno;
        ::close(buf);
        return answer(std::move(rec), err);
    }
    data->fd = static_cast<std::uint32_t>(buf);
    rec.fd = buf;
    return answer(std::move(rec), 0);
}

int fake_prime(int fd, td::DrmPrimeHandle* req) {
    DmaCallRecord rec{DmaCall::Prime, {}, req->fd, 0, req->flags, 0};
    if (!is_node(fd, NodeKind::Render)) return answer(std::move(rec), ENOTTY);
    if (const int err = take_fault(DmaFault::Prime)) return answer(std::move(rec), err);
    // Only fake DMA-BUFs import; every successful import mints a fresh handle, even for a buffer
    // already imported, and remembers its inode (0 if fstat fails).
    if (!is_fake_dmabuf(req->fd)) return answer(std::move(rec), EINVAL);
    const std::uint32_t handle = g_state.next_handle++;
    g_state.handles[handle] = inode_of(req->fd).value_or(0);
    req->handle = handle;
    rec.value = handle;
    return answer(std::move(rec), 0);
}

/// Descriptors of this process that refer to the buffer `ino`.
int open_descriptors_of(ino_t ino) {
    // Walks /proc/self/fd, skipping the dot entries and the directory's own descriptor, and counts
    // fake DMA-BUF descriptors with the same inode; answers -1 when the directory cannot be
    // opened.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_ino == ino && is_fake_dmabuf(fd)) ++n;
    }
    ::closedir(dir);
    return n;
}

int fake_gem_close(int fd, td::DrmGemClose* req) {
    DmaCallRecord rec{DmaCall::GemClose, {}, -1, req->handle, req->pad, 0};
    if (auto it = g_state.handles.find(req->handle); it != g_state.handles.end()) {
        // Counted before any check, so even a refused close shows how many descriptors of the
        // buffer were still open at that moment.
        rec.open_fds = open_descriptors_of(it->second);
    }
    if (!is_node(fd, NodeKind::Render)) return answer(std::move(rec), ENOTTY);
    if (const int err = take_fault(DmaFault::GemClose)) return answer(std::move(rec), err);
    if (g_state.handles.erase(req->handle) == 0) return answer(std::move(rec), EINVAL);
    return answer(std::move(rec), 0);
}

int fake_sync(int fd, td::DmaBufSync* req) {
    const bool end = (req->flags & td::kDmaBufSyncEnd) != 0;
    DmaCallRecord rec{end ? DmaCall::SyncEnd : DmaCall::SyncStart, {}, fd, req->flags, 0, 0};
    const std::uint64_t access = req->flags & (td::kDmaBufSyncRead | td::kDmaBufSyncWrite);
    if (!is_fake_dmabuf(fd)) return answer(std::move(rec), ENOTTY);
    // The request must name read, write or both, and may add only the end bit; any other bit is
    // EINVAL.
    if (access == 0 || (req->flags & ~(access | td::kDmaBufSyncEnd)) != 0) return answer(std::move(rec), EINVAL);
    if (const int err = take_fault(end ? DmaFault::SyncEnd : DmaFault::SyncStart)) return answer(std::move(rec), err);
    const ino_t ino = inode_of(fd).value_or(0);
    if (end) {
        // Brackets are counted per inode, so starts and ends on duplicated descriptors of one
        // buffer pair up; an end without a start leaves a negative count, which open_cpu_access
        // does not add.
        if (--g_state.brackets[ino] == 0) g_state.brackets.erase(ino);
    } else {
        ++g_state.brackets[ino];
    }
    return answer(std::move(rec), 0);
}

// The i.MX DMA-BUF physical-address query, answered for fake DMA-BUFs with the address of a
// mapping of the whole buffer between two PROT_NONE pages, so a blit past the buffer faults.
int fake_phys(int fd, std::uint64_t* out) {
    DmaCallRecord rec{DmaCall::Note, "phys", fd, 0, 0, 0};
    if (!is_fake_dmabuf(fd)) return ::ioctl(fd, kDmaBufIoctlPhys, out);
    auto ino = inode_of(fd);
    struct stat st {};
    if (!ino || ::fstat(fd, &st) != 0) return answer(std::move(rec), EINVAL);
    // The mapping is made once per inode and then reused, so repeated queries for one buffer give
    // the same address.
    auto& slot = g_state.phys[*ino];
    if (slot.first == nullptr) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Example: a 100-byte buffer with 4096-byte pages maps 4096 bytes in the middle of a
        // 12288-byte reservation.
        const std::size_t len = (static_cast<std::size_t>(st.st_size) + page - 1) / page * page;
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | (g_state.config.phys_below_4g ? MAP_32BIT : 0);
        void* area = mmap(nullptr, len + 2 * page, PROT_NONE, flags, -1, 0);
        if (area == MAP_FAILED) return answer(std::move(rec), ENOMEM);
        void* mid = static_cast<char*>(area) + page;
        // For an empty buffer nothing is mapped, and the answered address points at a guard page.
        if (len > 0 && mmap(mid, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
            munmap(area, len + 2 * page);
            return answer(std::move(rec), ENOMEM);
        }
        slot = {area, len + 2 * page};
    }
    *out = reinterpret_cast<std::uintptr_t>(slot.first) + static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    rec.value = *out;
    return answer(std::move(rec), 0);
}

int fake_ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard guard(g_lock);
    switch (request) {
        case td::kDmaHeapIoctlAlloc: return fake_alloc(fd, static_cast<td::DmaHeapAllocationData*>(arg));
        case td::kDrmIoctlPrimeFdToHandle: return fake_prime(fd, static_cast<td::DrmPrimeHandle*>(arg));
        case td::kDrmIoctlGemClose: return fake_gem_close(fd, static_cast<td::DrmGemClose*>(arg));
        case td::kDmaBufIoctlSync: return fake_sync(fd, static_cast<td::DmaBufSync*>(arg));
        case kDmaBufIoctlPhys: return fake_phys(fd, static_cast<std::uint64_t*>(arg));
        default: {
            DmaCallRecord rec{DmaCall::Note, "ioctl " + std::to_string(request), fd, 0, 0, 0};
            return answer(std::move(rec), ENOTTY);
        }
    }
}

int fake_fstat(int fd, struct stat* st) {
    std::lock_guard guard(g_lock);
    DmaCallRecord rec{DmaCall::Fstat, {}, fd, 0, 0, 0};
    if (const int err = take_fault(DmaFault::Fstat)) return answer(std::move(rec), err);
    if (::fstat(fd, st) != 0) return answer(std::move(rec), errno);
    // For fake DMA-BUFs the real fstat result is kept except for the device, which becomes major 0
    // with minor dmabuf_minor; value 1 makes the record print "fstat dmabuf".
    if (is_fake_dmabuf(fd)) {
        st->st_dev = makedev(0, g_state.config.dmabuf_minor);
        rec.value = 1;
    }
    return answer(std::move(rec), 0);
}

}  // namespace

// Open records return early and name a failure in their prefix; every other kind gets " -> " and
// the errno name appended when it failed.
std::string DmaCallRecord::text() const {
    std::string out;
    switch (call) {
        case DmaCall::Open: return (error != 0 ? "open-fail " : "open ") + path;
        case DmaCall::Alloc: out = "alloc " + std::to_string(value) + " flags " + std::to_string(flags); break;
        case DmaCall::Prime: out = error != 0 ? "prime-fail" : "prime " + std::to_string(value); break;
        case DmaCall::GemClose: out = "gem_close " + std::to_string(value); break;
        case DmaCall::SyncStart:
        case DmaCall::SyncEnd: out = "sync " + std::to_string(value); break;
        case DmaCall::Fstat: out = value != 0 ? "fstat dmabuf" : "fstat other"; break;
        case DmaCall::Note: out = path; break;
    }
    if (error != 0) out += " -> " + std::string(tensor::errno_name(error));
    return out;
}

FakeDma::FakeDma(Config config) {
    std::lock_guard guard(g_lock);
    // The fake is process-wide state, so a second instance aborts instead of sharing it.
    if (g_current != nullptr) {
        std::fputs("FakeDma: only one fake may be installed at a time\n", stderr);
        std::abort();
    }
    g_state = State{};
    g_state.config = config;
    g_current = this;
    g_ops = td::DeviceOps{};
    g_ops.open = &fake_open;
    g_ops.ioctl = &fake_ioctl;
    g_ops.fstat = &fake_fstat;
    td::set_device_ops_for_testing(&g_ops);
}

FakeDma::~FakeDma() {
    // Restoring the table closes the render node the library opened through the fake.
    td::set_device_ops_for_testing(nullptr);
    std::lock_guard guard(g_lock);
    // Guarded mappings live until the fake goes, so addresses handed out by the physical-address
    // query stay valid for the whole test.
    for (auto& [ino, m] : g_state.phys) munmap(m.first, m.second);
    g_state.phys.clear();
    g_current = nullptr;
}

void FakeDma::fail(DmaFault fault, int error, int times, int skip) {
    std::lock_guard guard(g_lock);
    g_state.faults[static_cast<std::size_t>(fault)] = FaultRule{true, error, times, skip};
}

void FakeDma::clear_faults() {
    std::lock_guard guard(g_lock);
    g_state.faults = {};
}

std::vector<DmaCallRecord> FakeDma::calls() const {
    std::lock_guard guard(g_lock);
    return g_state.calls;
}

std::vector<std::string> FakeDma::events() const {
    std::lock_guard guard(g_lock);
    std::vector<std::string> out;
    out.reserve(g_state.calls.size());
    for (const auto& c : g_state.calls) out.push_back(c.text());
    return out;
}

std::vector<DmaCallRecord> FakeDma::calls_of(DmaCall call) const {
    std::lock_guard guard(g_lock);
    std::vector<DmaCallRecord> out;
    for (const auto& c : g_state.calls) {
        if (c.call == call) out.push_back(c);
    }
    return out;
}

void FakeDma::clear() {
    std::lock_guard guard(g_lock);
    g_state.calls.clear();
}

void FakeDma::note(std::string_view text) {
    std::lock_guard guard(g_lock);
    g_state.calls.push_back(DmaCallRecord{DmaCall::Note, std::string(text), -1, 0, 0, 0});
}

std::size_t FakeDma::live_handles() const {
    std::lock_guard guard(g_lock);
    return g_state.handles.size();
}

std::size_t FakeDma::open_cpu_access() const {
    std::lock_guard guard(g_lock);
    std::size_t n = 0;
    for (const auto& [ino, count] : g_state.brackets) {
        (void)ino;
        n += static_cast<std::size_t>(count > 0 ? count : 0);
    }
    return n;
}

FakeDma* FakeDma::current() noexcept { return g_current; }

tensor::UniqueFd make_fake_dmabuf(std::uint64_t size) {
    tensor::UniqueFd fd(::memfd_create(std::string(kFakeDmabufName).c_str(), MFD_CLOEXEC));
    // Unlike the heap allocation, the size is not rounded; a failed truncate yields an empty
    // descriptor.
    if (fd && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) fd.reset();
    return fd;
}

bool is_fake_dmabuf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[128];
    // A memfd's link reads "/memfd:" followed by its name, so any memfd whose name begins with
    // kFakeDmabufName counts; a failed readlink means no.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string_view t(target, static_cast<std::size_t>(n));
    static constexpr std::string_view kMemfd = "/memfd:";
    return t.starts_with(kMemfd) && t.substr(kMemfd.size()).starts_with(kFakeDmabufName);
}

}  // namespace velmora::fakes
