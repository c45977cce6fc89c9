#pragma once

// The system sampler: a detached thread that reads CPU load, memory, temperatures and power
// rails at a fixed interval and sends each reading over an unbounded channel; and the readers of
// /proc it uses. `root` prefixes every path (tests point it at fixture trees).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::vision_pipeline::system {

namespace detail {
/// The channel between the sampler thread and the session: unbounded, one sender, one receiver.
struct SampleChannel {
    std::mutex mutex;
    std::deque<SystemSample> queue;
    bool receiver_alive = true;
};
}  // namespace detail

/// The receiving end of a sampler. Dropping it ends the sampler at its next send; the thread is
/// detached, never joined.
class SystemMonitor {
public:
    explicit SystemMonitor(std::shared_ptr<detail::SampleChannel> channel) : channel_(std::move(channel)) {}
    SystemMonitor(SystemMonitor&&) noexcept = default;
    SystemMonitor& operator=(SystemMonitor&&) noexcept = default;
    ~SystemMonitor();

private:
    friend std::vector<SystemSample> drain_system_samples(SystemMonitor& monitor);
    std::shared_ptr<detail::SampleChannel> channel_;
};

/// Starts the sampler thread (unnamed). The first sample comes one interval after the start and
/// covers that interval. Aborts with "failed to spawn thread" when no thread can be started.
SystemMonitor start_system_monitor(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds interval,
                                   const std::filesystem::path& root = "/");

/// Every sample waiting in the channel, in arrival order, without blocking.
std::vector<SystemSample> drain_system_samples(SystemMonitor& monitor);

/// Per-core (idle + iowait, total) ticks of the "cpuN" lines of /proc/stat; empty when unreadable.
std::vector<std::pair<std::uint64_t, std::uint64_t>> read_proc_stat(const std::filesystem::path& root = "/");

/// The process's CPU time (utime + stime) in nanoseconds from /proc/self/stat; 0 when unreadable.
std::uint64_t read_self_stat(const std::filesystem::path& root = "/");

/// "MemTotal:" of /proc/meminfo in bytes; 0 when unavailable.
std::uint64_t read_meminfo(const std::filesystem::path& root = "/");

/// MemTotal − MemAvailable of /proc/meminfo in bytes (floored at 0); 0 when either is missing.
std::uint64_t read_memory_used(const std::filesystem::path& root = "/");

/// "MemAvailable:" of /proc/meminfo in bytes; nothing when the kernel does not report it.
std::optional<std::uint64_t> read_memory_available(const std::filesystem::path& root = "/");

/// "VmRSS:" of /proc/self/status in bytes; 0 when missing.
std::uint64_t read_process_rss(const std::filesystem::path& root = "/");

/// The per-core busy fractions between two /proc/stat readings (the shorter length of the two).
std::vector<float> cpu_busy_fractions(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& previous,
                                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& current);

/// A run's samples reduced to means and peaks.
struct SystemSummary {
    double cpu_mean = 0;
    double cpu_peak = 0;
    std::uint64_t memory_used_mean_bytes = 0;
    std::uint64_t memory_used_max_bytes = 0;
    std::uint64_t rss_mean_bytes = 0;
    std::uint64_t rss_max_bytes = 0;
    std::optional<std::int32_t> temp_mean_mc;
    std::optional<std::int32_t> temp_max_mc;
    std::optional<float> power_mean_w;
    std::optional<float> power_max_w;
};

SystemSummary summarize_system_samples(const std::vector<SystemSample>& samples);

/// "512 B", "2 KB", "12 MB", "1.5 GB" (binary units; halves round to even).
std::string format_size_binary(std::uint64_t bytes);

}  // namespace velmora::vision_pipeline::system
