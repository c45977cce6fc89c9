/*
 * Turns per-frame stage timings and trace execution windows into per-stage throughput, bottleneck
 * and utilization figures. Slice names map through a fixed table to canonical and coarse stage
 * names. coarse_stage_totals merges slices into one window per frame and stage, trim_stage_slices
 * drops each stage's earliest and latest windows, and overlap_stats_by_stage sweeps the rest to
 * measure concurrency. summarize_stage_timing combines these with latency rows and the hints from
 * stage_parallelism_hints, choosing compute time first, then measured overlap, then configured
 * workers. Tile timings and frame time stamps are summarized separately.
 */
#include "velmora/metrics/timing.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <unordered_map>

#include "velmora/common/log.hpp"

namespace velmora::metrics {

namespace {

// One row per known slice name; an empty canonical or coarse name means none, so mask_decode has
// no coarse stage and resize no canonical one.
struct StageNames {
    std::string_view slice;
    std::string_view canonical;  // empty: none
    std::string_view coarse;     // empty: none
};

constexpr std::array<StageNames, 16> kStageTable = {{
    {"capture", "capture", "capture"},
    {"decode", "capture", "capture"},
    {"image_decode", "capture", "capture"},
    {"preprocess", "preprocess", "preprocess"},
    {"resize", "", "preprocess"},
    {"color_convert", "", "preprocess"},
    {"inference", "inference", "inference"},
    {"infer_submit", "inference", "inference"},
    {"infer_wait", "inference", "inference"},
    {"copy_from_device", "inference", "inference"},
    {"model_decode", "model_decode", "postprocess"},
    {"nms", "model_decode", "postprocess"},
    {"postprocess", "", "postprocess"},
    {"mask_encode", "", "postprocess"},
    {"mask_decode", "materialize_masks", ""},
    {"materialize_masks", "materialize_masks", "postprocess"},
}};

// Linear scan with the first match winning; an unknown name gives nullptr, which both name lookups
// turn into nullopt.
const StageNames* stage_row(std::string_view name) noexcept {
    for (const StageNames& row : kStageTable) {
        if (row.slice == name) return &row;
    }
    return nullptr;
}

// The IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v) noexcept {
    auto bits = std::bit_cast<std::int64_t>(v);
    // bits >> 63 is all ones for a negative pattern, and shifting its unsigned form right once
    // sets every bit but the sign, so negatives get their magnitude bits flipped and reverse order
    // while non-negatives are unchanged.
    bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    return bits;
}

// A time stamp with +1 where an interval opens and -1 where it closes.
struct Event {
    std::uint64_t t;
    int delta;
};

// Two events per interval, by time, closes before opens at equal times.
std::vector<Event> interval_events(const std::vector<const NamedInterval*>& group) {
    std::vector<Event> events;
    events.reserve(group.size() * 2);
    for (const NamedInterval* iv : group) {
        // An interval whose end is not after its start counts as lasting one nanosecond, so it
        // still opens, closes and counts toward peak.
        const std::uint64_t end = iv->end_ns > iv->start_ns ? iv->end_ns : iv->start_ns + 1;
        events.push_back({iv->start_ns, +1});
        events.push_back({end, -1});
    }
    // Sorting -1 before +1 means an interval ending exactly where another starts never raises the
    // open count for it.
    std::sort(events.begin(), events.end(),
              [](const Event& a, const Event& b) { return a.t != b.t ? a.t < b.t : a.delta < b.delta; });
    return events;
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

std::optional<std::string_view> canonical_stage_name(std::string_view slice_name) noexcept {
    const StageNames* row = stage_row(slice_name);
    if (row == nullptr || row->canonical.empty()) return std::nullopt;
    return row->canonical;
}

std::optional<std::string_view> coarse_stage_name(std::string_view slice_name) noexcept {
    const StageNames* row = stage_row(slice_name);
    if (row == nullptr || row->coarse.empty()) return std::nullopt;
    return row->coarse;
}

// AssumedLinear and any value outside the named cases both yield assumed_linear.
std::string_view parallelism_basis_name(ParallelismBasis basis) noexcept {
    switch (basis) {
        case ParallelismBasis::CoreCompute:
            return "core_compute";
        case ParallelismBasis::MeasuredOverlap:
            return "measured_overlap";
        case ParallelismBasis::AssumedLinear:
            break;
    }
    return "assumed_linear";
}

// Keys are (frame id, coarse stage), so the map also orders the output by frame, then stage.
// Slices lacking a frame id or coarse name are dropped; the rest widen one window to the earliest
// start and latest end, e.g. nms at 5–8 ms and postprocess at 7–12 ms in one frame become one
// postprocess window, 5–12 ms.
std::vector<CoarseStageWindow> coarse_stage_totals(const ParsedTrace& trace) {
    std::map<std::pair<std::uint64_t, std::string_view>, std::pair<std::uint64_t, std::uint64_t>> windows;
    for (const StageSlice& s : trace.stage_slices) {
        if (!s.frame_id) continue;
        const auto coarse = coarse_stage_name(s.name);
        if (!coarse) continue;
        const auto [it, inserted] = windows.try_emplace({*s.frame_id, *coarse}, s.start_ns, s.end_ns);
        if (!inserted) {
            it->second.first = std::min(it->second.first, s.start_ns);
            it->second.second = std::max(it->second.second, s.end_ns);
        }
    }
    std::vector<CoarseStageWindow> out;
    out.reserve(windows.size());
    for (const auto& [k, v] : windows) out.push_back({k.first, std::string(k.second), v.first, v.second});
    return out;
}

std::vector<NamedInterval> as_intervals(const std::vector<CoarseStageWindow>& windows) {
    std::vector<NamedInterval> out;
    out.reserve(windows.size());
    for (const auto& w : windows) out.push_back({w.stage, w.start_ns, w.end_ns});
    return out;
}

// Output is grouped by name in map order, each group sorted by start then end; with 20 or more
// intervals under a name the five earliest and five latest are left out, so 20 keep 10 and 19 keep
// all.
std::vector<NamedInterval> trim_stage_slices(const std::vector<NamedInterval>& intervals) {
    std::map<std::string_view, std::vector<const NamedInterval*>> groups;
    for (const NamedInterval& iv : intervals) groups[iv.name].push_back(&iv);
    std::vector<NamedInterval> out;
    out.reserve(intervals.size());
    for (auto& [name, group] : groups) {
        std::stable_sort(group.begin(), group.end(), [](const NamedInterval* a, const NamedInterval* b) {
            return a->start_ns != b->start_ns ? a->start_ns < b->start_ns : a->end_ns < b->end_ns;
        });
        std::size_t first = 0;
        std::size_t last = group.size();
        if (group.size() >= 20) {
            first = 5;
            last -= 5;
        }
        for (std::size_t i = first; i < last; ++i) out.push_back(*group[i]);
    }
    return out;
}

std::map<std::string, OverlapStats> overlap_stats_by_stage(const std::vector<NamedInterval>& intervals) {
    std::map<std::string_view, std::vector<const NamedInterval*>> groups;
    for (const NamedInterval& iv : intervals) groups[iv.name].push_back(&iv);
    std::map<std::string, OverlapStats> out;
    for (const auto& [name, group] : groups) {
        const std::vector<Event> events = interval_events(group);
        // The sweep adds each gap with an interval open to busy, and gap times the open count to
        // integral, so mean_busy is the average concurrency while busy. Example: [0,10) and [5,15)
        // give busy 15, integral 20, mean_busy 1.33, peak 2, busy_frac 15/15 = 1.
        unsigned __int128 busy = 0;
        unsigned __int128 integral = 0;
        std::int64_t open = 0;
        std::int64_t peak = 0;
        for (std::size_t i = 0; i < events.size(); ++i) {
            // The time before the first event is never counted, and a gap only counts while
            // something is still open.
            if (i > 0 && open > 0) {
                const std::uint64_t gap = events[i].t - events[i - 1].t;
                busy += gap;
                integral += static_cast<unsigned __int128>(gap) * static_cast<std::uint64_t>(open);
            }
            open += events[i].delta;
            peak = std::max(peak, open);
        }
        OverlapStats s;
        s.peak = static_cast<std::uint64_t>(peak);
        s.count = group.size();
        s.mean_busy = busy == 0 ? static_cast<double>(peak) : static_cast<double>(integral) / static_cast<double>(busy);
        // Each group holds at least one interval, so events is never empty; span runs from the
        // first open to the last close.
        const std::uint64_t span = events.back().t - events.front().t;
        s.busy_frac = span == 0 ? 0.0 : static_cast<double>(busy) / static_cast<double>(span);
        out.emplace(std::string(name), s);
    }
    return out;
}

// The basis string maps to a kind, with unrecognized strings becoming Other; only the two isolated
// bases have compute phases averaged.
StageParallelismHints stage_parallelism_hints(const ParsedTrace& trace) {
    StageParallelismHints h;
    const std::string& basis = trace.timing_basis;
    if (basis == "device-isolated") h.timing_basis_kind = TimingBasisKind::DeviceIsolated;
    else if (basis == "host-isolated") h.timing_basis_kind = TimingBasisKind::HostIsolated;
    else if (basis == "opaque") h.timing_basis_kind = TimingBasisKind::Opaque;
    else h.timing_basis_kind = TimingBasisKind::Other;
    if (h.timing_basis_kind == TimingBasisKind::DeviceIsolated || h.timing_basis_kind == TimingBasisKind::HostIsolated) {
        unsigned __int128 sum = 0;
        std::uint64_t count = 0;
        for (const InferencePhaseSlice& p : trace.inference_phases) {
            // Phases named compute or ending in .compute count; the mean is converted from
            // nanoseconds to milliseconds, and with none found compute_ms keeps its default.
            if (p.name == "compute" || p.name.ends_with(".compute")) {
                sum += p.duration_ns;
                ++count;
            }
        }
        if (count > 0) h.compute_ms = static_cast<double>(sum) / static_cast<double>(count) / 1'000'000.0;
    }
    // Only inference gets an in-flight cap; worker counts come from the trace's configured depths
    // and pipeline slots.
    h.caps = {{"inference", trace.inflight_cap}};
    h.workers = {{"preprocess", trace.preprocess_depth},
                 {"inference", trace.pipeline_slots},
                 {"postprocess", trace.postprocess_depth}};
    return h;
}

namespace {

// The first entry with a matching name wins.
std::optional<std::uint64_t> lookup(const std::vector<std::pair<std::string, std::uint64_t>>& list,
                                    std::string_view stage) {
    for (const auto& [name, value] : list) {
        if (name == stage) return value;
    }
    return std::nullopt;
}

}  // namespace

// Measured overlap wins when the stage has windows: mean_busy raised to at least 1 and lowered to
// a nonzero cap, e.g. 3.4 with cap 2 gives 2. Otherwise a nonzero configured worker count is used,
// else 1; both fallbacks report AssumedLinear.
std::pair<ParallelismBasis, double> stage_effective_parallelism(std::string_view stage,
                                                                const StageParallelismHints* hints,
                                                                const std::map<std::string, OverlapStats>& overlap) {
    const auto it = overlap.find(std::string(stage));
    if (it != overlap.end() && it->second.count > 0) {
        double value = std::max(it->second.mean_busy, 1.0);
        if (hints != nullptr) {
            const auto cap = lookup(hints->caps, stage);
            if (cap && *cap != 0) value = std::min(value, static_cast<double>(*cap));
        }
        return {ParallelismBasis::MeasuredOverlap, value};
    }
    if (hints != nullptr) {
        const auto workers = lookup(hints->workers, stage);
        if (workers && *workers != 0) return {ParallelismBasis::AssumedLinear, static_cast<double>(*workers)};
    }
    return {ParallelismBasis::AssumedLinear, 1.0};
}

StageTimingSummary summarize_stage_timing(const std::vector<StageTimingRecord>& rows,
                                          const std::vector<NamedInterval>* windows,
                                          const StageParallelismHints* hints) {
    // Stage order: first appearance over all rows.
    std::vector<std::string> stage_order;
    std::unordered_map<std::string, std::size_t> stage_index;
    for (const StageTimingRecord& r : rows) {
        for (const auto& [stage, value] : r.stages) {
            // emplace succeeds only on a stage's first sighting, giving it the next column index.
            if (stage_index.emplace(stage, stage_order.size()).second) stage_order.push_back(stage);
        }
    }

    // Rows merge into frames by name; the first present value of each figure wins.
    struct Frame {
        std::optional<double> e2e_ms;
        std::optional<std::uint64_t> emit_ts_ns;
        std::vector<std::optional<double>> values;
    };
    std::vector<Frame> frames;
    std::unordered_map<std::string_view, std::size_t> frame_index;
    for (const StageTimingRecord& r : rows) {
        // A new frame gets one empty slot per stage, filled only where some row of that name
        // supplies the stage.
        const auto [it, inserted] = frame_index.emplace(r.name, frames.size());
        if (inserted) frames.push_back(Frame{std::nullopt, std::nullopt, std::vector<std::optional<double>>(stage_order.size())});
        Frame& f = frames[it->second];
        if (!f.e2e_ms) f.e2e_ms = r.e2e_ms;
        if (!f.emit_ts_ns) f.emit_ts_ns = r.emit_ts_ns;
        for (const auto& [stage, value] : r.stages) {
            auto& slot = f.values[stage_index.at(stage)];
            if (!slot) slot = value;
        }
    }
    // With more than 14 frames, the first five in order of first appearance are left out of every
    // statistic; 14 or fewer are all kept.
    const std::size_t skip = frames.size() > 14 ? 5 : 0;

    StageTimingSummary out;
    out.frame_count = frames.size() - skip;

    std::map<std::string, OverlapStats> overlap;
    // Overlap is measured only when windows are given; otherwise stages fall back to configured or
    // unit parallelism.
    if (windows != nullptr) overlap = overlap_stats_by_stage(trim_stage_slices(*windows));

    for (std::size_t s = 0; s < stage_order.size(); ++s) {
        std::vector<double> values;
        for (std::size_t i = skip; i < frames.size(); ++i) {
            if (frames[i].values[s]) values.push_back(*frames[i].values[s]);
        }
        const auto stats = summary_stats(values);
        // A stage with no value in any kept frame produces no row.
        if (!stats) continue;
        const std::string& stage = stage_order[s];
        StageThroughputRow row;
        row.name = stage;
        // With a positive isolated compute time, inference throughput is 1000 / compute_ms, e.g. 8
        // ms gives 125 FPS, regardless of the measured mean or parallelism.
        if (stage == "inference" && hints != nullptr && hints->compute_ms && *hints->compute_ms > 0) {
            row.parallelism = 1;
            row.mean_ms = *hints->compute_ms;
            row.throughput_fps = 1000.0 / *hints->compute_ms;
            row.effective_parallelism = 1.0;
            row.basis = ParallelismBasis::CoreCompute;
            row.compute_bound = true;
        } else {
            const auto [basis, effective] = stage_effective_parallelism(stage, hints, overlap);
            row.basis = basis;
            row.effective_parallelism = effective;
            std::optional<std::uint64_t> workers;
            if (hints != nullptr) workers = lookup(hints->workers, stage);
            row.parallelism = workers && *workers != 0 ? *workers : 1;
            row.mean_ms = stats->mean;
            // Throughput scales with effective parallelism: 2 concurrent at a 40 ms mean gives 2 *
            // 1000 / 40 = 50 FPS.
            row.throughput_fps = effective * 1000.0 / stats->mean;
            row.compute_bound = false;
        }
        out.stages.push_back(std::move(row));
        out.stage_latency.emplace_back(stage, *stats);
    }

    // Picks the lowest throughput by total order key, so ties keep the earlier stage and a
    // positive NaN never beats a number; nullptr only when there are no rows.
    auto slowest = [&](bool skip_capture) -> StageThroughputRow* {
        StageThroughputRow* best = nullptr;
        for (StageThroughputRow& r : out.stages) {
            if (skip_capture && r.name == "capture") continue;
            if (best == nullptr || total_order_key(r.throughput_fps) < total_order_key(best->throughput_fps)) best = &r;
        }
        return best;
    };
    if (StageThroughputRow* b = slowest(false)) {
        b->is_bottleneck = true;
        out.bottleneck_stage = b->name;
        out.bottleneck_fps = b->throughput_fps;
    }
    // Same search with capture left out, naming the slowest stage other than capture.
    if (const StageThroughputRow* c = slowest(true)) {
        out.compute_bottleneck_stage = c->name;
        out.compute_bottleneck_fps = c->throughput_fps;
    }
    out.capture_bound = out.bottleneck_stage == "capture";

    std::vector<double> e2e;
    std::vector<std::uint64_t> emits;
    for (std::size_t i = skip; i < frames.size(); ++i) {
        if (frames[i].e2e_ms) e2e.push_back(*frames[i].e2e_ms);
        if (frames[i].emit_ts_ns) emits.push_back(*frames[i].emit_ts_ns);
    }
    out.latency_summary = summary_stats(e2e);

    // Uses the first and last kept emit times in frame order: 11 emits over one second give (11 -
    // 1) / 1 = 10 FPS. Fewer than two emits, or a last not after the first, leaves realized_fps
    // unset.
    if (emits.size() >= 2 && emits.back() > emits.front()) {
        const double realized = static_cast<double>(emits.size() - 1) * 1'000'000'000.0 /
                                static_cast<double>(emits.back() - emits.front());
        out.realized_fps = realized;
        for (StageThroughputRow& r : out.stages) {
            // Zero, negative or NaN throughput is skipped, which also avoids dividing by zero.
            if (!(r.throughput_fps > 0)) continue;
            const double ratio = realized / r.throughput_fps;
            // Utilization is capped at 1, while a ratio above 1.1, realized rate more than 10%
            // past capacity, also adds a warning.
            r.utilization = std::clamp(ratio, 0.0, 1.0);
            if (ratio > 1.1) {
                out.warnings.push_back("realized " + fixed1(realized) + " FPS exceeds " + r.name + " capacity " +
                                       fixed1(r.throughput_fps) + " FPS (basis=" +
                                       std::string(parallelism_basis_name(r.basis)) + ") — timing channels disagree");
            }
        }
    }
    // This warning is raised only when windows were supplied, once for each stage that still fell
    // back to assumed_linear.
    if (windows != nullptr) {
        for (const StageThroughputRow& r : out.stages) {
            if (r.basis == ParallelismBasis::AssumedLinear) {
                out.warnings.push_back("stage " + r.name +
                                       ": assumed_linear (no execution windows — parallelism is a configured guess, "
                                       "not measured)");
            }
        }
    }
    return out;
}

// Only records with at least one tile count, and none gives nullopt. Per-tile figures divide each
// record's stage time by its own tile count before the statistics, and overlap comes from the
// first kept record.
std::optional<FrameTimingSummary> summarize_frame_timings(const std::vector<TileTimingRecord>& frames) {
    std::vector<const TileTimingRecord*> kept;
    for (const TileTimingRecord& f : frames) {
        if (f.sahi_tiles > 0) kept.push_back(&f);
    }
    if (kept.empty()) return std::nullopt;
    auto stats_of = [&](auto&& value) {
        std::vector<double> v;
        v.reserve(kept.size());
        for (const TileTimingRecord* f : kept) v.push_back(value(*f));
        // kept is non-empty here, so summary_stats always returns a value.
        return *summary_stats(v);
    };
    FrameTimingSummary s;
    s.tiles_per_image = stats_of([](const TileTimingRecord& f) { return static_cast<double>(f.sahi_tiles); });
    s.e2e_ms = stats_of([](const TileTimingRecord& f) { return f.sahi_e2e_ms; });
    s.merge_ms = stats_of([](const TileTimingRecord& f) { return f.sahi_merge_ms; });
    s.avg_tile_preprocess_ms = stats_of([](const TileTimingRecord& f) { return f.preprocess_ms / f.sahi_tiles; });
    s.avg_tile_inference_ms = stats_of([](const TileTimingRecord& f) { return f.inference_ms / f.sahi_tiles; });
    s.avg_tile_postprocess_ms = stats_of([](const TileTimingRecord& f) { return f.postprocess_ms / f.sahi_tiles; });
    s.image_count = kept.size();
    s.overlap = kept.front()->sahi_overlap;
    return s;
}

// Counts frames per whole second from the first frame's time, taking front and back as the
// earliest and latest. Spans under two seconds, or more than kMaxFpsBuckets seconds, give nullopt.
std::optional<std::vector<double>> fps_series(std::span<const FrameE2eSample> frames) {
    constexpr std::uint64_t kSecond = 1'000'000'000ULL;
    if (frames.empty()) return std::nullopt;
    const std::uint64_t first = frames.front().timestamp_ns;
    const std::uint64_t last = frames.back().timestamp_ns;
    const std::uint64_t span = last >= first ? last - first : 0;
    if (span < 2 * kSecond) return std::nullopt;
    const std::uint64_t seconds = span / kSecond;
    if (seconds > kMaxFpsBuckets) {
        // Frame times far apart (a stray time stamp) would ask for a huge bucket array.
        VELMORA_WARN("velmora_metrics::timing",
                     "Frame times span {} s, more than {} one-second buckets; frame rates left out", seconds,
                     kMaxFpsBuckets)
            .field("span_ns", span);
        return std::nullopt;
    }
    // seconds + 1 buckets give the final frame a slot; a 2.5 s span gives buckets 0, 1 and 2.
    std::vector<double> counts(seconds + 1, 0.0);
    for (const FrameE2eSample& f : frames) {
        // Times before the first frame or past the last bucket are skipped, never indexed.
        if (f.timestamp_ns < first) continue;
        const std::uint64_t b = (f.timestamp_ns - first) / kSecond;
        if (b <= seconds) counts[b] += 1.0;
    }
    // With a 2.5 s span, bucket 2 covers only half a second and is dropped, leaving two counts.
    counts.pop_back();  // the partial last second
    return counts;
}

}  // namespace velmora::metrics
