/*
 * Overloads of `dump` map each scalar and record type to `nlohmann::json`, and `put` writes one
 * field into an object. The optional overload of `put` is the one that drops absent fields.
 * Because `nlohmann::json` keeps keys in sorted order, the order in which fields are written does
 * not affect the result. Overloads that call each other are declared before their bodies, so every
 * call finds its target.
 */
#pragma once

// A writer of the reply records for tests: each record as a plain JSON object under its wire keys,
// absent optional fields left out, instants in UTC, 32-bit floats by their shortest text. Fixtures
// are compared with it after `jq -S`.

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/client/api_params.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/api_samples.hpp"
#include "velmora/client/rpc.hpp"

namespace velmora::client {

using Json = nlohmann::json;

inline Json dump(std::uint64_t v) { return v; }
inline Json dump(std::uint32_t v) { return v; }
inline Json dump(bool v) { return v; }
inline Json dump(double v) { return v; }
inline Json dump(const std::string& v) { return v; }
// `to_chars` without a format gives the shortest text that round-trips the float. For example,
// 0.1f becomes 0.1 rather than 0.10000000149011612. Parsing that text back stores the short form.
inline Json dump(float v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return Json::parse(std::string(buf, end));
}
inline Json dump(DateTime v) { return format_rfc3339(v); }
// A TaskID is written as its bare integer.
inline Json dump(const TaskID& v) { return v.value; }
// Re-parsing turns the insertion-ordered value into a plain Json with sorted keys.
inline Json dump(const nlohmann::ordered_json& v) { return Json::parse(v.dump()); }
// These declarations let the Parameter, ParameterMap and vector overloads call each other.
Json dump(const Parameter& v);
Json dump(const ParameterMap& v);

template <class T>
Json dump(const std::vector<T>& items);

inline Json dump(const Parameter& v) {
    return std::visit(
        [](const auto& x) -> Json {
            using X = std::decay_t<decltype(x)>;
            // Arrays are dumped element by element and maps go to the ParameterMap overload. Every
            // other alternative is converted directly by Json's constructor.
            if constexpr (std::is_same_v<X, Parameter::Array>) {
                Json a = Json::array();
                for (const auto& item : x) a.push_back(dump(item));
                return a;
            } else if constexpr (std::is_same_v<X, ParameterMap>) {
                return dump(x);
            } else {
                return Json(x);
            }
        },
        v.value);
}
inline Json dump(const ParameterMap& v) {
    Json o = Json::object();
    for (const auto& [k, item] : v) o[k] = dump(item);
    return o;
}

/// Sets `key` when the value is present.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& v) {
    // Chosen over the plain overload for optionals. An empty optional leaves the key out rather
    // than writing null.
    if (v) j[key] = dump(*v);
}
template <class T>
void put(Json& j, const char* key, const T& v) {
    j[key] = dump(v);
}

inline Json dump(const LoginResult& v) { return {{"token", v.token}}; }
inline Json dump(const RpcError& v) { return {{"code", v.code}, {"message", v.message}}; }
inline Json dump(const Task& v) {
    Json j{{"id", v.id}, {"name", v.name}, {"type", v.type}, {"status", v.status}, {"instance_type", v.instance_type}};
    put(j, "manage_type", v.manage_type);
    put(j, "date", v.date);
    return j;
}
// This record uses the camelCase wire key "modelType".
inline Json dump(const Artifact& v) { return {{"name", v.name}, {"modelType", v.model_type}}; }
inline Json dump(const Experiment& v) {
    return {{"id", v.id}, {"project_id", v.project_id}, {"name", v.name}, {"description", v.description}};
}
inline Json dump(const Project& v) { return {{"id", v.id}, {"name", v.name}, {"description", v.description}}; }
inline Json dump(const DatasetParams& v) {
    return {{"dataset_id", v.dataset_id},
            {"annotation_set_id", v.annotation_set_id},
            {"train_group_name", v.train_group_name},
            {"val_group_name", v.val_group_name}};
}
inline Json dump(const TrainingSession& v) {
    Json j{{"id", v.id}, {"trainer_id", v.trainer_id}, {"model", v.model}, {"name", v.name},
           {"description", v.description}};
    // The two parameter groups nest under "params".
    j["params"] = {{"model_params", dump(v.params.model_params)}, {"dataset_params", dump(v.params.dataset_params)}};
    j["docker_task"] = dump(v.docker_task);
    return j;
}
inline Json dump(const ValidationSession& v) {
    Json j{{"id", v.id},
           {"description", v.description},
           {"dataset_id", v.dataset_id},
           {"experiment_id", v.experiment_id},
           {"training_session_id", v.training_session_id},
           {"gt_annotation_set_id", v.gt_annotation_set_id}};
    j["params"] = dump(v.params);
    j["docker_task"] = dump(v.docker_task);
    return j;
}
// Params are folded first and dumped as the folded result.
inline Json dump(const Params& v) { return dump(fold_params(v)); }
inline Json dump(const NewValidationSession& v) {
    Json j{{"id", v.id}};
    put(j, "val_session_id", v.val_session_id);
    return j;
}
inline Json dump(const Job& v) {
    Json j{{"code", v.code},       {"title", v.title}, {"job_name", v.job_name},
           {"job_id", v.job_id},   {"state", v.state}, {"task_id", v.task_id.value}};
    put(j, "launch", v.launch);
    return j;
}
inline Json dump(const SamplesCountResult& v) { return {{"total", v.total}}; }
inline Json dump(const Label& v) {
    Json j{{"id", v.id}, {"index", v.index}, {"name", v.name}};
    put(j, "dataset_id", v.dataset_id);
    put(j, "color", v.color);
    return j;
}
inline Json dump(const Box2d& v) {
    // `j` starts as null. If every field is absent, this dumps null, whereas Annotation, which
    // starts from an object, gives {}.
    Json j;
    put(j, "h", v.h);
    put(j, "w", v.w);
    put(j, "x", v.x);
    put(j, "y", v.y);
    return j;
}
inline Json dump(const Box3d& v) {
    Json j;
    put(j, "x", v.x);
    put(j, "y", v.y);
    put(j, "z", v.z);
    put(j, "w", v.w);
    put(j, "h", v.h);
    put(j, "l", v.l);
    return j;
}
inline Json dump(const SampleFile& v) {
    Json j{{"type", v.type}};
    put(j, "url", v.url);
    put(j, "filename", v.filename);
    put(j, "data", v.data);
    return j;
}
// A point is a two-element array [x, y].
inline Json dump(const Point& v) { return Json::array({dump(v.x), dump(v.y)}); }
inline Json dump(const Annotation& v) {
    Json j = Json::object();
    put(j, "sample_id", v.sample_id);
    put(j, "label_index", v.label_index);
    put(j, "name", v.name);
    put(j, "sequence_name", v.sequence_name);
    put(j, "group_name", v.group_name);
    put(j, "object_id", v.object_id);
    put(j, "label_name", v.label_name);
    put(j, "category_frequency", v.category_frequency);
    put(j, "polygon", v.polygon);
    put(j, "frame_number", v.frame_number);
    put(j, "box2d", v.box2d);
    put(j, "box3d", v.box3d);
    put(j, "iscrowd", v.iscrowd);
    return j;
}
inline Json dump(const Sample& v) {
    // "files" and "annotations" are always written, as [] when empty.
    Json j{{"files", dump(v.files)}, {"annotations", dump(v.annotations)}};
    put(j, "id", v.id);
    // "location" appears only when set. Its "gps" and "imu" appear only when present, so a
    // location with neither dumps as {}.
    if (v.location) {
        Json location = Json::object();
        if (v.location->gps) location["gps"] = {{"lat", v.location->gps->lat}, {"lon", v.location->gps->lon}};
        if (v.location->imu) {
            location["imu"] = {
                {"roll", v.location->imu->roll}, {"pitch", v.location->imu->pitch}, {"yaw", v.location->imu->yaw}};
        }
        j["location"] = location;
    }
    put(j, "group", v.group);
    put(j, "sequence_name", v.sequence_name);
    put(j, "sequence_uuid", v.sequence_uuid);
    put(j, "sequence_description", v.sequence_description);
    put(j, "uuid", v.uuid);
    put(j, "image_name", v.image_name);
    put(j, "image_url", v.image_url);
    put(j, "source", v.source);
    put(j, "degradation", v.degradation);
    put(j, "neg_label_indices", v.neg_label_indices);
    put(j, "not_exhaustive_label_indices", v.not_exhaustive_label_indices);
    put(j, "frame_number", v.frame_number);
    put(j, "width", v.width);
    put(j, "height", v.height);
    put(j, "date", v.date);
    return j;
}
inline Json dump(const SamplesListResult& v) {
    Json j{{"samples", dump(v.samples)}};
    put(j, "continue_token", v.continue_token);
    return j;
}
template <class T>
Json dump(const RpcResponse<T>& v) {
    // "error" and "result" each appear only when present.
    Json j{{"id", v.id}, {"jsonrpc", v.jsonrpc}};
    put(j, "error", v.error);
    put(j, "result", v.result);
    return j;
}

template <class T>
Json dump(const std::vector<T>& items) {
    // An empty vector gives [].
    Json a = Json::array();
    for (const auto& item : items) a.push_back(dump(item));
    return a;
}

}  // namespace velmora::client
