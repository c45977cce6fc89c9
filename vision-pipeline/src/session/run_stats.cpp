/*
 * Computes a run's summary statistics from its per-frame measurements. It covers latency for
 * end-to-end time and for each pipeline stage, frames per second over one-second windows, image
 * coverage, and the completion summary sent at the end of a run. The latency helpers sort
 * durations before calling latency_stats, which picks percentiles by rounded position through
 * quantile_index. build_run_completion uses its own truncating percentile rule instead. Given no
 * measurements, each function that takes them returns an empty or default result.
 */
#include "velmora/vision-pipeline/session/run_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace velmora::vision_pipeline {
namespace {

// Length of one FPS window in nanoseconds.
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// A numbered stage is a key of its own per number.
std::uint64_t stage_key(PipelineStage stage) noexcept {
    // The kind goes in bits 32 and up and the number in the low bits, so kind 2 with number 1
    // gives 0x2'0000'0001 and number 2 gives a different key.
    return (std::uint64_t{static_cast<std::uint8_t>(stage.kind)} << 32) | stage.number;
}

}  // namespace

// Nearest-rank index into a sorted list of count values: round((count − 1) × q), clamped to [0,
// count − 1]. For count 21 and q 0.95, 20 × 0.95 = 19 gives index 19; for count 10 and q 0.5, 9 ×
// 0.5 = 4.5 rounds to 5.
std::size_t quantile_index(std::size_t count, double q) noexcept {
    if (count == 0) return 0;
    const std::size_t last = count - 1;
    // std::round rounds halves away from zero.
    const double at = std::round(static_cast<double>(last) * q);
    // The negated comparison is also true for NaN, so a NaN or negative q both give index 0.
    if (!(at >= 0.0)) return 0;
    if (at >= static_cast<double>(last)) return last;
    return static_cast<std::size_t>(at);
}

// sorted must be ascending, because min, max and the percentiles are read by position. std_dev is
// the sample deviation (dividing by n − 1) and is not set for n of 0 or 1. The sum is taken in
// uint64 before the mean is formed in double.
StageLatencyStats latency_stats(PipelineStage stage, std::span<const std::uint64_t> sorted) {
    StageLatencyStats s;
    s.stage = stage;
    const std::size_t n = sorted.size();
    s.count = n;
    if (n == 0) return s;
    std::uint64_t sum = 0;
    for (const std::uint64_t v : sorted) sum += v;
    s.mean = static_cast<double>(sum) / static_cast<double>(n);
    // With one value, n − 1 would be zero in the deviation, so every figure is that value and the
    // function returns early.
    if (n == 1) {
        s.median = static_cast<double>(sorted[0]);
        s.min = s.max = s.p95 = s.p99 = sorted[0];
        return s;
    }
    s.min = sorted.front();
    s.max = sorted.back();
    s.median = static_cast<double>(sorted[quantile_index(n, 0.5)]);
    s.p95 = sorted[quantile_index(n, 0.95)];
    s.p99 = sorted[quantile_index(n, 0.99)];
    double squares = 0.0;
    for (const std::uint64_t v : sorted) {
        const double d = static_cast<double>(v) - s.mean;
        squares += d * d;
    }
    s.std_dev = std::sqrt(squares / static_cast<double>(n - 1));
    return s;
}

// The per-frame end-to-end totals in microseconds, sorted for latency_stats.
StageLatencyStats frame_latency_stats(std::span<const FrameMeasurement> measurements) {
    std::vector<std::uint64_t> totals;
    totals.reserve(measurements.size());
    for (const auto& m : measurements) totals.push_back(m.total_us);
    std::sort(totals.begin(), totals.end());
    return latency_stats(PipelineStage(StageKind::EndToEnd), totals);
}

std::vector<StageLatencyStats> per_stage_latency_stats(std::span<const FrameMeasurement> measurements) {
    std::vector<StageLatencyStats> out;
    if (measurements.empty()) return out;
    // The first frame fixes which stages are reported and in what order.
    std::vector<PipelineStage> order;
    // slot maps a stage key to its index in order. try_emplace keeps the first occurrence only, so
    // a stage repeated within the first frame is reported once.
    std::unordered_map<std::uint64_t, std::size_t> slot;
    for (const auto& t : measurements.front().stages) {
        if (slot.try_emplace(stage_key(t.stage), order.size()).second) order.push_back(t.stage);
    }
    std::vector<std::vector<std::uint64_t>> durations(order.size());
    for (auto& d : durations) d.reserve(measurements.size());
    for (const auto& m : measurements) {
        for (const auto& t : m.stages) {
            const auto it = slot.find(stage_key(t.stage));
            // Stages missing from the first frame are dropped. A later frame that lacks a stage
            // only adds fewer samples, so count can differ between stages.
            if (it != slot.end()) durations[it->second].push_back(t.duration_us);
        }
    }
    out.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::sort(durations[i].begin(), durations[i].end());
        out.push_back(latency_stats(order[i], durations[i]));
    }
    return out;
}

// The span runs from the first frame's arrival to the last frame's arrival plus its total time (µs
// × 1000 gives ns), and it is cut into one-second windows. Each frame counts in the window of its
// arrival, and the figures are taken over the per-window counts. front and back fix the span, so
// measurements are expected in arrival order.
FpsStats fps_stats(std::span<const FrameMeasurement> measurements) {
    const std::size_t n = measurements.size();
    if (n < 2) return {};
    const std::uint64_t start = measurements.front().arrival_ns;
    const auto& last = measurements.back();
    const std::uint64_t end = last.arrival_ns + 1000 * last.total_us;
    if (end <= start) return {};
    const std::uint64_t span = end - start;
    // Ceiling division: a 2.3 s span gives 3 windows, and exactly 2 s gives 2.
    std::uint64_t windows = span / kNsPerSecond + (span % kNsPerSecond != 0 ? 1 : 0);
    // Overall rate: 50 frames over 2.5 s is 20 FPS. With a single window, every field is this
    // value.
    const double overall = static_cast<double>(n) / (static_cast<double>(span) / 1e9);
    const FpsStats all_overall{overall, overall, overall, overall, overall};
    if (windows == 1) return all_overall;

    std::vector<std::uint64_t> counts(windows, 0);
    for (const auto& m : measurements) {
        // An arrival before start is put in window 0, and the index guard below drops any arrival
        // past the last window.
        const std::uint64_t offset = m.arrival_ns > start ? m.arrival_ns - start : 0;
        const std::uint64_t index = offset / kNsPerSecond;
        if (index < windows) ++counts[index];
    }
    // A last window shorter than half a second would understate the rate.
    if (span - (windows - 1) * kNsPerSecond <= 499'999'999) {
        // A 2.3 s span has 3 windows, the last lasting 0.3 s, so it is dropped and 2 remain. With
        // a 1.2 s span dropping would leave a single window, so the overall rate is returned
        // instead.
        if (windows == 2) return all_overall;
        --windows;
        counts.resize(windows);
    }
    // Each window lasts one second, so its frame count is its rate.
    std::vector<double> rates(counts.begin(), counts.end());
    std::sort(rates.begin(), rates.end());
    double sum = 0.0;
    for (const double r : rates) sum += r;
    FpsStats s;
    s.mean = sum / static_cast<double>(rates.size());
    s.min = rates.front();
    s.max = rates.back();
    s.p95 = rates[quantile_index(rates.size(), 0.95)];
    s.p99 = rates[quantile_index(rates.size(), 0.99)];
    return s;
}

// Tiled frames are left out, and frames whose coverage_pct is under 0.98 are counted as below. The
// mean and min are over the untiled frames only.
CoverageSummary coverage_summary(std::span<const FrameMeasurement> measurements) {
    if (measurements.empty()) return {};
    std::size_t considered = 0;
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    std::uint64_t below = 0;
    for (const auto& m : measurements) {
        if (m.is_tiled) continue;
        ++considered;
        sum += m.coverage_pct;
        if (m.coverage_pct < min) min = m.coverage_pct;  // a NaN never compares below
        if (m.coverage_pct < 0.98) ++below;
    }
    // When every frame is tiled, the summary reports mean and min of 1.0 and none below.
    if (considered == 0) return {1.0, 1.0, 0};
    return {sum / static_cast<double>(considered), min, below};
}

// Figures are milliseconds taken from microsecond totals. total_time_ms is the gap between the
// first and last arrival in ns / 1e6, so it leaves out the last frame's own processing, except
// with a single frame, where that frame's total time is used.
std::optional<RunCompletion> build_run_completion(std::span<const FrameMeasurement> measurements, const FpsStats& fps,
                                                  std::uint64_t skipped_frames, std::uint64_t total_frames,
                                                  std::filesystem::path trace_path) {
    const std::size_t n = measurements.size();
    if (n == 0) return std::nullopt;
    std::vector<std::uint64_t> totals;
    totals.reserve(n);
    std::uint64_t sum = 0;
    std::uint64_t first_arrival = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last_arrival = 0;
    for (const auto& m : measurements) {
        totals.push_back(m.total_us);
        sum += m.total_us;
        first_arrival = std::min(first_arrival, m.arrival_ns);
        last_arrival = std::max(last_arrival, m.arrival_ns);
    }
    std::sort(totals.begin(), totals.end());
    // Here the percentile index is n × q truncated, unlike the rounded rule of `latency_stats`.
    const auto at = [&](double q) {
        // With n 10 and q 0.95, floor(9.5) = 9 gives the largest value; with n 100 it gives index
        // 95. std::min keeps q of 1 or more at the last element.
        const auto i = static_cast<std::size_t>(std::floor(static_cast<double>(n) * q));
        return static_cast<double>(totals[std::min(n - 1, i)]) / 1000.0;
    };
    RunCompletion c;
    c.iterations = n;
    c.mean_ms = (static_cast<double>(sum) / static_cast<double>(n)) / 1000.0;
    c.min_ms = static_cast<double>(totals.front()) / 1000.0;
    c.max_ms = static_cast<double>(totals.back()) / 1000.0;
    c.p95_ms = at(0.95);
    c.p99_ms = at(0.99);
    c.total_time_ms = n == 1 ? static_cast<double>(measurements.front().total_us) / 1000.0
                             : static_cast<double>(last_arrival - first_arrival) / 1e6;
    // fps is computed by the caller and copied in unchanged.
    c.fps = fps;
    c.skipped_frames = skipped_frames;
    c.total_frames = total_frames;
    c.trace_path = std::move(trace_path);
    return c;
}

}  // namespace velmora::vision_pipeline
