#pragma once

// The occupancy and telemetry chart family: worker occupancy per fine stage against its reserved
// workers, queue depth per channel, and per sampled category (CPU, memory, power, temperature or
// any other) a line chart over time and a summary bar chart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/pftrace.hpp"

namespace velmora::metrics::charts {

/// "t_worker_occupancy.json" when a fine stage has slices, then "t_queue_depth.json" when the trace
/// has queue channels.
std::vector<ChartFile> occupancy_charts(const ParsedTrace& trace);

/// Per category (ascending), its series file then its summary file.
std::vector<ChartFile> telemetry_charts(const ParsedTrace& trace);

struct TelemetrySource {
    std::string key;
    std::string category;
    std::string source;
    std::string unit;
    std::vector<double> times;  ///< seconds since the run's first sample
    std::vector<double> values;
    SummaryStats stats;
};

using CounterSamples = std::vector<std::pair<std::uint64_t, double>>;

/// The source of one counter; absent when the counter is not kept or has no sample.
std::optional<TelemetrySource> telemetry_source(std::uint64_t t0, const std::string& key,
                                                const CounterSamples& samples);

/// Every kept counter's source, in ascending counter order.
std::vector<TelemetrySource> collect_telemetry_sources(const ParsedTrace& trace);

/// Each "_"-separated word with its first character upper-cased and the rest lower-cased (full
/// Unicode mappings), joined with spaces: "gpu_load" gives "Gpu Load".
std::string title_case(std::string_view category);

/// The category as a file-name part: every byte outside [A-Za-z0-9_.-] becomes "_".
std::string file_name_part(std::string_view category);

}  // namespace velmora::metrics::charts
