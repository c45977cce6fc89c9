#pragma once

// Sending a run's results to its Studio session: the chart files (written under the output
// directory first, uploaded once all are written) and the metrics document.

#include <filesystem>

#include "velmora/client/api_records.hpp"
#include "velmora/client/client.hpp"
#include "velmora/common/error.hpp"
#include "velmora/metrics/payload.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/validator/validate.hpp"

namespace velmora::studio {

/// Writes the run's charts into `output_dir`/charts, then, with a session, uploads each in order.
/// Errors: the predictions reader's, "creating charts directory: {}", "serializing chart {}",
/// "writing chart: {}", "uploading chart {} to Studio".
Result<void> publish_charts(const std::filesystem::path& predictions, const std::filesystem::path& output_dir,
                            const validator::ValidationSummary& summary, const metrics::ParsedTrace* trace,
                            const client::Client& client, const client::ValidationSession* session);

/// Sends the payload as the session's metrics, then analysis "complete" ("Analysis complete", 100);
/// on failure analysis "error" and "Failed to publish validation metrics" (or the conversion error).
Result<void> publish_validation_metrics(const client::ValidationSession& session,
                                        const metrics::MetricsPayload& payload);

}  // namespace velmora::studio
