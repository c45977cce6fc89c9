#pragma once

#include <cstdint>
#include <filesystem>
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
    /// The image files the predictions were made from, when known; a set in which two images share
    /// a name is refused (`check_image_set`).
    std::vector<std::filesystem::path> image_set;
};

/// Images of one set whose names (file stems, as predictions and ground truth name images) collide.
struct ImageNameCollisions {
    std::uint64_t count = 0;                   ///< how many images share their name with another
    std::vector<std::filesystem::path> first;  ///< the first of them in set order, at most `keep`
};
ImageNameCollisions find_image_name_collisions(std::span<const std::filesystem::path> images, std::size_t keep = 8);

/// Refuses an image set in which two images share a name, since predictions and ground truth are
/// paired by image name: the `AmbiguousImageNames` error (attached) under a context giving the count
/// and the first colliding paths.
Result<void> check_image_set(std::span<const std::filesystem::path> images);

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
/// over the prediction images (first-seen order) and then the ground-truth-only images. An ambiguous
/// `options.image_set` is refused before anything is evaluated.
Result<TableEvaluation> evaluate_samples(const CategoryTable& categories, std::span<const FrameSample> truths,
                                         std::span<const FrameSample> predictions, bool filter_by_group,
                                         std::string_view group, bool mask_mode,
                                         const TableEvaluationOptions& options,
                                         const StageTimingInputs& timing = {});

}  // namespace velmora::metrics
