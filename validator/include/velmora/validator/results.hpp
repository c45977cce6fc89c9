#pragma once

// The metrics document of a validation: accuracy sections from the evaluation, the system section
// from the run's system samples, and the timing section's inline, runtime and concurrency parts.

#include <chrono>
#include <optional>
#include <span>

#include "velmora/metrics/concurrency.hpp"
#include "velmora/metrics/payload.hpp"
#include "velmora/validator/validate.hpp"
#include "velmora/vision-pipeline/system/sample.hpp"

namespace velmora::validator {

using vision_pipeline::system::SystemSample;

/// "cpu", "mem", "power" and "temp" statistics of the samples; absent without samples.
std::optional<metrics::SystemMetrics> build_system_section(std::span<const SystemSample> samples);

/// Fetch, evaluation and publish times in seconds (4 decimals) and their total.
metrics::RuntimeTiming build_runtime_timing(std::chrono::nanoseconds fetch_gt, std::chrono::nanoseconds evaluate,
                                            std::chrono::nanoseconds publish);

/// The payload of a validation. `runtime` adds the runtime timing (its publish time is this call's
/// own); `concurrency` is copied in when given. Never fails.
metrics::MetricsPayload build_validation_results(const ValidationSummary& summary,
                                                 std::span<const SystemSample> samples,
                                                 std::chrono::nanoseconds fetch_gt,
                                                 std::chrono::nanoseconds evaluate, bool runtime,
                                                 const std::optional<metrics::ConcurrencyReport>& concurrency);

}  // namespace velmora::validator
