/*
 * Measures how many workers of each pipeline stage were busy over a trace, and labels each stage
 * serialized, under-reserved, over-reserved or balanced. concurrency_report_from_trace turns stage
 * slices into per-worker windows. For each stage with a reserved worker count, it filters the
 * trimmed windows and sweeps them into a histogram of the time spent at each concurrency level. It
 * then pairs that result with the stats of the stage's input queue. Stages with no windows are
 * left out, and if no stage has any, there is no report.
 */
#include "velmora/metrics/occupancy.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace velmora::metrics {

namespace {

// Rounds to four decimals; for example, 0.123456 becomes 0.1235.
double round4(double x) { return std::nearbyint(x * 10000.0) / 10000.0; }

using U128 = unsigned __int128;

// Maps each stage to the channel of its input queue; capture and unknown stages have none, so
// their verdicts ignore queue stats.
std::optional<std::string_view> input_queue(std::string_view stage) {
    if (stage == "preprocess") return "decoded";
    if (stage == "inference") return "preprocessed";
    if (stage == "model_decode") return "raw_output";
    if (stage == "materialize_masks") return "decoded_output";
    return std::nullopt;
}

/// The execution windows of the trace's stage slices under their canonical stage names. The
/// windows one thread track holds of one stage are one worker's: overlapping ones (a wait that
/// encloses the copy after it) are joined so that the worker counts once. Slices without a known
/// track stay as they are.
std::vector<NamedInterval> worker_windows(const ParsedTrace& trace) {
    // Track ids are used only when there is exactly one per slice; otherwise every slice counts as
    // untracked.
    const bool tracked = trace.stage_slice_tracks.size() == trace.stage_slices.size();
    struct Keyed {
        std::string_view stage;
        std::uint64_t track;
        std::size_t order;
        std::uint64_t start, end;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(trace.stage_slices.size());
    for (std::size_t i = 0; i < trace.stage_slices.size(); ++i) {
        const StageSlice& s = trace.stage_slices[i];
        const auto canonical = canonical_stage_name(s.name);
        // Slices whose names have no canonical stage are dropped.
        if (!canonical) continue;
        // A recorded track id of 0 is handled the same as an untracked slice.
        const std::uint64_t track = tracked ? trace.stage_slice_tracks[i] : 0;
        // Untracked slices get an order of their own, so no two of them are joined.
        keyed.push_back({*canonical, track, track == 0 ? i : 0, s.start_ns, s.end_ns});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.stage != b.stage) return a.stage < b.stage;
        if (a.track != b.track) return a.track < b.track;
        if (a.order != b.order) return a.order < b.order;
        return a.start < b.start;
    });
    std::vector<NamedInterval> out;
    out.reserve(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        const Keyed& k = keyed[i];
        const bool same_worker = i > 0 && keyed[i - 1].stage == k.stage && keyed[i - 1].track == k.track &&
                                 keyed[i - 1].order == k.order && k.track != 0;
        // Joining needs a strict overlap: [10,50) followed by [20,40) stays one window [10,50),
        // while a window starting exactly at 50 opens a new one.
        if (same_worker && k.start < out.back().end_ns) {
            out.back().end_ns = std::max(out.back().end_ns, k.end);
            continue;
        }
        out.push_back({std::string(k.stage), k.start, k.end});
    }
    return out;
}

}  // namespace

std::optional<StageOccupancy> stage_occupancy(const std::vector<NamedInterval>& windows, std::uint32_t reserved) {
    if (windows.empty()) return std::nullopt;
    struct Event {
        std::uint64_t t;
        int delta;
    };
    std::vector<Event> events;
    events.reserve(windows.size() * 2);
    for (const NamedInterval& w : windows) {
        events.push_back({w.start_ns, +1});
        // A zero-length or reversed window is given one nanosecond, so it still counts as active.
        events.push_back({w.end_ns > w.start_ns ? w.end_ns : w.start_ns + 1, -1});
    }
    // At equal times, ends sort before starts, so back-to-back windows never count as concurrent.
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.t != b.t ? a.t < b.t : a.delta < b.delta; });

    std::int64_t open = events.front().delta;
    std::int64_t peak = std::max<std::int64_t>(open, 0);
    // buckets[k] sums the time during which exactly k windows were open, and 128-bit sums keep k
    // times bucket from overflowing. Example: windows [0,10) and [5,20) give buckets [0,15,5],
    // span 20 and mean 25/20 = 1.25. With reserved 2, that means a saturated share of 0.25 and an
    // idle share of 0.375.
    std::vector<U128> buckets(1, 0);
    for (std::size_t i = 1; i < events.size(); ++i) {
        const std::uint64_t gap = events[i].t - events[i - 1].t;
        const auto bucket = static_cast<std::size_t>(std::max<std::int64_t>(open, 0));
        if (buckets.size() <= bucket) buckets.resize(bucket + 1, 0);
        buckets[bucket] += gap;
        open += events[i].delta;
        peak = std::max(peak, open);
    }
    const std::uint64_t span = events.back().t - events.front().t;
    U128 integral = 0;
    U128 saturated = 0;
    for (std::size_t k = 0; k < buckets.size(); ++k) {
        integral += buckets[k] * k;
        // With reserved 0, every bucket counts as saturated.
        if (k >= reserved) saturated += buckets[k];
    }

    StageOccupancy o;
    o.reserved = reserved;
    o.peak_active = static_cast<std::uint32_t>(peak);
    double mean = 0.0;
    if (span > 0) {
        const auto d_span = static_cast<double>(span);
        mean = static_cast<double>(integral) / d_span;
        o.mean_active = round4(mean);
        o.starved_frac = round4(static_cast<double>(buckets[0]) / d_span);
        o.saturated_frac = round4(static_cast<double>(saturated) / d_span);
        o.histogram.reserve(buckets.size());
        for (const U128 b : buckets) o.histogram.push_back(round4(static_cast<double>(b) / d_span));
    } else {
        o.histogram.assign(buckets.size(), 0.0);
    }
    // A share of the reserved workers: more open windows than workers (a trace whose
    // configuration undercounts them) leaves none idle rather than a negative share.
    o.idle_worker_frac = reserved > 0 ? std::max(0.0, round4(1.0 - mean / reserved)) : 0.0;
    return o;
}

std::vector<StageConcurrencyReport> stage_concurrency_reports(
    const std::vector<NamedInterval>& windows, const std::vector<std::pair<std::string, std::uint32_t>>& stages,
    const std::vector<QueueStats>& queue_stats) {
    const std::vector<NamedInterval> trimmed = trim_stage_slices(windows);
    std::vector<StageConcurrencyReport> out;
    // Reports keep the order of stages and skip stages with no windows.
    for (const auto& [stage, reserved] : stages) {
        std::vector<NamedInterval> mine;
        for (const NamedInterval& w : trimmed) {
            if (w.name == stage) mine.push_back(w);
        }
        auto occupancy = stage_occupancy(mine, reserved);
        if (!occupancy) continue;
        StageConcurrencyReport row;
        row.stage = stage;
        row.reserved = reserved;
        if (const auto channel = input_queue(stage)) {
            const auto it = std::find_if(queue_stats.begin(), queue_stats.end(),
                                         [&](const QueueStats& q) { return q.channel == *channel; });
            if (it != queue_stats.end()) row.queue = *it;
        }
        // A NaN fails every ">= 0.5" test.
        if (stage == "inference") {
            row.verdict = OccupancyVerdict::Serialized;
        } else if (occupancy->saturated_frac >= 0.5 && row.queue && row.queue->backpressure_frac >= 0.5) {
            row.verdict = OccupancyVerdict::UnderReserved;
        } else if (occupancy->idle_worker_frac >= 0.5 && (!row.queue || row.queue->empty_frac >= 0.5)) {
            row.verdict = OccupancyVerdict::OverReserved;
        } else {
            row.verdict = OccupancyVerdict::Balanced;
        }
        row.occupancy = std::move(*occupancy);
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<std::vector<StageConcurrencyReport>> concurrency_report_from_trace(const ParsedTrace& trace) {
    const std::vector<NamedInterval> windows = worker_windows(trace);
    const std::vector<std::pair<std::string, std::uint32_t>> stages = {
        {"capture", trace.capture_depth},
        {"preprocess", trace.preprocess_depth},
        {"inference", trace.inflight_cap},
        {"model_decode", trace.postprocess_depth},
        {"materialize_masks", trace.mask_depth},
    };
    auto reports = stage_concurrency_reports(windows, stages, trace.queue_stats);
    if (reports.empty()) return std::nullopt;
    return reports;
}

}  // namespace velmora::metrics
