#pragma once

// metrics.yaml in a run's output directory: completing a payload from the run's trace, writing the
// file (a temporary file beside it renamed into place, so a failed write keeps the previous file),
// and the end of a validation: build the results, write them, print the summary.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>

#include "velmora/common/error.hpp"
#include "velmora/metrics/concurrency.hpp"
#include "velmora/metrics/payload.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/validator/validate.hpp"
#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::validation {

/// Writes `payload` as YAML to `output_dir`/metrics.yaml, creating the directory and its parents.
/// The text goes to a temporary file beside the target (with the old file's owner and mode when
/// there is one) that is renamed over it once complete; on failure the temporary file is removed
/// and an existing metrics.yaml stays as it was. Errors: "Cannot create output directory: {}",
/// "Failed to serialize metrics.yaml", "Failed to write {}" (the target).
Result<void> write_metrics_yaml(const metrics::MetricsPayload& payload,
                                const std::filesystem::path& output_dir);

/// Completes a payload from the run's trace: a system section when it has none, and a fresh trace
/// part of an existing timing section (a payload without timing gains none).
void apply_measured_timing(metrics::MetricsPayload& payload, const metrics::ParsedTrace& trace);

/// The run's timing figures of the metrics document.
struct ValidationTiming {
    std::chrono::nanoseconds fetch_gt{0};  ///< obtaining the ground truth
    std::chrono::nanoseconds evaluate{0};  ///< the evaluation
    bool runtime = true;                   ///< write the runtime timing
};

/// What a validation leaves: its metrics payload and the directory it was written to.
struct ValidationMetrics {
    metrics::MetricsPayload payload;
    std::filesystem::path output_dir;
};

/// Builds the validation results, completes them from `trace` when given, writes metrics.yaml and
/// then prints "Validation metrics written to {}" and the console table on standard output. A write
/// error is returned before anything is printed.
Result<ValidationMetrics> write_validation_metrics(
    const validator::ValidationSummary& summary,
    std::span<const vision_pipeline::system::SystemSample> samples, const ValidationTiming& timing,
    const std::optional<metrics::ConcurrencyReport>& concurrency, const metrics::ParsedTrace* trace,
    const std::filesystem::path& output_dir);

}  // namespace velmora::validation
