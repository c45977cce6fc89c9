#pragma once

// Progress of a Studio run that never holds up the work it reports on: the inference heartbeat (a
// "{done}/{total} frames" report every 5 seconds, posted by the process-wide "studio-progress"
// thread), the 5-second rule of the other stages' reports, and the texts shown when a session ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/client/api_parameter.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::studio {

/// One inference progress report of a validation session ("v-" form).
struct ProgressUpdate {
    std::string session_id;
    std::string message;
    std::uint8_t percent = 0;
};

/// The percentage of a report: 1 while done x 100 < total, else min(done x 100 / total, 99).
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);

/// The heartbeat's report for `done` of `total` frames: none once done >= total (an unknown total
/// of 0 included); percent 0 for no frame done.
std::optional<ProgressUpdate> heartbeat_report(const std::string& session_id, std::uint64_t done,
                                               std::uint64_t total);

/// The 5-second rule of a stage's progress reports: a report is due for 0 < done < total when none
/// was made yet, or at least 5 whole seconds have passed since the last one.
class StageThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    /// Whether a report is due now; a due report counts as made.
    bool due(std::uint64_t done, std::uint64_t total, Clock::time_point now);

  private:
    std::optional<Clock::time_point> last_;
};

/// Where the heartbeat sends its reports; the default posts them through "studio-progress".
using ProgressSink = std::function<void(ProgressUpdate)>;

/// Queues a report for the "studio-progress" thread (started on first use, for the life of the
/// process), which posts it as the session's inference stage "running".
void post_studio_progress(ProgressUpdate update);

/// Waits until "studio-progress" has posted every queued report, at most `limit`. Returns whether
/// the queue drained.
bool drain_studio_progress(std::chrono::milliseconds limit);

/// The pipeline-event callback of a run with a session: a "config" event starts the thread
/// "studio-progress-heartbeat" (when none runs), each frame counts, and "error", "finalizing" or
/// "complete" stops and joins it. The thread checks every `period` (in 25 steps) and sends
/// `heartbeat_report` to `sink`.
std::unique_ptr<vision_pipeline::EventCallback> progress_heartbeat(
    std::string session_id, ProgressSink sink = post_studio_progress,
    std::chrono::milliseconds period = std::chrono::seconds(5));

/// "{web}/validation/{session_id}/details".
std::string validation_details_url(std::string_view web, std::string_view session_id);

/// The URL as an OSC 8 hyperlink showing itself when standard output is a terminal, else unchanged.
std::string terminal_hyperlink(const std::string& url);
/// The same for a given answer to "is standard output a terminal".
std::string terminal_hyperlink(const std::string& url, bool terminal);

/// The text of "val_group" in a session's parameters, else "val".
std::string val_group_param(const client::ParameterMap& params);

}  // namespace velmora::studio
