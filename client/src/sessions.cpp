/*
 * Wraps session-related JSON-RPC methods as typed calls, each sent through rpc_with_retry on the
 * Client's API HTTP client. The getters share one helper that sends a single id under a key chosen
 * per method. update_stage sends a stage report and drops the Task the server returns.
 * create_validation_session builds its params object with validation_session_params and turns a
 * 401 or 403 RPC error into PermissionDenied.
 */
#include "velmora/client/sessions.hpp"

#include "velmora/client/call.hpp"

namespace velmora::client {
namespace {

template <class T>
std::expected<T, ClientError> get_by_id(const Client& client, std::string_view method, const char* key,
                                        std::uint64_t id) {
    // The params hold one key and id pair; for example, training_session(client, 7) sends
    // {"trainer_session_id": 7} to trainer.session.get.
    return rpc_with_retry<T, IdMapParams>(client, *client.api_http(), method, IdMapParams{{key, id}});
}

}  // namespace

std::expected<TrainingSession, ClientError> training_session(const Client& client, TrainingSessionID id) {
    return get_by_id<TrainingSession>(client, "trainer.session.get", "trainer_session_id", id.value());
}

std::expected<ValidationSession, ClientError> validation_session(const Client& client, ValidationSessionID id) {
    return get_by_id<ValidationSession>(client, "validate.session.get", "validate_session_id", id.value());
}

std::expected<std::vector<Artifact>, ClientError> training_session_artifacts(const Client& client,
                                                                             TrainingSessionID id) {
    // The key spelling differs from the one training_session uses; each method's key is passed as
    // it stands.
    return get_by_id<std::vector<Artifact>>(client, "trainer.get_artifacts", "training_session_id", id.value());
}

std::expected<void, ClientError> update_stage(const Client& client, std::uint64_t docker_task_id,
                                              std::string_view stage, std::string_view status,
                                              std::string_view message, std::uint8_t percentage) {
    StageUpdateParams params;
    params.docker_task_id = docker_task_id;
    params.stage = std::string(stage);
    params.status = std::string(status);
    params.message = std::string(message);
    params.percentage = percentage;
    auto task = rpc_with_retry<Task, StageUpdateParams>(client, *client.api_http(), "status.update", std::move(params));
    // Only success or the error matters here; the returned Task is discarded.
    if (!task) return std::unexpected(std::move(task.error()));
    return {};
}

nlohmann::ordered_json validation_session_params(const NewValidationSessionRequest& r) {
    nlohmann::ordered_json params;
    params["type"] = "validation";
    params["name"] = r.name;
    params["project_id"] = r.project_id;
    params["training_session_id"] = r.training_session_id.value();
    params["model_file"] = r.model_file;
    params["val_type"] = r.val_type;
    params["is_local"] = r.is_local;
    params["is_kubernetes"] = r.is_kubernetes;
    // The request's params are nested one level deeper, under a "params" member inside "params".
    params["params"] = nlohmann::ordered_json{{"params", to_json_value(r.params)}};
    // Optional members are written only when set, so absent ones are left out of the object rather
    // than sent as null.
    if (r.description) params["description"] = *r.description;
    if (r.dataset_id) params["dataset_id"] = r.dataset_id->value();
    if (r.annotation_set_id) params["annotation_set_id"] = r.annotation_set_id->value();
    if (r.snapshot_id) params["snapshot_id"] = *r.snapshot_id;
    return params;
}

std::expected<NewValidationSession, ClientError> create_validation_session(const Client& client,
                                                                           NewValidationSessionRequest request) {
    constexpr std::string_view kMethod = "cloud.server.start";
    auto params = validation_session_params(request);
    auto created = rpc_with_retry<NewValidationSession, nlohmann::ordered_json>(client, *client.api_http(), kMethod,
                                                                               std::move(params));
    if (!created) {
        // Only RPC codes 401 and 403 are remapped, to a PermissionDenied that names the method;
        // every other error, and success, is returned unchanged.
        if (const auto* rpc = created.error().get_if<ClientError::RpcError>(); rpc && (rpc->code == 401 || rpc->code == 403)) {
            return std::unexpected(ClientError::PermissionDenied{std::string(kMethod)});
        }
    }
    return created;
}

}  // namespace velmora::client
