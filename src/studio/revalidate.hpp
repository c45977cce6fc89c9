#pragma once

// Re-scoring predictions that already exist instead of running the pipeline: a local predictions
// file against a ground-truth file, with the run's trace for measured timing when one is given.

#include <filesystem>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"

namespace velmora::studio {

/// Evaluates `--predictions` against `--ground-truth` (group "val"), takes measured timing from
/// `--trace` when given, writes metrics.yaml into `output_dir` and prints the summary table.
/// Errors: "--predictions file not found: {}", "--ground-truth file not found: {}", "--trace file
/// not found: {}", "Parsing trace for measured analysis timing", "Validation failed", the metrics
/// file's.
Result<void> revalidate_predictions(const cli::ValidateArgs& args, const std::filesystem::path& output_dir);

/// Refuses a `--trace` that is the trace file this run writes into `output_dir`: the run's logging
/// would truncate it before it is read. Runs before the logging starts.
Result<void> check_trace_is_not_output(const cli::ValidateArgs& args, const std::filesystem::path& output_dir);

}  // namespace velmora::studio
