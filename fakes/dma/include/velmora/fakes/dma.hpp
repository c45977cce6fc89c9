#pragma once

// A stand-in for the Linux DMA heaps and the DRM render node, for tests. While a `FakeDma` lives,
// the tensor library's device table points at it:
// - the heap devices and the render node "open" (as /dev/null descriptors) when configured present;
// - DMA_HEAP_IOCTL_ALLOC makes a memfd named "velmora-fake-dmabuf", sized to the request rounded up
//   to whole pages, so its stat size can exceed the request as a real heap's does;
// - fstat reports device (0, 9) for such memfds (in any process: the test is the memfd's name, so a
//   child that installs its own FakeDma, or inherits one through fork, classifies them too) and the
//   real device, (0, 1) for other memfds, otherwise;
// - PRIME_FD_TO_HANDLE hands out GEM handles 1, 2, ... for fake DMA-BUFs (EINVAL for anything
//   else), GEM_CLOSE retires them, DMA_BUF_IOCTL_SYNC is accepted on fake DMA-BUFs only (ENOTTY
//   otherwise, as the kernel answers for a memfd);
// - every call is recorded, and any of them can be made to fail.
// Only one FakeDma may be alive at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/tensor/fd.hpp"

namespace velmora::fakes {

/// The calls the fake answers, as they appear in the record.
enum class DmaCall : std::uint8_t {
    Open,       // path, flags in `value`
    Alloc,      // requested length in `value`, fd_flags in `flags`; `fd` the new buffer
    Prime,      // `fd` the DMA-BUF imported, `value` the GEM handle given
    GemClose,   // `value` the handle; `open_fds` the buffer's descriptors still open in this process
    SyncStart,  // `fd` the descriptor, `value` the flags (1, 2, 3)
    SyncEnd,    // `fd` the descriptor, `value` the flags (5, 6, 7)
    Fstat,      // `fd` the descriptor; `value` 1 when it was reported as a DMA-BUF
    Note,       // a line added by the test or another fake (`path` holds the text)
};

/// One recorded call. `error` is the errno the fake answered with, 0 on success.
struct DmaCallRecord {
    DmaCall call = DmaCall::Note;
    std::string path;
    int fd = -1;
    std::uint64_t value = 0;
    std::uint64_t flags = 0;
    int error = 0;
    int open_fds = -1;

    /// A short text form: "open /dev/dma_heap/linux,cma", "open-fail /dev/dma_heap/linux,cma",
    /// "alloc 100 flags 524290", "prime 1", "gem_close 1", "sync 3", "sync 7", "fstat dmabuf",
    /// "fstat other", or the note; a failed call gets " -> ERRNO" appended (for example
    /// "alloc 100 flags 524290 -> ENOMEM"), except a failed open, which reads "open-fail PATH".
    std::string text() const;
};

/// What can be made to fail.
enum class DmaFault : std::uint8_t {
    OpenCma,
    OpenSystem,
    OpenRenderNode,
    Alloc,
    Prime,
    GemClose,
    SyncStart,
    SyncEnd,
    Fstat,
};

struct FakeDmaConfig {
    bool cma_heap = true;     // "/dev/dma_heap/linux,cma" exists
    bool system_heap = true;  // "/dev/dma_heap/system" exists
    bool render_node = true;  // "/dev/dri/renderD128" exists
    /// Allocations are rounded up to a multiple of this (0: exactly the request).
    std::uint64_t page_size = 4096;
    /// The minor number reported for fake DMA-BUFs (the kernel uses 9 or 10 for its anonymous inodes).
    unsigned dmabuf_minor = 9;
    /// Map the buffers that answer the physical-address query below 4 GiB (MAP_32BIT).
    bool phys_below_4g = false;
};

/// The i.MX DMA-BUF physical-address query ('b', 10, an 8-byte address). For fake DMA-BUFs the fake
/// answers with the CPU address of a persistent mapping of the buffer between PROT_NONE pages (a
/// "phys" note in the record); other descriptors get the real ioctl's answer.
inline constexpr unsigned long kDmaBufIoctlPhys = 0x4008620Aul;

/// Installs the fake for its lifetime; the destructor restores the real device table.
class FakeDma {
public:
    using Config = FakeDmaConfig;

    explicit FakeDma(Config config = {});
    ~FakeDma();
    FakeDma(const FakeDma&) = delete;
    FakeDma& operator=(const FakeDma&) = delete;

    /// Makes calls of `fault` fail with `error` (0: the call's usual errno: ENOENT for opens,
    /// ENOMEM for allocation, EINVAL otherwise). The first `skip` matching calls still succeed; then
    /// `times` calls fail (-1: all of them).
    void fail(DmaFault fault, int error = 0, int times = -1, int skip = 0);
    /// Removes every injected failure (the configuration stays).
    void clear_faults();

    /// The calls so far, in order.
    std::vector<DmaCallRecord> calls() const;
    /// The text form of each call so far.
    std::vector<std::string> events() const;
    /// Only the calls of one kind.
    std::vector<DmaCallRecord> calls_of(DmaCall call) const;
    /// Forgets the record (the state of buffers and handles stays).
    void clear();
    /// Adds a line to the record, so that another fake (a CUDA runtime, say) can show its calls in
    /// order with the device calls.
    void note(std::string_view text);

    /// GEM handles given out and not yet closed.
    std::size_t live_handles() const;
    /// CPU-access brackets begun (sync start) and not ended, over all buffers.
    std::size_t open_cpu_access() const;

    /// The fake currently installed, or null.
    static FakeDma* current() noexcept;
};

/// The name prefix that marks a memfd as a fake DMA-BUF.
inline constexpr std::string_view kFakeDmabufName = "velmora-fake-dmabuf";

/// A memfd of `size` bytes that every FakeDma takes for a DMA-BUF (as if another device or
/// process had exported it). Invalid on failure.
tensor::UniqueFd make_fake_dmabuf(std::uint64_t size);
/// True when `fd` is a memfd made by the fake heap or by make_fake_dmabuf.
bool is_fake_dmabuf(int fd);

}  // namespace velmora::fakes
