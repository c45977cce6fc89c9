/*
 * Describes each service record as a table of fields and reads it with read_struct. read_struct
 * accepts either an object keyed by field name or an array with one element per field in table
 * order. A field's Presence decides whether its key may be missing from the object and whether a
 * short array may end before it. In this file ValidationSession alone has a hand-written table
 * entry: its params arrive as a Params record and are folded by fold_params into a single
 * ParameterMap.
 */
#include "velmora/client/api_records.hpp"

#include "api_read_detail.hpp"

namespace velmora::client {

// Starts from the model's validation map when present, else from an empty map, then sets "model"
// from validate_params, replacing any "model" already in the map. For example, validation
// {"model": "a", "epochs": 3} with model "b" folds to epochs 3 and model "b".
ParameterMap fold_params(Params params) {
    ParameterMap map = params.model_params.validation ? std::move(*params.model_params.validation) : ParameterMap{};
    map.insert_or_assign("model", Parameter(std::move(params.validate_params.model)));
    return map;
}

}  // namespace velmora::client

namespace velmora::client::detail {

using P = Presence;

bool read_value(Reader& r, RpcError& out) {
    // Both members must be present; the array form is [code, message].
    static constexpr std::array fields{
        field<&RpcError::code>("code", P::Required),
        field<&RpcError::message>("message", P::Required),
    };
    return read_struct(r, out, fields, "RpcError");
}

bool read_value(Reader& r, LoginResult& out) {
    // A one-field table: the array form is a one-element array holding the token, and an empty
    // array fails with "invalid length 0, expected struct LoginResult with 1 element".
    static constexpr std::array fields{field<&LoginResult::token>("token", P::Required)};
    return read_struct(r, out, fields, "LoginResult");
}

bool read_value(Reader& r, Task& out) {
    // manage_type is the only key that may be missing from the object form; in the array form its
    // element is still needed, as the fifth of seven.
    static constexpr std::array fields{
        field<&Task::id>("id", P::Required),
        field<&Task::name>("name", P::Required),
        field<&Task::type>("type", P::Required),
        field<&Task::status>("status", P::Required),
        field<&Task::manage_type>("manage_type", P::Optional),
        field<&Task::instance_type>("instance_type", P::Required),
        field<&Task::date>("date", P::Required),
    };
    return read_struct(r, out, fields, "Task");
}

bool read_value(Reader& r, Artifact& out) {
    // The object key is modelType, which differs from the member's name; the array form is [name,
    // modelType].
    static constexpr std::array fields{
        field<&Artifact::name>("name", P::Required),
        field<&Artifact::model_type>("modelType", P::Required),
    };
    return read_struct(r, out, fields, "Artifact");
}

bool read_value(Reader& r, Experiment& out) {
    static constexpr std::array fields{
        field<&Experiment::id>("id", P::Required),
        field<&Experiment::project_id>("project_id", P::Required),
        field<&Experiment::name>("name", P::Required),
        field<&Experiment::description>("description", P::Required),
    };
    return read_struct(r, out, fields, "Experiment");
}

bool read_value(Reader& r, Project& out) {
    static constexpr std::array fields{
        field<&Project::id>("id", P::Required),
        field<&Project::name>("name", P::Required),
        field<&Project::description>("description", P::Required),
    };
    return read_struct(r, out, fields, "Project");
}

bool read_value(Reader& r, DatasetParams& out) {
    static constexpr std::array fields{
        field<&DatasetParams::dataset_id>("dataset_id", P::Required),
        field<&DatasetParams::annotation_set_id>("annotation_set_id", P::Required),
        field<&DatasetParams::train_group_name>("train_group_name", P::Required),
        field<&DatasetParams::val_group_name>("val_group_name", P::Required),
    };
    return read_struct(r, out, fields, "DatasetParams");
}

bool read_value(Reader& r, TrainingSessionParams& out) {
    // Both members are whole records read by their own tables, so each nested value may itself be
    // an object or an array.
    static constexpr std::array fields{
        field<&TrainingSessionParams::model_params>("model_params", P::Required),
        field<&TrainingSessionParams::dataset_params>("dataset_params", P::Required),
    };
    return read_struct(r, out, fields, "TrainingSessionParams");
}

bool read_value(Reader& r, TrainingSession& out) {
    static constexpr std::array fields{
        field<&TrainingSession::id>("id", P::Required),
        field<&TrainingSession::trainer_id>("trainer_id", P::Required),
        field<&TrainingSession::model>("model", P::Required),
        field<&TrainingSession::name>("name", P::Required),
        field<&TrainingSession::description>("description", P::Required),
        field<&TrainingSession::params>("params", P::Required),
        field<&TrainingSession::docker_task>("docker_task", P::Required),
    };
    return read_struct(r, out, fields, "TrainingSession");
}

bool read_value(Reader& r, ModelParams& out) {
    // validation may be missing from the object, but the array form still needs its one element.
    static constexpr std::array fields{field<&ModelParams::validation>("validation", P::Optional)};
    return read_struct(r, out, fields, "ModelParams");
}

bool read_value(Reader& r, ValidateParams& out) {
    static constexpr std::array fields{field<&ValidateParams::model>("model", P::Required)};
    return read_struct(r, out, fields, "ValidateParams");
}

bool read_value(Reader& r, Params& out) {
    static constexpr std::array fields{
        field<&Params::model_params>("model_params", P::Required),
        field<&Params::validate_params>("validate_params", P::Required),
    };
    return read_struct(r, out, fields, "Params");
}

namespace {
/// A session's "params", folded into one map as it is read.
bool read_folded_params(Reader& r, ValidationSession& out) {
    // The Params record is read in full, in object or array form, before folding, so a failure
    // inside it leaves out.params untouched.
    Params params;
    if (!read_value(r, params)) return false;
    out.params = fold_params(std::move(params));
    return true;
}
}  // namespace

bool read_value(Reader& r, ValidationSession& out) {
    // The params entry is a plain Field with its own reader because the record stores the folded
    // map rather than a Params member. It is still the seventh array element and takes part in the
    // duplicate and missing checks like the others.
    static constexpr std::array fields{
        field<&ValidationSession::id>("id", P::Required),
        field<&ValidationSession::description>("description", P::Required),
        field<&ValidationSession::dataset_id>("dataset_id", P::Required),
        field<&ValidationSession::experiment_id>("experiment_id", P::Required),
        field<&ValidationSession::training_session_id>("training_session_id", P::Required),
        field<&ValidationSession::gt_annotation_set_id>("gt_annotation_set_id", P::Required),
        Field<ValidationSession>{"params", P::Required, &read_folded_params},
        field<&ValidationSession::docker_task>("docker_task", P::Required),
    };
    return read_struct(r, out, fields, "ValidationSession");
}

bool read_value(Reader& r, NewValidationSession& out) {
    // val_session_id is Defaulted and last, so an object with only "id" and a one-element array
    // both leave it at its default.
    static constexpr std::array fields{
        field<&NewValidationSession::id>("id", P::Required),
        field<&NewValidationSession::val_session_id>("val_session_id", P::Defaulted),
    };
    return read_struct(r, out, fields, "NewValidationSession");
}

bool read_value(Reader& r, Job& out) {
    // Every field but the last may be left out of the object. Because task_id is required and
    // last, any array shorter than seven elements fails; a two-element array gives "invalid length
    // 2, expected struct Job with 7 elements".
    static constexpr std::array fields{
        field<&Job::code>("code", P::Defaulted),
        field<&Job::title>("title", P::Defaulted),
        field<&Job::job_name>("job_name", P::Defaulted),
        field<&Job::job_id>("job_id", P::Defaulted),
        field<&Job::state>("state", P::Defaulted),
        field<&Job::launch>("launch", P::Defaulted),
        field<&Job::task_id>("task_id", P::Required),
    };
    return read_struct(r, out, fields, "Job");
}

}  // namespace velmora::client::detail
