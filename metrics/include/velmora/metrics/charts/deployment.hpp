#pragma once

// The deployment chart family: outcome counts at the score threshold nearest 0.5 ("dc_"), the
// confusion matrix there ("dd_") and a histogram of detection scores by outcome at the threshold
// nearest 0.1 ("dj_").

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/evaluator.hpp"

namespace velmora::metrics::charts {

/// The three files; empty without a deployment analysis or reports.
std::vector<ChartFile> deployment_charts(const EvalResults& results,
                                         const std::optional<std::vector<std::string>>& top);

/// Each value rounded to 2 decimals in its shortest plain decimal form ("0.15", "1").
std::vector<std::string> bin_labels(std::span<const double> values);

}  // namespace velmora::metrics::charts
