/*
 * Measures channel depths. queue_stats_snapshot turns each gauge's running counters into mean
 * depth, peak depth, the fraction of sends that found the channel full and the fraction of
 * receives that found it empty. A sampler thread records each gauge's last depth at a fixed
 * interval. start_queue_sampler starts that thread, finish_queue_sampler drains the samples
 * gathered so far, and the QueueSampler destructor closes the receiving end and joins the thread.
 */
#include "velmora/vision-pipeline/orchestrator/gauge.hpp"

#include <cmath>
#include <system_error>

#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

namespace velmora::vision_pipeline {
namespace {

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

double ratio(std::uint64_t num, std::uint64_t den) {
    // Returns zero when nothing was counted; e.g. 1 of 3 gives 0.3333.
    return den == 0 ? 0.0 : round4(static_cast<double>(num) / static_cast<double>(den));
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void run_queue_sampler(const std::vector<std::shared_ptr<ChannelGauge>>& gauges, Sender<QueueSample> out,
                       std::chrono::steady_clock::time_point start, std::chrono::nanoseconds interval) {
    const ScopedThreadName named("Queue Sampler");
    for (;;) {
        // The wait ends early when the receiver goes, so stopping the sampler never waits out the interval.
        if (interval.count() > 0 && out.wait_receivers_gone_for(interval)) return;
        if (out.receivers_gone()) return;
        const std::uint64_t ts = elapsed_ns(start);
        for (const auto& g : gauges) {
            auto depth = static_cast<std::uint32_t>(g->last_depth());
            // Each tick sends one sample per gauge, all with the same timestamp, and a failed send
            // stops the thread.
            if (!out.send(QueueSample{g->name(), ts, depth})) return;
        }
    }
}

}  // namespace

std::vector<QueueStats> queue_stats_snapshot(std::span<const std::shared_ptr<ChannelGauge>> gauges) {
    std::vector<QueueStats> out;
    out.reserve(gauges.size());
    for (const auto& g : gauges) {
        const std::uint64_t sends = g->sends();
        const std::uint64_t receives = g->receives();
        QueueStats s;
        s.channel = g->name();
        s.capacity = g->capacity();
        // The mean is taken over sends and receives combined.
        s.mean_depth = ratio(g->depth_sum(), sends + receives);
        s.peak_depth = static_cast<std::uint32_t>(g->peak_depth());
        s.backpressure_frac = ratio(g->full_count(), sends);
        s.empty_frac = ratio(g->empty_count(), receives);
        out.push_back(std::move(s));
    }
    return out;
}

QueueSampler::~QueueSampler() {
    // Closing the receiving end first lets the sampler's wait end, so the join can return.
    samples_.close();
    if (thread_.joinable()) thread_.join();
}

std::expected<QueueSampler, Error> start_queue_sampler(std::vector<std::shared_ptr<ChannelGauge>> gauges,
                                                       std::chrono::steady_clock::time_point start,
                                                       std::chrono::nanoseconds interval) {
    auto [tx, rx] = unbounded_channel<QueueSample>();
    try {
        std::thread thread(
            [gauges = std::move(gauges), tx = std::move(tx), start, interval]() mutable {
                run_queue_sampler(gauges, std::move(tx), start, interval);
            });
        return QueueSampler(std::move(rx), std::move(thread));
    } catch (const std::system_error& e) {
        // A thread that cannot be spawned becomes an Internal error.
        return std::unexpected(Error::with_source(ErrorKind::Internal, "failed to spawn thread", e.code()));
    }
}

std::vector<QueueSample> finish_queue_sampler(QueueSampler& sampler) {
    std::vector<QueueSample> out;
    while (auto s = sampler.samples_.try_recv()) out.push_back(std::move(*s));
    return out;
}

}  // namespace velmora::vision_pipeline
