#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/client/api_parameter.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/client.hpp"
#include "velmora/client/error.hpp"
#include "velmora/client/ids.hpp"

namespace velmora::client {

// Session and stage calls: each checks the token, sends one JSON-RPC request (retried as the call
// does) and returns the reply's record as it came.

/// "trainer.session.get" with {"trainer_session_id": id}.
std::expected<TrainingSession, ClientError> training_session(const Client& client, TrainingSessionID id);
/// "validate.session.get" with {"validate_session_id": id}.
std::expected<ValidationSession, ClientError> validation_session(const Client& client, ValidationSessionID id);
/// "trainer.get_artifacts" with {"training_session_id": id}.
std::expected<std::vector<Artifact>, ClientError> training_session_artifacts(const Client& client,
                                                                             TrainingSessionID id);
/// "status.update" with the task, stage, status, message and percentage as given; the reply's task
/// is read and dropped.
std::expected<void, ClientError> update_stage(const Client& client, std::uint64_t docker_task_id,
                                              std::string_view stage, std::string_view status,
                                              std::string_view message, std::uint8_t percentage);

/// What "cloud.server.start" creates: a validation session of a training session.
struct NewValidationSessionRequest {
    std::string name;
    std::uint64_t project_id = 0;
    TrainingSessionID training_session_id;
    std::string model_file;
    std::string val_type;
    bool is_local = true;
    bool is_kubernetes = false;
    ParameterMap params;
    std::optional<std::string> description;
    std::optional<DatasetID> dataset_id;
    std::optional<AnnotationSetID> annotation_set_id;
    std::optional<std::uint64_t> snapshot_id;
};

/// "cloud.server.start". Error codes 401 and 403 give `PermissionDenied` "cloud.server.start".
/// Retried only where the service cannot have created the session (no connection, 408, 429, 503).
std::expected<NewValidationSession, ClientError> create_validation_session(const Client& client,
                                                                           NewValidationSessionRequest request);

/// The "cloud.server.start" params: the thirteen keys in their order, optional ones only when given.
nlohmann::ordered_json validation_session_params(const NewValidationSessionRequest& request);

}  // namespace velmora::client
