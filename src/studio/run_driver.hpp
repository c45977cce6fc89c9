#pragma once

// The body of `validate`: where the model, images and ground truth come from, whether and when the
// predictions are scored, the pipeline run on its own thread, the evaluation and metrics.yaml.

#include <filesystem>
#include <optional>

#include "cli/options.hpp"
#include "config/profiler_config.hpp"
#include "velmora/common/error.hpp"
#include "velmora/metrics/payload.hpp"
#include "velmora/validator/validate.hpp"

namespace velmora::studio {

/// What a run that reports to a Studio session hands to the publishing step.
struct PublishPlan {
    /// Absent when the run was not validated.
    std::optional<metrics::MetricsPayload> payload;
    std::optional<validator::ValidationSummary> summary;
    std::filesystem::path trace_path;
    std::optional<std::filesystem::path> predictions_path;
    std::filesystem::path output_dir;
};

/// Runs `validate` into `output_dir` (logging already writes there). Success without a plan: the
/// run is finished and has nothing to publish.
Result<std::optional<PublishPlan>> prepare_studio_run(const cli::ValidateArgs& args,
                                                      const config::ProfilerConfig& config,
                                                      const std::filesystem::path& output_dir);

/// The effective validation mode: the given one, else after with a ground-truth file or a Studio
/// dataset, else off. A session dataset replaced by `--images` without `--ground-truth` is never
/// validated; an explicit after or during then fails.
Result<cli::ValidationMode> decide_validation_mode(const cli::ValidateArgs& args, bool has_dataset,
                                                   bool images_overridden);

}  // namespace velmora::studio
