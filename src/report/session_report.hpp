#pragma once

// The console session report of a local run: model and settings, the per-stage latency table with
// the inference phases and the post-processing split, end-to-end latency, throughput, coverage,
// system resources and the trace path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/metrics/concurrency.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/session/run_stats.hpp"
#include "velmora/vision-pipeline/system/monitor.hpp"

namespace velmora::report {

/// A read-only view of a finished run for the report (durations in microseconds).
struct SessionReport {
    std::string model_name;
    std::uint32_t input_width = 0;
    std::uint32_t input_height = 0;
    std::uint64_t frames_measured = 0;
    std::uint64_t warmup_frames = 0;
    float conf_threshold = 0;
    float iou_threshold = 0;
    std::span<const vision_pipeline::FrameMeasurement> frames;
    std::vector<vision_pipeline::StageLatencyStats> stage_stats;
    vision_pipeline::StageLatencyStats end_to_end;
    vision_pipeline::FpsStats fps;
    double coverage_mean = 0;
    double coverage_min = 0;
    std::uint64_t frames_below_coverage = 0;
    std::optional<vision_pipeline::system::SystemSummary> system;
    std::filesystem::path trace_path;
};

/// The report's lines, each ended.
std::string format_session_report(const SessionReport& report);

/// Prints `format_session_report` on standard output.
void render_session_report(const SessionReport& report);

/// "Predictions: <path>" when there is one, the session report, the concurrency table when given,
/// and "Total detections across all frames: <n>".
std::string format_predictions_summary(const std::optional<std::filesystem::path>& predictions_path,
                                       const SessionReport& report,
                                       const std::optional<std::vector<metrics::StageConcurrencyReport>>& concurrency,
                                       std::uint64_t total_detections);

}  // namespace velmora::report
