#pragma once

// The run-timing chart family: frame rate over time, per-frame end-to-end latency, inline
// per-stage timings and per-stage throughput against the realized rate.

#include <optional>
#include <string>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::metrics::charts {

/// One timing column of a predictions file: milliseconds per image, in image order.
struct StageTimingSeries {
    std::string name;
    std::vector<double> values;
    friend bool operator==(const StageTimingSeries&, const StageTimingSeries&) = default;
};

/// "t_fps_series.json" and "t_fps_summary.json" when the frames span 2 s or more; else nothing.
std::vector<ChartFile> fps_charts(const ParsedTrace& trace);

/// "t_latency.json" and "t_latency_summary.json" when the trace has frames; else nothing.
std::vector<ChartFile> latency_charts(const ParsedTrace& trace);

/// "t_inline_timings.json", "t_inline_timings_summary.json", then "t_throughput.json" when the
/// summary has throughput rows.
std::vector<ChartFile> throughput_charts(const StageTimingSummary& timing,
                                         const std::optional<std::vector<StageTimingSeries>>& series);

}  // namespace velmora::metrics::charts
