#pragma once

// Stage timing measured from a trace: the stage-name tables, per-frame coarse stage windows, the
// warm-up and tail trimming, overlap statistics of execution windows, the parallelism hints of
// the recorded pipeline configuration, the stage throughput summary and the tiled-frame summary.
// Every function is pure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/stats.hpp"

namespace velmora::metrics {

/// The stage a slice name belongs to in the concurrency report ("capture", "preprocess",
/// "inference", "model_decode", "materialize_masks"), or none.
std::optional<std::string_view> canonical_stage_name(std::string_view slice_name) noexcept;

/// The coarse stage of a slice name ("capture", "preprocess", "inference", "postprocess"), or none.
std::optional<std::string_view> coarse_stage_name(std::string_view slice_name) noexcept;

struct CoarseStageWindow {
    std::uint64_t frame_id = 0;
    std::string stage;
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    friend bool operator==(const CoarseStageWindow&, const CoarseStageWindow&) = default;
};

struct NamedInterval {
    std::string name;
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    friend bool operator==(const NamedInterval&, const NamedInterval&) = default;
};

struct OverlapStats {
    std::uint64_t peak = 0;
    double mean_busy = 0.0;
    std::uint64_t count = 0;
    double busy_frac = 0.0;
    friend bool operator==(const OverlapStats&, const OverlapStats&) = default;
};

enum class TimingBasisKind : std::uint8_t { DeviceIsolated, HostIsolated, Opaque, Other };

struct StageParallelismHints {
    std::optional<double> compute_ms;
    TimingBasisKind timing_basis_kind = TimingBasisKind::Other;
    std::vector<std::pair<std::string, std::uint64_t>> caps;
    std::vector<std::pair<std::string, std::uint64_t>> workers;
};

/// Written as "core_compute", "measured_overlap", "assumed_linear".
enum class ParallelismBasis : std::uint8_t { CoreCompute = 0, MeasuredOverlap = 1, AssumedLinear = 2 };
std::string_view parallelism_basis_name(ParallelismBasis basis) noexcept;

/// One frame's (or prediction row's) timing: its key, end-to-end time, emit time and per-stage
/// milliseconds ("capture", "preprocess", "inference", "postprocess").
struct StageTimingRecord {
    std::optional<double> e2e_ms;
    std::optional<std::uint64_t> emit_ts_ns;
    std::string name;
    std::vector<std::pair<std::string, std::optional<double>>> stages;
};

struct StageThroughputRow {
    std::string name;
    std::optional<double> utilization;
    std::uint64_t parallelism = 1;
    double mean_ms = 0.0;
    double throughput_fps = 0.0;
    double effective_parallelism = 1.0;
    bool is_bottleneck = false;
    bool compute_bound = false;
    ParallelismBasis basis = ParallelismBasis::AssumedLinear;
};

struct StageTimingSummary {
    std::optional<std::string> bottleneck_stage;
    std::optional<double> bottleneck_fps;
    std::optional<std::string> compute_bottleneck_stage;
    std::optional<double> compute_bottleneck_fps;
    bool capture_bound = false;
    std::vector<StageThroughputRow> stages;
    std::vector<std::pair<std::string, SummaryStats>> stage_latency;
    std::optional<SummaryStats> latency_summary;
    std::optional<double> realized_fps;
    std::vector<std::string> warnings;
    std::uint64_t frame_count = 0;
};

/// One image's tiled-inference (SAHI) timing: totals over its tiles; `sahi_tiles` 0 for an image
/// that did not run tiled.
struct TileTimingRecord {
    double sahi_e2e_ms = 0.0;
    double sahi_merge_ms = 0.0;
    double preprocess_ms = 0.0;
    double inference_ms = 0.0;
    double postprocess_ms = 0.0;
    std::uint32_t sahi_tiles = 0;
    float sahi_overlap = 0.0F;
};

struct FrameTimingSummary {
    SummaryStats tiles_per_image;
    SummaryStats e2e_ms;
    SummaryStats merge_ms;
    SummaryStats avg_tile_preprocess_ms;
    SummaryStats avg_tile_inference_ms;
    SummaryStats avg_tile_postprocess_ms;
    std::uint64_t image_count = 0;
    float overlap = 0.0F;
};

/// Per (frame id, coarse stage) the earliest start and latest end of the trace's stage slices that
/// carry a frame id; ordered by frame id, then stage name.
std::vector<CoarseStageWindow> coarse_stage_totals(const ParsedTrace& trace);

/// The windows of a coarse-stage list as named intervals (frame ids dropped).
std::vector<NamedInterval> as_intervals(const std::vector<CoarseStageWindow>& windows);

/// Per name, sorted by (start, end); a group of 20 or more loses its first and last five.
std::vector<NamedInterval> trim_stage_slices(const std::vector<NamedInterval>& intervals);

/// Per name: peak concurrency, mean open count while busy, count and busy fraction. An end not after
/// its start counts as start + 1 ns; an end at another's start does not overlap it.
std::map<std::string, OverlapStats> overlap_stats_by_stage(const std::vector<NamedInterval>& intervals);

/// The hints of the trace's recorded configuration and its isolated compute phases.
StageParallelismHints stage_parallelism_hints(const ParsedTrace& trace);

/// How many workers a stage effectively runs, and how that was found.
std::pair<ParallelismBasis, double> stage_effective_parallelism(std::string_view stage,
                                                                const StageParallelismHints* hints,
                                                                const std::map<std::string, OverlapStats>& overlap);

/// The throughput summary of the frames (the first five dropped when there are more than 14).
StageTimingSummary summarize_stage_timing(const std::vector<StageTimingRecord>& rows,
                                          const std::vector<NamedInterval>* windows,
                                          const StageParallelismHints* hints);

/// The most one-second frame-rate buckets a run may have (11.5 days).
inline constexpr std::uint64_t kMaxFpsBuckets = 1'000'000;

/// Frames per whole second since the first frame, the partial last second left out; absent with no
/// frames, a span under 2 s, or more than `kMaxFpsBuckets` buckets (then with one WARN naming the
/// span). `frames` must be in time stamp order.
std::optional<std::vector<double>> fps_series(std::span<const FrameE2eSample> frames);

/// The summary of the frames that ran tiled; absent when none did.
std::optional<FrameTimingSummary> summarize_frame_timings(const std::vector<TileTimingRecord>& frames);

}  // namespace velmora::metrics
