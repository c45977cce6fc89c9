/*
 * Sends a Studio validation session's stage updates and task status over the client's RPC calls,
 * keeping no state between calls. init_session_stages declares the four stages and then marks each
 * pending. set_session_stage builds its own client from the environment for every update, while
 * update_task_status uses the caller's client. mark_analysis_running wraps set_session_stage and
 * only prints its failure. Client errors become ErrorReports that carry the client's display text
 * plus a context naming the failed step.
 */
#include "studio/stages.hpp"

#include <cstdio>
#include <optional>

#include "studio/studio_client.hpp"
#include "velmora/client/call.hpp"
#include "velmora/client/sessions.hpp"
#include "velmora/common/log.hpp"

namespace velmora::studio {

namespace {

// Log target shared by the pending-stage warning and the task-status info line below.
constexpr const char* kPublishTarget = "velmora_validator::publish";

// The client's display text is the message and `context` is layered on top, so format_chain shows
// both.
ErrorReport client_failure(const client::ClientError& error, const char* context) {
    return ErrorReport(error.display()).context(context);
}

}  // namespace

// Order is kept and duplicate keys are not merged, e.g. {{"download","Download Assets"}} gives one
// map {"download": "Download Assets"}.
std::vector<client::StringMap> stage_descriptor_maps(const std::vector<std::pair<std::string, std::string>>& stages) {
    std::vector<client::StringMap> maps;
    maps.reserve(stages.size());
    for (const auto& [key, label] : stages) maps.push_back({{key, label}});
    return maps;
}

Result<void> init_session_stages(const client::Client& client, const client::ValidationSession& session) {
    const auto task = session.docker_task.id;
    // These keys must match the literal list used for the pending updates below, or a declared
    // stage is left without a status.
    client::TaskStagesParams params{task, stage_descriptor_maps({{"download", "Download Assets"},
                                                                 {"inference", "Run Inference"},
                                                                 {"upload", "Upload Results"},
                                                                 {"analysis", "Run Analysis"}})};
    auto declared = client::rpc_with_retry<client::Task, client::TaskStagesParams>(client, *client.api_http(),
                                                                                   "status.stages", params);
    // A failed declaration returns before any pending update is sent.
    if (!declared) return std::unexpected(client_failure(declared.error(), "Failed to set session stages"));
    // A pending update that fails only warns, so a session whose declaration succeeded still
    // counts as initialised.
    for (const char* stage : {"download", "inference", "upload", "analysis"}) {
        if (auto pending = client::update_stage(client, task, stage, "pending", "Pending", 0); !pending) {
            VELMORA_WARN(kPublishTarget, "Failed to initialise session stage as pending; continuing")
                .field("stage", stage)
                .field("error", pending.error().display());
        }
    }
    return {};
}

Result<void> set_session_stage(const client::ValidationSession& session, std::string_view stage,
                               std::string_view status, std::string_view message, std::uint8_t percent) {
    // A new client is built on every call, so TOKEN and URL are re-read each time; URL alone
    // yields the default client.
    auto client = studio_client_from_env();
    if (!client) return std::unexpected(std::move(client).error());
    auto sent = client::update_stage(*client, session.docker_task.id, stage, status, message, percent);
    if (!sent) return std::unexpected(client_failure(sent.error(), "Failed to update session stage"));
    return {};
}

Result<void> update_task_status(std::string_view status, const client::Client& client,
                                const client::ValidationSession& session) {
    client::TaskStatusParams params{session.docker_task.id, std::string(status)};
    auto sent = client::rpc_with_retry<client::Task, client::TaskStatusParams>(client, *client.api_http(),
                                                                               "docker.update.status", params);
    if (!sent) return std::unexpected(client_failure(sent.error(), "Failed to update session task status"));
    VELMORA_INFO(kPublishTarget, "Session task status updated")
        .field("task_id", session.docker_task.id)
        .field("status", std::string(status));
    return {};
}

// A null session means the run has no Studio session, and nothing is sent.
void mark_analysis_running(std::string_view message, const client::ValidationSession* session, std::uint8_t percent) {
    if (session == nullptr) return;
    if (auto sent = set_session_stage(*session, "analysis", "running", message, percent); !sent) {
        // format_chain includes the context and the causes, not just the client's display text.
        std::fprintf(stderr, "Warning: failed to update analysis stage: %s\n", sent.error().format_chain().c_str());
    }
}

}  // namespace velmora::studio
