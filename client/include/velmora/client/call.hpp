#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/client/client.hpp"
#include "velmora/client/error.hpp"
#include "velmora/client/rpc.hpp"
#include "velmora/client/transport.hpp"

namespace velmora::client {

// The JSON-RPC call of every service method, and the token helpers around it. Calls block the
// calling thread; the token is copied under the client's shared lock and replaced under its
// exclusive one, and no lock is held while a request is on the network.

/// A copy of the client's token (empty when there is none).
std::string current_token(const Client& client);
/// A copy of one claim of the token: `EmptyToken`, `InvalidToken` (not three parts, payload not
/// strict unpadded standard Base64, no such claim) or `JsonError` (payload not a JSON object).
std::expected<nlohmann::ordered_json, ClientError> read_token_claim(const Client& client, std::string_view name);
/// The "exp" claim as a UTC time; `InvalidToken` unless it is an integer in the signed 64-bit range.
std::expected<std::chrono::sys_seconds, ClientError> token_expiration(const Client& client);
/// The "username" claim; `InvalidToken` unless it is a string.
std::expected<std::string, ClientError> token_username(const Client& client);
/// Renews the token with "auth.refresh" when it expires within the hour (or has expired).
std::expected<void, ClientError> ensure_fresh_token(const Client& client);
/// Sends "auth.refresh" with the token's user name and installs the new token, then stores it (a
/// storage failure is only logged). On failure the old token stays.
std::expected<void, ClientError> renew_token(const Client& client);
/// Stores the current token in the client's storage (`StorageError` when that fails). Nothing is
/// ever written elsewhere.
std::expected<void, ClientError> save_token(const Client& client);

namespace detail {
/// Reads one reply body (the token sent with it is given for redaction); stores the result itself.
using ReplyReader = std::function<std::expected<void, ClientError>(std::string_view body, std::string_view token)>;
/// The retry loop: POSTs `body` to the client's "/api" on `http` up to VELMORA_MAX_RETRIES + 1 times
/// with back-off, and hands the deciding reply to `read`.
std::expected<void, ClientError> rpc_exchange(const Client& client, const HttpClient& http, std::string_view method,
                                              const std::string& body, const ReplyReader& read);
/// The error of an unreadable reply, after its error log line.
ClientError invalid_reply(std::string_view method, std::string_view body, std::string_view token, JsonFailure error);
/// Whether a method creates something on the service, so that a retry could create it twice.
bool creates_on_service(std::string_view method) noexcept;
}  // namespace detail

/// Reads a reply body as the envelope over `T`: `JsonError` (logged with the body redacted),
/// `RpcError` when it holds an error object, `InvalidResponse` when it holds no result.
template <class T>
std::expected<T, ClientError> read_rpc_response(std::string_view body, std::string_view method,
                                                std::string_view token = {}) {
    auto parsed = RpcResponse<T>::from_json(body);
    if (!parsed) return std::unexpected(detail::invalid_reply(method, body, token, std::move(parsed.error())));
    if (parsed->error) return std::unexpected(ClientError::RpcError{parsed->error->code, parsed->error->message});
    if (!parsed->result) return std::unexpected(ClientError::InvalidResponse{});
    return std::move(*parsed->result);
}

/// The call without the token check: "auth.login" and "auth.refresh" only.
template <class T, class P>
std::expected<T, ClientError> rpc_with_retry_unchecked(const Client& client, const HttpClient& http,
                                                       std::string_view method, std::optional<P> params) {
    RpcRequest<P> request;
    request.method = std::string(method);
    request.params = std::move(params);
    std::optional<T> result;
    auto done = detail::rpc_exchange(client, http, method, request.to_json(),
                                     [&](std::string_view body, std::string_view token) -> std::expected<void, ClientError> {
                                         auto read = read_rpc_response<T>(body, method, token);
                                         if (!read) return std::unexpected(std::move(read.error()));
                                         result = std::move(*read);
                                         return {};
                                     });
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(*result);
}

/// The call of every service method: `ensure_fresh_token`, then the retried exchange on `http`
/// (the client's API client for every method but "samples.list").
template <class T, class P>
std::expected<T, ClientError> rpc_with_retry(const Client& client, const HttpClient& http, std::string_view method,
                                             std::optional<P> params) {
    if (auto fresh = ensure_fresh_token(client); !fresh) return std::unexpected(std::move(fresh.error()));
    return rpc_with_retry_unchecked<T, P>(client, http, method, std::move(params));
}

}  // namespace velmora::client
