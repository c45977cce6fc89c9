#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "velmora/vision-pipeline/error.hpp"
#include "velmora/vision-pipeline/orchestrator/channel.hpp"

namespace velmora::vision_pipeline {

/// Occupancy counters of one channel, updated by the stages right after each send and receive
/// (relaxed atomics, no lock) and read by the queue sampler and at the end of a run.
class ChannelGauge {
public:
    /// capacity: the channel's capacity; 0 for an unbounded or a rendezvous channel.
    ChannelGauge(std::string name, std::uint32_t capacity) : name_(std::move(name)), capacity_(capacity) {}

    /// After a successful send, with the channel's depth read then.
    void record_send(std::uint64_t depth) noexcept {
        sends_.fetch_add(1, std::memory_order_relaxed);
        observe(depth);
        if (capacity_ != 0 && depth == capacity_) full_count_.fetch_add(1, std::memory_order_relaxed);
    }
    /// After a successful receive, with the channel's depth read then.
    void record_receive(std::uint64_t depth) noexcept {
        receives_.fetch_add(1, std::memory_order_relaxed);
        observe(depth);
        if (depth == 0) empty_count_.fetch_add(1, std::memory_order_relaxed);
    }

    const std::string& name() const noexcept { return name_; }
    std::uint32_t capacity() const noexcept { return capacity_; }
    std::uint64_t sends() const noexcept { return sends_.load(std::memory_order_relaxed); }
    std::uint64_t receives() const noexcept { return receives_.load(std::memory_order_relaxed); }
    std::uint64_t depth_sum() const noexcept { return depth_sum_.load(std::memory_order_relaxed); }
    std::uint64_t peak_depth() const noexcept { return peak_depth_.load(std::memory_order_relaxed); }
    std::uint64_t full_count() const noexcept { return full_count_.load(std::memory_order_relaxed); }
    std::uint64_t empty_count() const noexcept { return empty_count_.load(std::memory_order_relaxed); }
    std::uint64_t last_depth() const noexcept { return last_depth_.load(std::memory_order_relaxed); }

private:
    void observe(std::uint64_t depth) noexcept {
        depth_sum_.fetch_add(depth, std::memory_order_relaxed);
        std::uint64_t peak = peak_depth_.load(std::memory_order_relaxed);
        while (depth > peak && !peak_depth_.compare_exchange_weak(peak, depth, std::memory_order_relaxed)) {
        }
        last_depth_.store(depth, std::memory_order_relaxed);
    }

    const std::string name_;
    const std::uint32_t capacity_;
    std::atomic<std::uint64_t> sends_{0};
    std::atomic<std::uint64_t> receives_{0};
    std::atomic<std::uint64_t> depth_sum_{0};
    std::atomic<std::uint64_t> peak_depth_{0};
    std::atomic<std::uint64_t> full_count_{0};
    std::atomic<std::uint64_t> empty_count_{0};
    std::atomic<std::uint64_t> last_depth_{0};
};

/// A channel's gauge capacity: the channel's capacity when it is bounded, 0 when unbounded.
inline std::uint32_t gauge_capacity(std::optional<std::size_t> channel_capacity) noexcept {
    if (!channel_capacity) return 0;
    return *channel_capacity > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(*channel_capacity);
}

/// One reading of a channel's last observed depth.
struct QueueSample {
    std::string channel;
    /// Nanoseconds from the run start to the sampling cycle's clock reading.
    std::uint64_t timestamp_ns = 0;
    std::uint32_t depth = 0;
    friend bool operator==(const QueueSample&, const QueueSample&) = default;
};

/// A channel's occupancy over a run.
struct QueueStats {
    std::string channel;
    std::uint32_t capacity = 0;
    /// depth_sum / (sends + receives), 4 decimals.
    double mean_depth = 0.0;
    std::uint32_t peak_depth = 0;
    /// Share of sends that left the channel full, 4 decimals.
    double backpressure_frac = 0.0;
    /// Share of receives that left the channel empty, 4 decimals.
    double empty_frac = 0.0;
    friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

/// One record per gauge, in the given order.
std::vector<QueueStats> queue_stats_snapshot(std::span<const std::shared_ptr<ChannelGauge>> gauges);

/// The queue sampler: a thread that reads every gauge's last depth once per interval and queues
/// the readings. Destroying it stops and joins the thread (it wakes as soon as the readings'
/// receiver is gone, without waiting out its interval).
class QueueSampler {
public:
    QueueSampler(QueueSampler&&) noexcept = default;
    QueueSampler& operator=(QueueSampler&&) = delete;
    QueueSampler(const QueueSampler&) = delete;
    ~QueueSampler();

private:
    friend std::expected<QueueSampler, Error> start_queue_sampler(std::vector<std::shared_ptr<ChannelGauge>>,
                                                                  std::chrono::steady_clock::time_point,
                                                                  std::chrono::nanoseconds);
    friend std::vector<QueueSample> finish_queue_sampler(QueueSampler& sampler);
    QueueSampler(Receiver<QueueSample> samples, std::thread thread)
        : samples_(std::move(samples)), thread_(std::move(thread)) {}
    Receiver<QueueSample> samples_;
    std::thread thread_;
};

/// Starts the sampler thread. Each cycle (after sleeping `interval`) reads the clock once and queues
/// one sample per gauge, in list order, all with that cycle's timestamp. Fails only when the thread
/// cannot be started ("failed to spawn thread").
std::expected<QueueSampler, Error> start_queue_sampler(std::vector<std::shared_ptr<ChannelGauge>> gauges,
                                                       std::chrono::steady_clock::time_point start,
                                                       std::chrono::nanoseconds interval);

/// Every sample queued so far, in arrival order, without blocking; the thread keeps running.
std::vector<QueueSample> finish_queue_sampler(QueueSampler& sampler);

}  // namespace velmora::vision_pipeline
