#pragma once

// Offline validation of a finished run: a predictions table (parquet or Arrow IPC) against a
// ground-truth table, image sizes supplied to a ground truth that carries none, and the whole-data-set
// evaluation. The result is the same summary the during-run validation worker produces.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velmora/columnar/table.hpp"
#include "velmora/common/error.hpp"
#include "velmora/metrics/dataset/evaluate.hpp"
#include "velmora/metrics/evaluator.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::validator {

/// The result of one validation, during the run or after it.
struct ValidationSummary {
    metrics::EvalResults results;
    metrics::StageTimingSummary stage_timing;
    /// From the start of loading to the end of the evaluation (monotonic clock; zero if it stepped back).
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t predictions_missing_gt_image = 0;
    std::uint64_t unresolved_categories = 0;
    std::uint64_t gt_missing_size = 0;
};

/// Image name to (width, height).
using ImageSizeMap = std::unordered_map<std::string, std::pair<double, double>>;

/// The one evaluation setting of both validation roads: precision-recall curves on, deployment
/// analysis at score thresholds 0.1 and 0.5 with tp_iou 0.5, matches collected.
inline constexpr double kValidationScoreThresholds[] = {0.1, 0.5};
inline constexpr double kValidationTpIou = 0.5;
metrics::TableEvaluationOptions default_validation_options();

/// Loads both tables, backfills missing ground-truth sizes from the predictions, checks the group
/// and evaluates. Errors: "Failed to load predictions file: {}", the size and group errors below,
/// "Validation failed" over the evaluation's error.
Result<ValidationSummary> validate_predictions(const std::filesystem::path& predictions,
                                               const std::filesystem::path& ground_truth, std::string_view group,
                                               const metrics::TableEvaluationOptions& options =
                                                   default_validation_options(),
                                               const metrics::StageTimingInputs& timing = {});

/// A table file read by its extension (parquet; arrow or ipc), no column normalisation. The file is
/// opened first ("failed to open {}"), then "invalid parquet file", "invalid Arrow IPC file" or
/// "unsupported Velmora file extension: .{}".
Result<columnar::Table> read_raw_eval_table(const std::filesystem::path& path);

/// The first usable [width, height] of each predicted image name.
Result<ImageSizeMap> prediction_sizes_by_name(const columnar::Table& predictions);

/// The ground truth normalised for evaluation, with a `size` column built from `sizes` (by exact
/// name, then by file stem) when the table has no usable one; `source_label` names where the sizes
/// came from in the INFO event.
Result<columnar::Table> load_ground_truth_with_sizes(const std::filesystem::path& path, const ImageSizeMap& sizes,
                                                     std::string_view source_label);

/// Fails unless the table holds at least one row of `group` (any row when it has no group column).
Result<void> check_ground_truth_group(const columnar::Table& truth, const std::filesystem::path& path,
                                      std::string_view group);

}  // namespace velmora::validator
