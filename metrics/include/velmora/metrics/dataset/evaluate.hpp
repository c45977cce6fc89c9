#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/metrics/dataset/categories.hpp"
#include "velmora/metrics/dataset/samples.hpp"
#include "velmora/metrics/evaluator.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::metrics {

struct TableEvaluationOptions {
    std::optional<std::vector<double>> iou_thresholds;
    std::optional<DeploymentSettings> deployment;  ///< absent: thresholds 0.1 and 0.5, tp_iou 0.5
    bool pr_curves = false;
};

/// The run-level timing inputs that the table evaluation hands unchanged to `summarize_stage_timing`:
/// the run's measured stage windows and the parallelism hints of its trace (either may be absent).
struct StageTimingInputs {
    const std::vector<NamedInterval>* windows = nullptr;
    const StageParallelismHints* hints = nullptr;
};

/// The evaluation of a predictions table against a ground-truth table: the evaluator's results (with
/// `sahi` summarising the tiled images), the stage timing summary of the prediction rows, and counters.
struct TableEvaluation {
    EvalResults results;
    StageTimingSummary stage_timing;
    std::uint64_t predictions_missing_gt_image = 0;
    std::uint64_t unresolved_categories = 0;
    std::uint64_t gt_missing_size = 0;
};

StageTimingRecord stage_timing_record(const FrameSample& row);
TileTimingRecord tile_timing_record(const FrameSample& row);

/// Groups both row lists into images, converts with the ground-truth sizes, and runs the evaluator
/// over the prediction images (first-seen order) and then the ground-truth-only images.
Result<TableEvaluation> evaluate_samples(const CategoryTable& categories, std::span<const FrameSample> truths,
                                         std::span<const FrameSample> predictions, bool filter_by_group,
                                         std::string_view group, bool mask_mode,
                                         const TableEvaluationOptions& options,
                                         const StageTimingInputs& timing = {});

}  // namespace velmora::metrics
