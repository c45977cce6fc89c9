/*
 * Sends JSON RPC calls to the service and manages the bearer token held by a Client. rpc_exchange
 * posts a prepared body to the client's "/api" URL. It retries chosen HTTP statuses and transport
 * failures after a backoff wait, then hands the final body, together with the token that was sent,
 * to a caller-supplied reader. The token helpers read the Client's shared token cell under its
 * mutex and decode claims from it. They use those claims to decide on renewal and to perform it
 * through the "auth.refresh" RPC, which swaps the token in the cell and writes it to storage when
 * storage exists.
 */
#include "velmora/client/call.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "detail/reply.hpp"
#include "velmora/client/api_records.hpp"
#include "velmora/client/retry.hpp"
#include "velmora/client/token.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"

namespace velmora::client {
namespace {

constexpr const char* kTarget = "velmora_client::client";

// The variable is read on every call rather than cached, so a changed VELMORA_MAX_RETRIES applies
// to the next RPC. When env_unsigned yields no value, the count is 5.
std::uint64_t max_retries_now() { return env_unsigned("VELMORA_MAX_RETRIES").value_or(5); }

// A wait as seconds with up to three decimals, trailing zeros dropped: 1.318s, 2s, 30.5s.
std::string seconds_text(std::chrono::milliseconds wait) {
    const auto ms = static_cast<std::uint64_t>(wait.count());
    // Whole seconds print with no decimals: 2000 ms gives "2s". The trimming loop below only runs
    // when ms % 1000 is non-zero, so it never empties the fraction.
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // Zero padding keeps place value: 30500 ms gives "500", which is trimmed to "5" for "30.5s".
    // 1318 ms gives "1.318s" and 45 ms gives "0.045s".
    std::string fraction = fmt::format("{:03}", ms % 1000);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}s", ms / 1000, fraction);
}

bool retried_status(long status, bool creates) {
    // A method that creates something is retried only where the service cannot have acted on it.
    if (creates) return status == 408 || status == 429 || status == 503;
    // A method that does not create anything is also retried on 500, 502 and 504.
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// For a creating method a timeout is not retried, because the request may have reached the
// service. Only a failed connection is retried.
bool retried_transport(HttpFailureKind kind, bool creates) {
    if (creates) return kind == HttpFailureKind::Connect;
    return kind == HttpFailureKind::Connect || kind == HttpFailureKind::Timeout;
}

// The token is passed in rather than read here, so rpc_exchange can give the reader the same token
// that went out with the request.
HttpRequest rpc_request(const Client& client, const std::string& body, const std::string& token) {
    HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/api", client.url());
    request.headers = {{"Accept", "application/json"},
                       {"Content-Type", "application/json"},
                       {"User-Agent", "Velmora Client"},
                       {"Authorization", detail::bearer(token)}};
    request.body = body;
    return request;
}

// attempt is 1 for the first retry, and backoff_delay picks the wait from it. The sleep blocks the
// calling thread for the whole wait.
void wait_before(std::uint64_t attempt, std::uint64_t retries, std::string_view method) {
    const auto wait = backoff_delay(attempt);
    VELMORA_WARN(kTarget, "Retry {}/{} for RPC '{}' after {}", attempt, retries, method, seconds_text(wait));
    std::this_thread::sleep_for(wait);
}

}  // namespace

// Only these two method names count as creating. Every other name gets the wider retry sets.
bool detail::creates_on_service(std::string_view method) noexcept {
    return method == "cloud.server.start" || method == "job.run";
}

// Logs through log_invalid_reply before wrapping the JSON failure, so a reader can return the
// result directly.
ClientError detail::invalid_reply(std::string_view method, std::string_view body, std::string_view token,
                                  JsonFailure error) {
    log_invalid_reply(method, body, token);
    return ClientError(std::move(error));
}

std::expected<void, ClientError> detail::rpc_exchange(const Client& client, const HttpClient& http,
                                                      std::string_view method, const std::string& body,
                                                      const ReplyReader& read) {
    const std::uint64_t retries = max_retries_now();
    const bool creates = creates_on_service(method);
    // Retries happen only while attempt < retries. With the default of 5 that allows at most 6
    // sends: attempt 0 plus five retries, each preceded by a wait.
    for (std::uint64_t attempt = 0;; ++attempt) {
        if (attempt > 0) wait_before(attempt, retries, method);
        // The token is re-read on every attempt, so a token replaced in the shared cell between
        // attempts is used on the next send.
        const std::string token = client.current_token();
        auto reply = http.send(rpc_request(client, body, token));
        if (!reply) {
            // Only an HttpError carries a failure kind that can be retried. Any other error is
            // returned at once.
            const auto* failure = reply.error().get_if<ClientError::HttpError>();
            if (failure && attempt < retries && retried_transport(failure->error.kind, creates)) {
                VELMORA_WARN(kTarget, "RPC '{}' transport error (retrying): {}", method,
                             failure->error.kind == HttpFailureKind::Timeout ? "timeout" : "connection failed");
                continue;
            }
            // The final error is logged here only when at least one retry happened. A failure on
            // the first try is returned without logging.
            if (attempt > 0) {
                VELMORA_ERROR(kTarget, "RPC '{}' failed after {} retries: {}", method, attempt,
                              failure ? failure->error.display() : reply.error().display());
            }
            return std::unexpected(std::move(reply.error()));
        }
        // A retryable status on the last allowed attempt is not retried. It falls through to the
        // reader, which decides how to report it.
        if (attempt < retries && retried_status(reply->status, creates)) {
            VELMORA_WARN(kTarget, "RPC '{}' failed with HTTP {} (retrying)", method, reply->status);
            continue;
        }
        // The reader receives the body and the exact token that was sent with it.
        auto done = read(reply->body, token);
        if (done && attempt > 0) VELMORA_DEBUG(kTarget, "RPC '{}' succeeded on retry {}", method, attempt);
        if (!done && attempt > 0) {
            VELMORA_ERROR(kTarget, "RPC '{}' failed after {} retries: {}", method, attempt, done.error().display());
        }
        return done;
    }
}

std::string current_token(const Client& client) { return client.current_token(); }

std::expected<nlohmann::ordered_json, ClientError> read_token_claim(const Client& client, std::string_view name) {
    // The shared lock is held while claims are decoded, so replace_token cannot change the token
    // mid-read. An empty token gives EmptyToken, a decode failure passes on token_claims' error,
    // and an absent claim gives InvalidToken.
    std::shared_lock lock(client.token_cell()->mutex);
    const std::string& token = client.token_cell()->token;
    if (token.empty()) return std::unexpected(ClientError::EmptyToken{});
    auto claims = token_claims(token);
    if (!claims) return std::unexpected(std::move(claims.error()));
    const auto it = claims->find(std::string(name));
    if (it == claims->end()) return std::unexpected(ClientError::InvalidToken{});
    return *it;
}

std::expected<std::chrono::sys_seconds, ClientError> token_expiration(const Client& client) {
    auto exp = read_token_claim(client, "exp");
    if (!exp) return std::unexpected(std::move(exp.error()));
    // A numeric exp is taken as whole seconds on the system clock. A string or fractional exp
    // falls through to InvalidToken.
    if (exp->is_number_integer()) return std::chrono::sys_seconds(std::chrono::seconds(exp->get<std::int64_t>()));
    if (exp->is_number_unsigned() && exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(exp->get<std::uint64_t>())));
    }
    return std::unexpected(ClientError::InvalidToken{});
}

std::expected<std::string, ClientError> token_username(const Client& client) {
    auto name = read_token_claim(client, "username");
    if (!name) return std::unexpected(std::move(name.error()));
    // username must be a JSON string. A number or object gives InvalidToken.
    if (!name->is_string()) return std::unexpected(ClientError::InvalidToken{});
    return name->get<std::string>();
}

std::expected<void, ClientError> ensure_fresh_token(const Client& client) {
    auto expiry = token_expiration(client);
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    // Renewal runs unless the expiry is later than one hour from now. An expiry 30 minutes ahead
    // renews, one 2 hours ahead returns without a call, and one exactly at the threshold renews.
    // An empty or unreadable token returns its error without attempting renewal.
    const auto threshold = std::chrono::system_clock::now() + std::chrono::seconds(3600);
    if (threshold < *expiry) return {};
    return renew_token(client);
}

std::expected<void, ClientError> renew_token(const Client& client) {
    // The current token's username claim is the only refresh parameter.
    auto username = token_username(client);
    if (!username) return std::unexpected(std::move(username.error()));
    RefreshParams params{{"username", *username}};
    auto login = rpc_with_retry_unchecked<LoginResult, RefreshParams>(client, *client.api_http(), "auth.refresh",
                                                                      std::move(params));
    if (!login) return std::unexpected(std::move(login.error()));
    // Writes into the cell shared by every Client built on it, so all of them switch to the new
    // token.
    client.replace_token(login->token);
    if (client.storage()) {
        // A storage failure is only logged, and renewal still succeeds.
        if (auto stored = client.storage()->store(login->token); !stored) {
            VELMORA_WARN(kTarget, "Failed to persist renewed token to storage: {}", stored.error().display());
        }
    }
    return {};
}

std::expected<void, ClientError> save_token(const Client& client) {
    // The shared lock is held across the store, so the token cannot be replaced part way through.
    // A missing storage is an error here, unlike in renew_token, where it is skipped.
    std::shared_lock lock(client.token_cell()->mutex);
    if (!client.storage()) return std::unexpected(ClientError::StorageError{"Token storage not available: none"});
    if (auto stored = client.storage()->store(client.token_cell()->token); !stored) {
        return std::unexpected(storage_error_text(std::move(stored.error())));
    }
    VELMORA_DEBUG(kTarget, "Token saved to storage");
    return {};
}

}  // namespace velmora::client
