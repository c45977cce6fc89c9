/*
 * Builds the JSON text of JSON-RPC requests and their parameters. Most parameter structs are
 * written through `ObjectWriter`, which opens the object on construction and closes it on
 * destruction. Absent optionals and empty string lists are left out. A few parameter sets are
 * instead built as `ordered_json` and written through `append_json_value`.
 * `detail::append_request_head` writes the request envelope up to "params":, leaving the caller to
 * write the params value and the final brace.
 */
#include "velmora/client/api_params.hpp"

#include "api_json_write.hpp"
#include "velmora/client/rpc.hpp"

namespace velmora::client {
namespace {

/// Writes members in order, with the separating commas.
class ObjectWriter {
public:
    // The closing brace is added only when the writer is destroyed, so `out` holds a complete
    // object only after the writer's scope ends. An early return still closes it.
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ~ObjectWriter() { out_.push_back('}'); }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Returns the output string so the caller writes the member's value right after the colon.
    // Exactly one value must follow before the next `key` call.
    std::string& key(std::string_view name) {
        if (!first_) out_.push_back(',');
        first_ = false;
        detail::append_json_string(out_, name);
        out_.push_back(':');
        return out_;
    }
    void u64(std::string_view name, std::uint64_t value) { detail::append_json_u64(key(name), value); }
    void u64(std::string_view name, const std::optional<std::uint64_t>& value) {
        if (value) u64(name, *value);
    }
    void text(std::string_view name, std::string_view value) { detail::append_json_string(key(name), value); }
    void text(std::string_view name, const std::string& value) { text(name, std::string_view(value)); }
    void text(std::string_view name, const std::optional<std::string>& value) {
        if (value) text(name, *value);
    }
    void texts(std::string_view name, const std::vector<std::string>& values) {
        // An empty list leaves the member out entirely, rather than writing [].
        if (values.empty()) return;
        std::string& out = key(name);
        out.push_back('[');
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k > 0) out.push_back(',');
            detail::append_json_string(out, values[k]);
        }
        out.push_back(']');
    }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

// Four single-entry maps of stage key to label, in the order the stages run.
std::vector<StringMap> validation_stages() {
    return {
        {{"download", "Download Assets"}},
        {{"inference", "Run Inference"}},
        {{"upload", "Upload Results"}},
        {{"analysis", "Run Analysis"}},
    };
}

nlohmann::ordered_json label_list_params(std::uint64_t dataset_id, const std::optional<std::string>& tag) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["dataset_id"] = dataset_id;
    // No "tag" member is written when the tag is absent.
    if (tag) params["tag"] = *tag;
    return params;
}

nlohmann::ordered_json session_file_params(std::uint64_t session_id, std::string_view filename) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["session_id"] = session_id;
    params["filename"] = std::string(filename);
    return params;
}

std::string session_file_download_body(std::uint64_t session_id, std::string_view filename) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["jsonrpc"] = "2.0";
    // Insertion order is kept, so the body reads
    // {"jsonrpc":"2.0","id":0,"method":"val.data.download","params":{"session_id":…,"filename":…}}.
    body["id"] = 0;
    body["method"] = "val.data.download";
    body["params"] = session_file_params(session_id, filename);
    std::string out;
    detail::append_json_value(out, body);
    return out;
}

void append_json(std::string& out, const StringMap& map) {
    ObjectWriter w(out);
    for (const auto& [key, value] : map) w.text(key, value);
}

void append_json(std::string& out, const IdMapParams& map) {
    ObjectWriter w(out);
    for (const auto& [key, value] : map) w.u64(key, value);
}

void append_json(std::string& out, const TaskStagesParams& params) {
    ObjectWriter w(out);
    w.u64("docker_task_id", params.docker_task_id);
    // With no stages the output is just {"docker_task_id":7}. The writer's destructor still adds
    // the closing brace.
    if (params.stages.empty()) return;
    std::string& list = w.key("stages");
    list.push_back('[');
    for (std::size_t k = 0; k < params.stages.size(); ++k) {
        if (k > 0) list.push_back(',');
        // Each stage map is written as a nested object by the `StringMap` overload.
        append_json(list, params.stages[k]);
    }
    list.push_back(']');
}

void append_json(std::string& out, const StageUpdateParams& params) {
    ObjectWriter w(out);
    w.u64("docker_task_id", params.docker_task_id);
    w.text("stage", params.stage);
    w.text("status", params.status);
    w.text("description", params.description);
    w.text("message", params.message);
    w.u64("percentage", params.percentage);
}

void append_json(std::string& out, const TaskStatusParams& params) {
    ObjectWriter w(out);
    w.u64("docker_task_id", params.docker_task_id);
    w.text("status", params.status);
}

void append_json(std::string& out, const ValidationMetricsParams& params) {
    ObjectWriter w(out);
    w.u64("trainer_session_id", params.trainer_session_id);
    w.u64("validate_session_id", params.validate_session_id);
    // The nested metrics object is written in place, right after the key, and closed before this
    // writer's own brace.
    append_json(w.key("metrics"), params.metrics);
}

void append_json(std::string& out, const SampleQueryParams& params) {
    ObjectWriter w(out);
    w.u64("dataset_id", params.dataset_id);
    w.u64("annotation_set_id", params.annotation_set_id);
    w.text("continue_token", params.continue_token);
    w.texts("types", params.types);
    w.texts("group_names", params.group_names);
    w.text("tag", params.tag);
    // Without a limit, no "limit" member is written.
    if (params.limit) w.u64("limit", *params.limit);
}

void append_json(std::string& out, const JobRunParams& params) {
    ObjectWriter w(out);
    w.text("name", params.name);
    w.text("job_name", params.job_name);
    // `env` and `data` are always written, even when empty, unlike the optional fields above.
    append_json(w.key("env"), params.env);
    append_json(w.key("data"), params.data);
}

void append_json(std::string& out, const nlohmann::ordered_json& value) { detail::append_json_value(out, value); }

namespace detail {
// With id 3, version "2.0" and method "m" this writes
// {"id":3,"jsonrpc":"2.0","method":"m","params": with no params value and no closing brace.
void append_request_head(std::string& out, std::uint64_t id, std::string_view jsonrpc, std::string_view method) {
    out += "{\"id\":";
    append_json_u64(out, id);
    out += ",\"jsonrpc\":";
    append_json_string(out, jsonrpc);
    out += ",\"method\":";
    append_json_string(out, method);
    out += ",\"params\":";
}
}  // namespace detail

}  // namespace velmora::client
