#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/metrics/timing.hpp"
#include "velmora/metrics/coco/accumulate.hpp"
#include "velmora/metrics/coco/summarize.hpp"
#include "velmora/metrics/deployment.hpp"
#include "velmora/metrics/error.hpp"
#include "velmora/metrics/params.hpp"
#include "velmora/metrics/records.hpp"
#include "velmora/metrics/values.hpp"

namespace velmora::metrics {

struct EvaluatorConfig {
    std::vector<std::string> categories;  ///< a category index is a position here
    EvalParams params = EvalParams::defaults();
    std::optional<std::vector<double>> score_thresholds;  ///< absent: no deployment analysis
    double tp_iou = 0.5;
    bool collect_matches = false;
    bool mask_mode = false;
    bool pr_curves = false;
};

/// Per-class values paired with the class name, in category order.
using ClassSummary = NamedCategoryMetrics;
using ClassPrCurve = NamedCategoryCurves;

/// The box or mask evaluation.
struct CocoResults {
    std::vector<ClassSummary> per_class;
    std::vector<ClassPrCurve> pr_curves;  ///< empty unless curves were asked for
    AccumulatedTables tables;
    CocoSummary summary;
};

struct EvalResults {
    CocoResults detection;
    std::optional<CocoResults> segmentation;  ///< present exactly in mask mode
    std::optional<DeploymentAnalysis> deployment;
    std::uint64_t image_count = 0;
    /// Statistics of the tiled-inference images; never set by `finalize`, set by its callers from
    /// `summarize_frame_timings`.
    std::optional<FrameTimingSummary> sahi;
};

/// Streaming COCO evaluator: `create`, `update` once per image, then `finalize` once.
/// update does the geometry (IoU matrices, areas, rounded scores); finalize matches and accumulates
/// one category per task on the oneTBB pool, gathering results in category order.
class Evaluator {
public:
    /// Fails with "no categories" for an empty category list.
    static Expected<Evaluator> create(EvaluatorConfig config);

    /// Checks one image and stores its record; on failure nothing is stored.
    Expected<void> update(const EvalSample& sample);

    /// Matches, accumulates and summarises every category; consumes the evaluator.
    EvalResults finalize() &&;

    std::size_t image_count() const { return images_.size(); }
    const EvaluatorConfig& config() const { return config_; }

private:
    explicit Evaluator(EvaluatorConfig config) : config_(std::move(config)) {}

    EvaluatorConfig config_;
    std::vector<EvalImageRecord> images_;
};

/// Box evaluation tables, summary and per-class values from the stored records (masks when `masks`).
CocoResults evaluate_records(std::span<const EvalImageRecord> images, const EvaluatorConfig& config, bool masks);

}  // namespace velmora::metrics
