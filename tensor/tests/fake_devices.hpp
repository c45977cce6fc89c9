/*
 * Replaces the library's device operations for tests with fakes for open, ioctl and fstat. Only
 * the CMA and system DMA heap paths and the render node can be opened. The ioctl fake handles the
 * heap allocation, PRIME import, GEM close and DMA-BUF sync requests. Construction resets one
 * process-wide State under a static mutex and installs the function table; destruction uninstalls
 * it, so only one instance should be alive at a time. Each fake appends a text event that tests
 * read through events() and reset with clear(), and the Config flags make a device absent or a
 * call fail with a chosen errno.
 */
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "detail/device.hpp"

namespace velmora::tensor::testing {

// Every flag defaults to a working device; each fail_ flag makes the matching ioctl return -1.
struct FakeDeviceConfig {
    bool cma = true;
    bool system = true;
    bool render_node = true;
    bool fail_alloc = false;
    bool fail_prime = false;
    bool fail_sync_start = false;
};

/// A memfd-backed stand-in for the DMA heaps and the render node: allocations are memfds rounded
/// up to whole pages, adopted memfds it made report device (0, 9) like DMA-BUFs, and every
/// request is recorded. Installed for the lifetime of the object.
class FakeDevices {
public:
    using Config = FakeDeviceConfig;

    // State lives in static storage shared by all instances, so construction wipes the events,
    // marked inodes and handle counter left by any earlier instance.
    explicit FakeDevices(Config config = {}) {
        std::lock_guard g(mutex());
        state() = State{};
        state().config = config;
        ops_.open = &open_fake;
        ops_.ioctl = &ioctl_fake;
        ops_.fstat = &fstat_fake;
        // ops_ must stay alive while installed; the destructor clears the pointer before ops_ is
        // destroyed.
        detail::set_device_ops_for_testing(&ops_);
    }
    ~FakeDevices() { detail::set_device_ops_for_testing(nullptr); }

    // Returns a copy so the caller can inspect it while the fakes keep recording.
    std::vector<std::string> events() {
        std::lock_guard g(mutex());
        return state().events;
    }
    void clear() {
        std::lock_guard g(mutex());
        state().events.clear();
    }
    /// Makes the next adopted descriptors look like a DMA-BUF (device 0:9).
    void mark_dmabuf(int fd) {
        // Marking is by inode, so every descriptor that refers to the same file, including
        // duplicates, reports as a DMA-BUF afterwards.
        struct stat st {};
        ::fstat(fd, &st);
        std::lock_guard g(mutex());
        state().dmabufs.insert(st.st_ino);
    }

private:
    struct State {
        Config config;
        std::vector<std::string> events;
        std::set<ino_t> dmabufs;
        std::uint32_t next_handle = 1;
        int render_fd = -1;
    };
    // Function-local statics give one State and one mutex per process, reachable from the static
    // fake functions, which have no instance pointer.
    static State& state() {
        static State s;
        return s;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // record takes the lock itself, so callers must not already hold it; the PRIME case pushes
    // events directly because it holds the lock.
    static void record(std::string e) {
        std::lock_guard g(mutex());
        state().events.push_back(std::move(e));
    }

    static int open_fake(const char* path, int) {
        const std::string p(path);
        // Config is copied without the lock; only the constructor writes it.
        const Config c = state().config;
        const bool cma = p == "/dev/dma_heap/linux,cma";
        const bool system = p == "/dev/dma_heap/system";
        const bool render = p == "/dev/dri/renderD128";
        // A path is refused with ENOENT both when its device is switched off and when it matches
        // none of the three known paths.
        if ((cma && !c.cma) || (system && !c.system) || (render && !c.render_node) || (!cma && !system && !render)) {
            record("open-fail " + p);
            errno = ENOENT;
            return -1;
        }
        record("open " + p);
        // The returned descriptor is real, on /dev/null, so callers can close it normally.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (render) state().render_fd = fd;
        return fd;
    }

    static int ioctl_fake(int fd, unsigned long request, void* arg) {
        const Config c = state().config;
        switch (request) {
            // The allocation is recorded before the failure check, so a failed allocation still
            // appears in events.
            case detail::kDmaHeapIoctlAlloc: {
                auto* data = static_cast<detail::DmaHeapAllocationData*>(arg);
                record("alloc " + std::to_string(data->len) + " flags " + std::to_string(data->fd_flags));
                if (c.fail_alloc) {
                    errno = ENOMEM;
                    return -1;
                }
                const int buf = ::memfd_create("fake-dmabuf", MFD_CLOEXEC);
                const std::uint64_t page = 4096;
                (void)::ftruncate(buf, static_cast<off_t>((data->len + page - 1) / page * page));
                struct stat st {};
                ::fstat(buf, &st);
                {
                    std::lock_guard g(mutex());
                    // Adding the inode makes fstat_fake later report this memfd on device 0:9.
                    state().dmabufs.insert(st.st_ino);
                }
                // The new descriptor goes back to the caller through the request's fd field.
                data->fd = static_cast<std::uint32_t>(buf);
                return 0;
            }
            case detail::kDrmIoctlPrimeFdToHandle: {
                auto* req = static_cast<detail::DrmPrimeHandle*>(arg);
                if (c.fail_prime) {
                    record("prime-fail");
                    errno = EINVAL;
                    return -1;
                }
                std::lock_guard g(mutex());
                // Handles count up from 1 after each reset, so the first PRIME import in a test
                // gets handle 1.
                req->handle = state().next_handle++;
                state().events.push_back("prime " + std::to_string(req->handle));
                return 0;
            }
            case detail::kDrmIoctlGemClose: {
                auto* req = static_cast<detail::DrmGemClose*>(arg);
                // GEM close always succeeds; the handle is only recorded.
                record("gem_close " + std::to_string(req->handle));
                return 0;
            }
            case detail::kDmaBufIoctlSync: {
                auto* req = static_cast<detail::DmaBufSync*>(arg);
                record("sync " + std::to_string(req->flags));
                // Only a sync without the end flag fails under fail_sync_start; end calls still
                // succeed, and both kinds are recorded first.
                if (c.fail_sync_start && (req->flags & detail::kDmaBufSyncEnd) == 0) {
                    errno = EINVAL;
                    return -1;
                }
                (void)fd;
                return 0;
            }
            // Any other request fails with ENOTTY.
            default: errno = ENOTTY; return -1;
        }
    }

    static int fstat_fake(int fd, struct stat* st) {
        if (::fstat(fd, st) != 0) return -1;
        std::lock_guard g(mutex());
        // Only st_dev is changed; every other field comes from the real fstat.
        if (state().dmabufs.count(st->st_ino)) st->st_dev = makedev(0, 9);
        return 0;
    }

    detail::DeviceOps ops_;
};

}  // namespace velmora::tensor::testing
