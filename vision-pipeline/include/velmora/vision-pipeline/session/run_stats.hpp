#pragma once

// Reductions of a run's per-frame measurements to its summary figures: latency of the whole frame
// and of each stage, frame rate over one-second windows, coverage, and the closing `RunCompletion`.
// Pure functions of a measurement list in arrival order; nothing survives a call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::vision_pipeline {

/// One stage's latency statistics, in the unit of the values (microseconds for every caller).
struct StageLatencyStats {
    PipelineStage stage;
    std::uint64_t count = 0;
    double mean = 0.0;
    double median = 0.0;
    /// Sample standard deviation (0 for a single value).
    double std_dev = 0.0;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::uint64_t p95 = 0;
    std::uint64_t p99 = 0;
    friend bool operator==(const StageLatencyStats&, const StageLatencyStats&) = default;
};

/// Coverage of the frames that are not tiled.
struct CoverageSummary {
    double mean = 0.0;
    double min = 0.0;
    /// Frames whose coverage is below 0.98.
    std::uint64_t frames_below = 0;
    friend bool operator==(const CoverageSummary&, const CoverageSummary&) = default;
};

/// The index of quantile `q` in a sorted list of `count` values: (count − 1) × q rounded half away
/// from zero, never past the last index. `count` ≥ 1.
std::size_t quantile_index(std::size_t count, double q) noexcept;

/// Statistics of `sorted` (ascending, at least one value) for `stage`. An empty list gives a
/// record with count 0 and every figure 0.
StageLatencyStats latency_stats(PipelineStage stage, std::span<const std::uint64_t> sorted);

/// End-to-end (`StageKind::EndToEnd`) statistics over the frames' `total_us`.
StageLatencyStats frame_latency_stats(std::span<const FrameMeasurement> measurements);

/// Statistics per stage over every frame's `duration_us`, in the order the stages appear in the
/// first frame (stages that only later frames carry are not reported; a numbered stage is its own
/// key per number). Empty for an empty list.
std::vector<StageLatencyStats> per_stage_latency_stats(std::span<const FrameMeasurement> measurements);

/// Frame rate over one-second windows of arrival time; every field 0 below two frames or for an
/// empty span.
FpsStats fps_stats(std::span<const FrameMeasurement> measurements);

/// Coverage of the frames that are not tiled: all 0 for no frames, mean = min = 1.0 when every
/// frame is tiled.
CoverageSummary coverage_summary(std::span<const FrameMeasurement> measurements);

/// The record that closes a run's event stream, or none for an empty list.
std::optional<RunCompletion> build_run_completion(std::span<const FrameMeasurement> measurements, const FpsStats& fps,
                                                  std::uint64_t skipped_frames, std::uint64_t total_frames,
                                                  std::filesystem::path trace_path);

}  // namespace velmora::vision_pipeline
