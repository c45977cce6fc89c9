#pragma once

// The complete chart set of a validation run, in publishing order.

#include <optional>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/charts/timing.hpp"
#include "velmora/metrics/evaluator.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::metrics::charts {

/// The detection, deployment and segmentation charts, then with `timing` the throughput charts,
/// then with `trace` the FPS, latency, breakdown, occupancy and telemetry charts. `series` are the
/// timing columns of the predictions file (absent when there are none).
std::vector<ChartFile> build_charts(const EvalResults& results, const StageTimingSummary* timing,
                                    const std::optional<std::vector<StageTimingSeries>>& series,
                                    const ParsedTrace* trace);

}  // namespace velmora::metrics::charts
