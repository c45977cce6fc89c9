#pragma once

// The accuracy chart families: mAP bars, a radar of headline metrics, precision-recall and F1
// curves per class and per-class AP bars, for the box ("da_" to "di_") and mask ("sa_" to "si_")
// evaluations.

#include <optional>
#include <string>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/evaluator.hpp"

namespace velmora::metrics::charts {

/// The box family. `top` picks the classes of the per-class charts; absent, the family takes the
/// 20 classes with the most ground truths itself.
std::vector<ChartFile> detection_charts(const EvalResults& results,
                                        const std::optional<std::vector<std::string>>& top);

/// The mask family; empty without a mask evaluation.
std::vector<ChartFile> segmentation_charts(const EvalResults& results,
                                           const std::optional<std::vector<std::string>>& top);

Json mean_ap_chart(const CocoSummary& summary, std::string_view title, std::string_view subtitle);
Json metrics_radar_chart(const EvalResults& results, const CocoResults& section, std::string_view title);
Json pr_curve_chart(std::span<const ClassPrCurve> curves, const std::optional<std::vector<std::string>>& top,
                    std::string_view title);
/// Absent when no class has a usable curve.
std::optional<Json> f1_curve_chart(std::span<const ClassPrCurve> curves,
                                   const std::optional<std::vector<std::string>>& top,
                                   std::string_view title);
Json class_metrics_chart(std::span<const ClassSummary> per_class,
                         const std::optional<std::vector<std::string>>& top, std::string_view title);

}  // namespace velmora::metrics::charts
