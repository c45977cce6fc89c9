#pragma once

// Re-scoring predictions that already exist instead of running the pipeline: a local predictions
// file or a Studio session's own, with the run's trace for measured timing when there is one.

#include <filesystem>
#include <optional>
#include <vector>

#include "cli/options.hpp"
#include "velmora/common/error.hpp"
#include "velmora/metrics/concurrency.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"

namespace velmora::studio {

/// What a run's trace adds to a re-validation: measured stage windows and parallelism for the stage
/// timing, and the worker concurrency report.
struct MeasuredRun {
    metrics::ParsedTrace trace;
    std::vector<metrics::NamedInterval> windows;
    metrics::StageParallelismHints hints;
    std::optional<metrics::ConcurrencyReport> concurrency;
};

/// Reads the trace at `path`; "Parsing trace for measured analysis timing" over the reader's error.
Result<MeasuredRun> read_measured_run(const std::filesystem::path& path);

/// Evaluates `--predictions` against `--ground-truth` (group "val", or the session's group), with
/// measured timing from `--trace`. With `--session-id`: the session is fetched, a missing
/// predictions file or trace is downloaded from it into `output_dir`, the analysis stage is
/// reported and, unless `--no-publish`, the charts and metrics are published. Writes metrics.yaml
/// into `output_dir` and prints the summary table. Errors: "--predictions file not found: {}",
/// "--ground-truth file not found: {}", "--trace file not found: {}", "Failed to download
/// predictions.parquet for session {} ...", "Failed to download trace.pftrace from Studio
/// (connectivity or auth failure)", "Parsing trace for measured analysis timing", "Validation
/// failed", the metrics file's and the publishing errors.
Result<void> revalidate_predictions(const cli::ValidateArgs& args, const std::filesystem::path& output_dir);

/// Refuses a `--trace` that is the trace file this run writes into `output_dir`: the run's logging
/// would truncate it before it is read. Runs before the logging starts.
Result<void> check_trace_is_not_output(const cli::ValidateArgs& args, const std::filesystem::path& output_dir);

}  // namespace velmora::studio
