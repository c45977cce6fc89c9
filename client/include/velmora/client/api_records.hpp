#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/client/api_datetime.hpp"
#include "velmora/client/api_parameter.hpp"
#include "velmora/client/ids.hpp"

namespace velmora::client {

// Records of the service's replies. Each is read from a JSON object (keys exact, other keys skipped,
// a repeated key refused, the first missing required key named, null as absent for optional
// fields) or from a JSON array of its fields in declaration order; see `from_json` in api_read.hpp.

/// The result of "auth.login" and "auth.refresh". The token is a credential: never logged.
struct LoginResult {
    std::string token;
};

/// The task that carries a session's processing stages.
struct Task {
    std::uint64_t id = 0;
    std::string name;
    std::string type;
    std::string status;
    std::optional<std::string> manage_type;
    std::string instance_type;
    DateTime date{};
};

/// One file produced by a training session (its second key is "modelType").
struct Artifact {
    std::string name;
    std::string model_type;
};

/// An experiment (the service's "trainer").
struct Experiment {
    std::uint64_t id = 0;
    std::uint64_t project_id = 0;
    std::string name;
    std::string description;
};

struct Project {
    std::uint64_t id = 0;
    std::string name;
    std::string description;
};

/// The dataset a training session used.
struct DatasetParams {
    std::uint64_t dataset_id = 0;
    std::uint64_t annotation_set_id = 0;
    std::string train_group_name;
    std::string val_group_name;
};

/// The settings a training session was run with.
struct TrainingSessionParams {
    ParameterMap model_params;
    DatasetParams dataset_params;
};

struct TrainingSession {
    std::uint64_t id = 0;
    std::uint64_t trainer_id = 0;  // the session's experiment
    std::string model;
    std::string name;
    std::string description;
    TrainingSessionParams params;
    Task docker_task;
};

/// The "model_params" object of a validation session's parameters.
struct ModelParams {
    std::optional<ParameterMap> validation;
};

struct ValidateParams {
    std::string model;
};

/// A validation session's "params" as sent; a session keeps them folded into one map (`fold_params`).
struct Params {
    ModelParams model_params;
    ValidateParams validate_params;
};

/// The "validation" map of `model_params` (or an empty map) with "model" set to the validate model.
ParameterMap fold_params(Params params);

/// The result of "validate.session.get".
struct ValidationSession {
    std::uint64_t id = 0;
    std::string description;
    std::uint64_t dataset_id = 0;
    std::uint64_t experiment_id = 0;
    std::uint64_t training_session_id = 0;
    std::uint64_t gt_annotation_set_id = 0;
    ParameterMap params;  // folded: the validation entries plus "model"
    Task docker_task;
};

/// The result of "cloud.server.start".
struct NewValidationSession {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> val_session_id;
};

/// The result of "job.run": every field but `task_id` defaults when its key is missing.
struct Job {
    std::string code;
    std::string title;
    std::string job_name;
    std::string job_id;
    std::string state;
    std::optional<DateTime> launch;
    TaskID task_id;
};

/// Narrows `items` to the entries whose name contains `query` under full Unicode lower-casing (all of
/// them for an empty query) and orders them: exact name first, then case-folded match, then shorter
/// names, then byte order; ties keep their order.
std::vector<Project> filter_by_name(std::vector<Project> items, std::string_view query);
std::vector<Experiment> filter_by_name(std::vector<Experiment> items, std::string_view query);
std::vector<TrainingSession> filter_by_name(std::vector<TrainingSession> items, std::string_view query);

}  // namespace velmora::client
