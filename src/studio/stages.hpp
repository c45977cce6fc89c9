#pragma once

// The stages of a Studio validation session's task (download, inference, upload, analysis) and the
// task's own status. The program keeps no stage state: each update is sent as given.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/client/api_params.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/client.hpp"
#include "velmora/common/error.hpp"

namespace velmora::studio {

/// One single-entry map per (key, label) pair, in order.
std::vector<client::StringMap> stage_descriptor_maps(const std::vector<std::pair<std::string, std::string>>& stages);

/// Declares the four stages ("status.stages"; "Failed to set session stages"), then marks each
/// "pending" ("Pending", 0); a failed pending update only warns.
Result<void> init_session_stages(const client::Client& client, const client::ValidationSession& session);

/// One stage update with a client built from TOKEN and URL ("Failed to update session stage").
Result<void> set_session_stage(const client::ValidationSession& session, std::string_view stage,
                               std::string_view status, std::string_view message, std::uint8_t percent);

/// The status of the session's task ("docker.update.status"; "Failed to update session task status").
Result<void> update_task_status(std::string_view status, const client::Client& client,
                                const client::ValidationSession& session);

/// Analysis "running" with `message` and `percent` when there is a session; a failure prints
/// "Warning: failed to update analysis stage: {error}" on standard error and is dropped.
void mark_analysis_running(std::string_view message, const client::ValidationSession* session,
                           std::uint8_t percent);

/// A failed step's error after analysis "error" (the error with its causes, 0) is sent best-effort;
/// success and a run without a session pass through.
template <class T>
Result<T> mark_analysis_failed(Result<T> step, const client::ValidationSession* session) {
    if (!step && session != nullptr) {
        (void)set_session_stage(*session, "analysis", "error", step.error().format_chain(), 0);
    }
    return step;
}

}  // namespace velmora::studio
