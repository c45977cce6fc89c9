#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velmora/client/error.hpp"
#include "velmora/client/storage.hpp"
#include "velmora/client/transport.hpp"

namespace velmora::client {

/// The cloud client handle. Copies are cheap and share the two HTTPS clients, the token cell and
/// the storage, and every copy may be used from any thread: calls block the calling thread
/// (there is no asynchronous runtime), the token is read under a shared lock and replaced under an
/// exclusive one, and no lock is held while a request is on the network.
class Client {
  public:
    /// The bearer token and the lock it lives under.
    struct TokenCell {
        mutable std::shared_mutex mutex;
        std::string token;
    };

    Client(std::string url, std::shared_ptr<HttpClient> api_http, std::shared_ptr<HttpClient> bulk_http,
           std::shared_ptr<TokenCell> token, std::shared_ptr<TokenStorage> storage,
           std::optional<std::filesystem::path> token_path = std::nullopt);

    /// The service base URL, without a trailing "/"; the JSON-RPC endpoint is it followed by "/api".
    const std::string& url() const noexcept { return url_; }
    const std::optional<std::filesystem::path>& token_path() const noexcept { return token_path_; }
    /// The API client: every JSON-RPC call but "samples.list".
    const std::shared_ptr<HttpClient>& api_http() const noexcept { return api_http_; }
    /// The bulk client: "samples.list" and the file transfers.
    const std::shared_ptr<HttpClient>& bulk_http() const noexcept { return bulk_http_; }
    const std::shared_ptr<TokenStorage>& storage() const noexcept { return storage_; }
    const std::shared_ptr<TokenCell>& token_cell() const noexcept { return token_; }

    /// A copy of the token (empty when there is none).
    std::string current_token() const;
    /// Replaces the token for every copy sharing this client's token cell.
    void replace_token(std::string token) const;

  private:
    std::string url_;
    std::optional<std::filesystem::path> token_path_;
    std::shared_ptr<HttpClient> api_http_;
    std::shared_ptr<HttpClient> bulk_http_;
    std::shared_ptr<TokenCell> token_;
    std::shared_ptr<TokenStorage> storage_;
};

/// A client from the environment, the default token storage and the stored token. Sends nothing;
/// fails only with `HttpError` when an HTTPS client cannot be built.
std::expected<Client, ClientError> new_client();

/// A client that authenticates with `token` and talks to the server named in it; the token is
/// stored (a storage failure is only logged). An empty token gives an unchanged copy.
std::expected<Client, ClientError> client_with_token(const Client& client, std::string_view token);

/// A client for another server with no token (the stored token is cleared): a full "http://" or
/// "https://" URL checked as `client_with_url` does, "" or "saas" for the default service host, or
/// a server name put in front of it (`UrlParseError` when it is not labels of letters, digits and
/// "-").
std::expected<Client, ClientError> client_with_server(const Client& client, std::string_view server);

/// A client on a checked, caller-given URL (trailing "/" removed); token and storage shared.
std::expected<Client, ClientError> client_with_url(const Client& client, std::string_view url);

/// A client that keeps its token only in memory, starting with no token.
Client client_with_memory_storage(Client client);

}  // namespace velmora::client
