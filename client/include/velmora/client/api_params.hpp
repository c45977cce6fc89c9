#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/client/api_parameter.hpp"

namespace velmora::client {

// Parameter records of the service's methods. Each is written as a compact JSON object, members in
// declaration order, optional members left out when absent (never null), identifiers as bare numbers.

/// Text to text with no member order ("auth.login", "auth.refresh", a job's environment).
using StringMap = std::unordered_map<std::string, std::string>;
/// "auth.login": "username" and "password".
using LoginParams = StringMap;
/// "auth.refresh": "username".
using RefreshParams = StringMap;
/// One key (which depends on the method) mapped to an object's id.
using IdMapParams = std::unordered_map<std::string, std::uint64_t>;

/// "status.stages".
struct TaskStagesParams {
    std::uint64_t docker_task_id = 0;
    std::vector<StringMap> stages;  // left out when empty
};
/// The four stages of a validation run, each key mapped to its title, in their order.
std::vector<StringMap> validation_stages();

/// "status.update".
struct StageUpdateParams {
    std::optional<std::uint64_t> docker_task_id;
    std::string stage;
    std::optional<std::string> status;
    std::optional<std::string> description;
    std::optional<std::string> message;
    std::uint8_t percentage = 0;
};

/// "docker.update.status".
struct TaskStatusParams {
    std::uint64_t docker_task_id = 0;
    std::string status;
};

/// "validate.session.metrics".
struct ValidationMetricsParams {
    std::optional<std::uint64_t> trainer_session_id;
    std::optional<std::uint64_t> validate_session_id;
    ParameterMap metrics;
};

/// "samples.count" and "samples.list".
struct SampleQueryParams {
    std::uint64_t dataset_id = 0;
    std::optional<std::uint64_t> annotation_set_id;
    std::optional<std::string> continue_token;
    std::vector<std::string> types;        // left out when empty
    std::vector<std::string> group_names;  // left out when empty
    std::optional<std::string> tag;
    std::optional<std::uint32_t> limit;
};

/// "job.run".
struct JobRunParams {
    std::string name;
    std::string job_name;
    StringMap env;
    ParameterMap data;
};

/// "label.list": "dataset_id" and, when given, "tag", in that order.
nlohmann::ordered_json label_list_params(std::uint64_t dataset_id, const std::optional<std::string>& tag);
/// "val.data.download": "session_id" then "filename".
nlohmann::ordered_json session_file_params(std::uint64_t session_id, std::string_view filename);
/// The whole body of "val.data.download", whose envelope writes "jsonrpc" before "id".
std::string session_file_download_body(std::uint64_t session_id, std::string_view filename);

void append_json(std::string& out, const StringMap& map);
void append_json(std::string& out, const IdMapParams& map);
void append_json(std::string& out, const TaskStagesParams& params);
void append_json(std::string& out, const StageUpdateParams& params);
void append_json(std::string& out, const TaskStatusParams& params);
void append_json(std::string& out, const ValidationMetricsParams& params);
void append_json(std::string& out, const SampleQueryParams& params);
void append_json(std::string& out, const JobRunParams& params);
/// A generic object ("cloud.server.start", "label.list"), members in insertion order.
void append_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace velmora::client
