#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "velmora/metrics/coco/accumulate.hpp"
#include "velmora/metrics/params.hpp"

namespace velmora::metrics {

/// The twelve COCO summary values; -1 where nothing could be averaged.
struct CocoSummary {
    double AP = -1, AP50 = -1, AP75 = -1, APs = -1, APm = -1, APl = -1;
    double AR1 = -1, AR10 = -1, AR100 = -1, ARs = -1, ARm = -1, ARl = -1;
};

/// The four values of one category at area "all" and the last max-dets value.
struct CategoryMetrics {
    double AP = -1, AP50 = -1, AP75 = -1, AR100 = -1;
};

/// The precision-recall curves of one category at IoU 0.5 and 0.75 (empty without that threshold).
struct CategoryCurves {
    std::vector<double> recall_thresholds;
    std::vector<double> precision_at_50;
    std::vector<double> precision_at_75;
};

/// Which IoU thresholds a summary averages over.
struct ThresholdSelection {
    std::optional<double> equal_to;  ///< absent: every threshold
    static ThresholdSelection all() { return {}; }
    static ThresholdSelection equal(double value) { return {value}; }
};

/// The selected threshold indices: all of them, or the first exactly equal to the value (or none).
std::vector<std::size_t> select_thresholds(std::span<const double> iou_thresholds, ThresholdSelection selection);

double summarize_ap(const AccumulatedTables& tables, std::span<const double> iou_thresholds,
                    ThresholdSelection selection, std::size_t area_index, std::size_t max_det_index);
double summarize_ar(const AccumulatedTables& tables, std::size_t area_index, std::size_t max_det_index);
CocoSummary summarize_coco(const AccumulatedTables& tables, const EvalParams& params);

/// Mean of precision[t][r][k][0][m] above -1 over the listed t and every r; -1 when none.
double category_mean_precision(const AccumulatedTables& tables, std::size_t k, std::size_t max_det_index,
                               std::span<const std::size_t> thresholds);
CategoryMetrics category_summary(const AccumulatedTables& tables, const EvalParams& params, std::size_t k);
CategoryCurves category_pr_curves(const AccumulatedTables& tables, const EvalParams& params, std::size_t k);

}  // namespace velmora::metrics
