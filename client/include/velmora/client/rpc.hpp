#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/client/api_params.hpp"
#include "velmora/client/error.hpp"

namespace velmora::client {

/// The envelope's "params" of a method that takes none ("project.list"): always written as null.
struct NoParams {};

/// A JSON-RPC 2.0 request over the parameter record `P`. Never logged.
template <class P>
struct RpcRequest {
    std::uint64_t id = 0;
    std::string jsonrpc = "2.0";
    std::string method;
    std::optional<P> params;

    /// The compact body: "id", "jsonrpc", "method", "params" (null when absent), no white space.
    std::string to_json() const;
};

/// The error object of a reply.
struct RpcError {
    std::int32_t code = 0;
    std::string message;
};

/// A JSON-RPC 2.0 reply over the result record `T`. Neither `id` (a JSON string) nor `jsonrpc` is
/// checked against anything.
template <class T>
struct RpcResponse {
    std::string id;
    std::string jsonrpc;
    std::optional<RpcError> error;
    std::optional<T> result;

    /// Reads the whole reply body in one pass. On failure the reader's message and place; nothing
    /// of the reply is kept. Defined for every result type of `kRpcMethods`.
    static std::expected<RpcResponse, JsonFailure> from_json(std::string_view body);
};

/// One method of the service: its name, the parameter record it takes and the result it gives.
struct RpcMethod {
    std::string_view method;
    std::string_view params;
    std::string_view result;
};

/// The service's methods the client calls.
inline constexpr std::array<RpcMethod, 20> kRpcMethods{{
    {"auth.login", "LoginParams", "LoginResult"},
    {"auth.refresh", "RefreshParams", "LoginResult"},
    {"project.list", "none", "list of Project"},
    {"trainer.list2", "IdMapParams project_id", "list of Experiment"},
    {"trainer.get", "IdMapParams trainer_id", "Experiment"},
    {"trainer.session.list", "IdMapParams trainer_id", "list of TrainingSession"},
    {"trainer.session.get", "IdMapParams trainer_session_id", "TrainingSession"},
    {"trainer.get_artifacts", "IdMapParams training_session_id", "list of Artifact"},
    {"validate.session.get", "IdMapParams validate_session_id", "ValidationSession"},
    {"cloud.server.start", "generic object", "NewValidationSession"},
    {"validate.session.metrics", "ValidationMetricsParams", "string"},
    {"samples.count", "SampleQueryParams", "SamplesCountResult"},
    {"samples.list", "SampleQueryParams", "SamplesListResult"},
    {"label.list", "generic object", "list of Label"},
    {"status.stages", "TaskStagesParams", "Task"},
    {"status.update", "StageUpdateParams", "Task"},
    {"docker.update.status", "TaskStatusParams", "Task"},
    {"job.run", "JobRunParams", "Job"},
    {"val.data.upload", "multipart form", "generic value"},
    {"val.data.download", "SessionFileParams", "file bytes"},
}};

inline void append_json(std::string& out, const NoParams&) { out += "null"; }

namespace detail {
void append_request_head(std::string& out, std::uint64_t id, std::string_view jsonrpc, std::string_view method);
}  // namespace detail

template <class P>
std::string RpcRequest<P>::to_json() const {
    std::string out;
    out.reserve(96);
    detail::append_request_head(out, id, jsonrpc, method);
    if (params) {
        append_json(out, *params);
    } else {
        out += "null";
    }
    out.push_back('}');
    return out;
}

}  // namespace velmora::client
