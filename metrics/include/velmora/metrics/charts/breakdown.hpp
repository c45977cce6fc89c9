#pragma once

// The concurrency and stage breakdown chart family, from the spans of a parsed trace: realized
// lanes per stage against the configured depth, inference sub-phase means, the H2D / compute / D2H
// distribution, post-processing sub-phase means and the most expensive operators.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/pftrace.hpp"

namespace velmora::metrics::charts {

/// "t_concurrency.json", "t_inference_breakdown.json", "t_inference_phase_breakdown.json",
/// "t_postprocess_breakdown.json", "t_op_breakdown.json", each only when it has data.
std::vector<ChartFile> breakdown_charts(const ParsedTrace& trace);

using DurationMap = std::map<std::string, std::vector<double>, std::less<>>;

/// Per name, the durations of the records in milliseconds, in record order.
DurationMap durations_by_name(std::span<const InferencePhaseSlice> phases);

/// Bars of the mean of each listed name that has durations; absent when none has.
std::optional<Json> phase_means_chart(std::span<const std::string_view> names, const DurationMap& durations,
                                      std::string_view title);

}  // namespace velmora::metrics::charts
