/*
 * Turns a finished pipeline's per-frame stage records and run settings into the timing inputs for
 * evaluation and the concurrency report. Each record becomes a start–end window in nanoseconds.
 * Only the first record of a stage kind in a frame is used. execution_windows_from_run and
 * runtime_topology_from_run give the windows and parallelism hints for stage timing. There the two
 * postprocess kinds are merged into one "postprocess" window. stage_queue_timings_from_run keeps
 * all five stages apart, pairing them with worker counts and queue statistics.
 */
#include "studio/run_timing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "velmora/metrics/occupancy.hpp"

namespace velmora::studio {

namespace {

namespace vp = velmora::vision_pipeline;
using vp::StageKind;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Converts the microsecond duration to nanoseconds and adds it to the start, clamping each step at
// the 64-bit maximum instead of wrapping. Example: start 5000 ns, 3 µs gives end 8000 ns.
std::uint64_t saturating_end(const vp::StageTiming& record) {
    const std::uint64_t ns = record.duration_us > kMax / 1000 ? kMax : record.duration_us * 1000;
    return record.timestamp_ns > kMax - ns ? kMax : record.timestamp_ns + ns;
}

// Later records of the same kind in the frame are ignored.
const vp::StageTiming* first_of(const vp::FrameMeasurement& frame, StageKind kind) {
    const auto it = std::ranges::find_if(frame.stages, [kind](const auto& s) { return s.stage.kind == kind; });
    return it == frame.stages.end() ? nullptr : &*it;
}

metrics::NamedInterval window_of(std::string name, const vp::StageTiming& record) {
    return {std::move(name), record.timestamp_ns, saturating_end(record)};
}

// Example: 5000000000 becomes 4294967295.
std::uint32_t clamp32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<metrics::QueueStats> queue_rows(std::span<const vp::QueueStats> stats) {
    std::vector<metrics::QueueStats> rows;
    rows.reserve(stats.size());
    for (const auto& q : stats) {
        rows.push_back({q.channel, q.capacity, q.mean_depth, q.peak_depth, q.backpressure_frac, q.empty_frac});
    }
    return rows;
}

}  // namespace

metrics::StageParallelismHints runtime_topology_from_run(const vp::PipelineOutcome& run) {
    metrics::StageParallelismHints hints;
    const std::string& basis = run.timing_basis;
    using Kind = metrics::TimingBasisKind;
    // Any other basis string maps to Other.
    hints.timing_basis_kind = basis == "device-isolated" ? Kind::DeviceIsolated
                              : basis == "host-isolated" ? Kind::HostIsolated
                              : basis == "opaque"        ? Kind::Opaque
                                                         : Kind::Other;
    // compute_ms is set only for the isolated bases, where the average inference compute time is
    // taken to be measured alone.
    if (hints.timing_basis_kind == Kind::DeviceIsolated || hints.timing_basis_kind == Kind::HostIsolated) {
        hints.compute_ms = run.inference_compute_avg_ms;
    }
    // Inference gets both a cap of inflight_cap and pipeline_slots workers; only three stages get
    // worker counts.
    hints.caps = {{"inference", run.inflight_cap}};
    hints.workers = {{"preprocess", run.preprocess_depth},
                     {"inference", run.pipeline_slots},
                     {"postprocess", run.postprocess_depth}};
    return hints;
}

std::vector<metrics::NamedInterval> execution_windows_from_run(std::span<const vp::FrameMeasurement> frames) {
    static constexpr std::array<std::pair<StageKind, const char*>, 3> kSingle{
        {{StageKind::Capture, "capture"}, {StageKind::Preprocess, "preprocess"}, {StageKind::Inference, "inference"}}};
    std::vector<metrics::NamedInterval> windows;
    for (const auto& frame : frames) {
        for (const auto& [kind, name] : kSingle) {
            if (const auto* record = first_of(frame, kind)) windows.push_back(window_of(name, *record));
        }
        const auto* decode = first_of(frame, StageKind::Nms);
        const auto* masks = first_of(frame, StageKind::MaskDecode);
        // Frames with neither postprocess record add no postprocess window.
        if (decode == nullptr && masks == nullptr) continue;
        if (decode == nullptr || masks == nullptr) {
            windows.push_back(window_of("postprocess", decode != nullptr ? *decode : *masks));
            continue;
        }
        // Both records present: one window spanning both. Example: decode 100–300 ns and masks
        // 250–500 ns give postprocess 100–500 ns.
        windows.push_back({"postprocess", std::min(decode->timestamp_ns, masks->timestamp_ns),
                           std::max(saturating_end(*decode), saturating_end(*masks))});
    }
    return windows;
}

std::optional<metrics::ConcurrencyReport> stage_queue_timings_from_run(const vp::PipelineOutcome& run) {
    static constexpr std::array<std::pair<StageKind, const char*>, 5> kStages{{{StageKind::Capture, "capture"},
                                                                             {StageKind::Preprocess, "preprocess"},
                                                                             {StageKind::Inference, "inference"},
                                                                             {StageKind::Nms, "model_decode"},
                                                                             {StageKind::MaskDecode, "materialize_masks"}}};
    std::vector<metrics::NamedInterval> windows;
    for (const auto& frame : run.measurements) {
        for (const auto& [kind, name] : kStages) {
            if (const auto* record = first_of(frame, kind)) windows.push_back(window_of(name, *record));
        }
    }
    const std::vector<std::pair<std::string, std::uint32_t>> workers{
        {"capture", clamp32(run.capture_depth)},           {"preprocess", clamp32(run.preprocess_depth)},
        {"inference", clamp32(run.inflight_cap)},          {"model_decode", clamp32(run.postprocess_depth)},
        {"materialize_masks", clamp32(run.mask_depth)}};
    auto stages = metrics::stage_concurrency_reports(windows, workers, queue_rows(run.queue_stats));
    // No stage reports means no report at all, so callers see nullopt rather than an empty one.
    if (stages.empty()) return std::nullopt;
    return metrics::ConcurrencyReport{std::move(stages)};
}

}  // namespace velmora::studio
