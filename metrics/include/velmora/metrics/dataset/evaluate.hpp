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

namespace velmora::metrics {

struct TableEvaluationOptions {
    std::optional<std::vector<double>> iou_thresholds;
    std::optional<DeploymentSettings> deployment;  ///< absent: thresholds 0.1 and 0.5, tp_iou 0.5
    bool pr_curves = false;
};

/// Stage times of one prediction row.
struct StageTimingRecord {
    std::optional<double> e2e_ms;
    std::optional<std::uint64_t> emit_ts_ns;
    std::string name;
    std::vector<std::pair<std::string, std::optional<double>>> stages;  ///< capture?, preprocess, inference, postprocess
};

/// Tiled-inference timing of one prediction image (its first row).
struct TileTimingRecord {
    double sahi_e2e_ms = 0.0;
    double sahi_merge_ms = 0.0;
    double preprocess_ms = 0.0;
    double inference_ms = 0.0;
    double postprocess_ms = 0.0;
    std::uint32_t sahi_tiles = 0;
    float sahi_overlap = 0.0f;
};

/// The evaluation of a predictions table against a ground-truth table, with the per-row stage times
/// and the per-image tile timings found in the predictions (summarised by the timing code).
struct TableEvaluation {
    EvalResults results;
    std::vector<StageTimingRecord> stage_records;
    std::vector<std::pair<std::string, TileTimingRecord>> tile_records;  ///< one per prediction image, first-seen order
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
                                         const TableEvaluationOptions& options);

}  // namespace velmora::metrics
