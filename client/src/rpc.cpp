/*
 * Parses a JSON-RPC reply body into a typed RpcResponse. from_json builds a reader with a depth
 * limit, read_envelope reads the envelope members through a static field table, and the reader
 * must then finish. Any failure becomes a JsonFailure that carries the reader's message, line and
 * column. The template body exists only in this file, so from_json is explicitly instantiated here
 * for each listed result type.
 */
#include "velmora/client/rpc.hpp"

#include "api_read_detail.hpp"

namespace velmora::client {
namespace detail {
namespace {

template <class T>
bool read_envelope(Reader& r, RpcResponse<T>& out) {
    // id and jsonrpc must be present, while error and result are optional, so an envelope may
    // carry either one.
    static constexpr std::array fields{
        field<&RpcResponse<T>::id>("id", Presence::Required),
        field<&RpcResponse<T>::jsonrpc>("jsonrpc", Presence::Required),
        field<&RpcResponse<T>::error>("error", Presence::Optional),
        field<&RpcResponse<T>::result>("result", Presence::Optional),
    };
    // The type name is passed for use in the reader's error text.
    return read_struct(r, out, fields, "RpcResponse");
}

}  // namespace
}  // namespace detail

template <class T>
std::expected<RpcResponse<T>, JsonFailure> RpcResponse<T>::from_json(std::string_view body) {
    // kMaxDepth bounds nesting, so a deeply nested body fails as a read error rather than
    // recursing without limit.
    json::Reader r(body, json::ReaderOptions{detail::kMaxDepth});
    RpcResponse<T> response;
    // The && short-circuits, so finish runs only after a successful envelope read; either failure
    // falls through to the reader's stored error.
    if (detail::read_envelope(r, response) && r.finish()) return response;
    json::ReadError error = r.take_error();
    return std::unexpected(JsonFailure{std::move(error.message), error.line, error.column});
}

// A new result type needs its own line here, or callers in other files will fail to link against
// from_json.
template struct RpcResponse<LoginResult>;
template struct RpcResponse<std::vector<Project>>;
template struct RpcResponse<std::vector<Experiment>>;
template struct RpcResponse<Experiment>;
template struct RpcResponse<std::vector<TrainingSession>>;
template struct RpcResponse<TrainingSession>;
template struct RpcResponse<std::vector<Artifact>>;
template struct RpcResponse<ValidationSession>;
template struct RpcResponse<NewValidationSession>;
template struct RpcResponse<std::string>;
template struct RpcResponse<SamplesCountResult>;
template struct RpcResponse<SamplesListResult>;
template struct RpcResponse<std::vector<Label>>;
template struct RpcResponse<Task>;
template struct RpcResponse<Job>;
template struct RpcResponse<nlohmann::ordered_json>;

}  // namespace velmora::client
