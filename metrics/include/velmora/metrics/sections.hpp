#pragma once

// The builders of the metrics document's sections: evaluation results become "detection",
// "segmentation", "deployment" and "sahi"; a stage-timing summary becomes "timing"/"inline"; a
// parsed trace becomes "system" and "timing"/"trace". Derived figures are rounded half away from
// zero to fixed decimals; map orders are fixed here. Every builder is pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/metrics/evaluator.hpp"
#include "velmora/metrics/payload.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::metrics {

/// x rounded to `decimals` places, halves away from zero; non-finite values stay as they are.
double round_decimals(double x, int decimals);

/// How a system series is shown: its category ("cpu", "mem", "power", "temp" or another word), source
/// ("SYS", "APP", "CPU max", an upper-cased rail), unit ("%", "MB", "W", "°C" or empty) and whether
/// it is kept.
struct SystemKeyClass {
    std::string category;
    std::string source;
    std::string unit;
    bool keep = false;
    friend bool operator==(const SystemKeyClass&, const SystemKeyClass&) = default;
};
SystemKeyClass classify_system_key(std::string_view key);

/// Display order of a telemetry source: "SYS" 0, "APP" 1, "CPU" 2, "GPU" 3, "ANE" 4, "NPU" 5,
/// "DRAM" 6, "CPU max" 7, "GPU max" 8, anything else 9.
unsigned power_source_rank(std::string_view source) noexcept;

/// The "system" section from the trace's system series; absent when no series is kept.
std::optional<SystemMetrics> build_system_metrics(const ParsedTrace& trace);

/// The "trace" part of "timing": frame count, per-second frame rates (spans of 2 s or more),
/// trimmed per-stage durations and the 20 operators with the largest total time; absent when the
/// trace has no frames, stages or operators.
std::optional<TraceTiming> build_timing_metrics(const ParsedTrace& trace);

/// The "inline" part of "timing" from the run's stage-timing summary.
InlineTiming build_inline_timing(const StageTimingSummary& summary);

/// The "sahi" section from the tiled-frame summary.
SahiMetrics build_sahi_metrics(const TiledTimingSummary& summary);

/// One accuracy section; per-class values only with `with_per_class` and a non-empty list.
AccuracySection build_accuracy_section(const CocoResults& results, bool with_per_class);

/// The deployment section, thresholds ascending under two-decimal keys ("0.10").
DeploymentMetrics build_deployment_metrics(const DeploymentAnalysis& analysis, std::span<const std::string> class_names);

/// "detection", "segmentation", "deployment" and "sahi" of a run's evaluation.
MetricsPayload build_accuracy_sections(const EvalResults& results, const std::optional<TiledTimingSummary>& sahi);

}  // namespace velmora::metrics
