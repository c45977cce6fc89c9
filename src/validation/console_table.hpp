#pragma once

// The console summary of a validation: the detection (and segmentation) COCO figures, the deployment
// figures per score threshold, the rows left out of the evaluation and the wall-clock time, laid out
// as a fixed-width text table.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/metrics/coco/summarize.hpp"
#include "velmora/metrics/evaluator.hpp"

namespace velmora::validation {

/// The rows that the evaluation left out, by reason.
struct DroppedRows {
    std::uint64_t predictions_missing_gt_image = 0;
    std::uint64_t unresolved_categories = 0;
    std::uint64_t gt_missing_size = 0;
};

/// The table text, every line ending with a line break; the caller prints it. Cannot fail.
std::string print_metrics_table(const metrics::EvalResults& results, const DroppedRows& dropped,
                                std::chrono::nanoseconds wall_clock);

/// Appends one COCO section (its name, a rule and the twelve summary values) to `out`.
void print_coco_section(std::string& out, std::string_view name, const metrics::CocoSummary& summary);

}  // namespace velmora::validation
