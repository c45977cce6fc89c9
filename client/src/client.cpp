/*
 * Builds Client values and derives new ones from an existing Client. new_client makes an API and a
 * bulk HttpClient from environment settings and one retry policy. It then opens file token
 * storage, falling back to memory storage, loads the saved token and picks the service URL from
 * the server named in that token. The derived builders reuse the same HTTP clients and storage,
 * but treat the token cell differently. client_with_url shares the existing cell, so token changes
 * reach both clients, while client_with_token, client_with_server and client_with_memory_storage
 * each start a new cell.
 */
#include "velmora/client/client.hpp"

#include <mutex>

#include "velmora/client/retry.hpp"
#include "velmora/client/token.hpp"
#include "velmora/client/url.hpp"
#include "velmora/common/log.hpp"

namespace velmora::client {
namespace {

constexpr const char* kTarget = "velmora_client::client";

std::string default_url() { return "https://" + std::string(default_service_host()); }
std::string server_url(std::string_view server) {
    return "https://" + std::string(server) + "." + std::string(default_service_host());
}

std::shared_ptr<Client::TokenCell> new_cell(std::string token) {
    auto cell = std::make_shared<Client::TokenCell>();
    cell->token = std::move(token);
    return cell;
}

std::shared_ptr<TokenStorage> open_storage() {
    // If file storage cannot be created, this only warns and uses memory storage, so building a
    // client does not fail on it.
    auto file = FileTokenStorage::create();
    if (file) return std::make_shared<FileTokenStorage>(std::move(*file));
    VELMORA_WARN(kTarget, "Could not initialize file token storage: {}. Using memory storage.",
                 file.error().display());
    return std::make_shared<MemoryTokenStorage>();
}

std::string load_token(TokenStorage& storage) {
    // A load error and an absent saved token both give an empty string, so the client starts with
    // an empty token instead of failing.
    auto loaded = storage.load();
    if (!loaded) {
        VELMORA_WARN(kTarget, "Failed to load token from storage: {}. Starting with empty token.",
                     loaded.error().display());
        return {};
    }
    return loaded->value_or(std::string());
}

std::string url_for_token(std::string_view token) {
    // An empty token, or one whose server cannot be extracted, selects the default URL. Only the
    // extraction failure is logged.
    if (token.empty()) return default_url();
    auto server = server_from_token(token);
    if (!server) {
        VELMORA_WARN(kTarget, "Failed to extract server from token: {}. Using default server.",
                     server.error().display());
        return default_url();
    }
    return server_url(*server);
}

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

Client::Client(std::string url, std::shared_ptr<HttpClient> api_http, std::shared_ptr<HttpClient> bulk_http,
               std::shared_ptr<TokenCell> token, std::shared_ptr<TokenStorage> storage,
               std::optional<std::filesystem::path> token_path)
    : url_(std::move(url)),
      token_path_(std::move(token_path)),
      api_http_(std::move(api_http)),
      bulk_http_(std::move(bulk_http)),
      token_(std::move(token)),
      storage_(std::move(storage)) {}

std::string Client::current_token() const {
    // Returns a copy taken under the shared lock, so the caller keeps a stable value after the
    // lock is released.
    std::shared_lock lock(token_->mutex);
    return token_->token;
}

// The method is const because it changes only the shared cell. The exclusive lock shuts out
// current_token, read_token_claim and save_token while the swap happens.
void Client::replace_token(std::string token) const {
    std::unique_lock lock(token_->mutex);
    token_->token = std::move(token);
}

std::expected<Client, ClientError> new_client() {
    log_retry_configuration();
    const auto settings = TransportSettings::from_env();
    const auto policy = build_retry_policy();
    auto api = HttpClient::create(HttpClientConfig::api(settings, policy));
    // Either HTTP client failing to build returns its error before storage is opened.
    if (!api) return std::unexpected(ClientError(std::move(api.error())));
    auto bulk = HttpClient::create(HttpClientConfig::bulk(settings, policy));
    if (!bulk) return std::unexpected(ClientError(std::move(bulk.error())));
    auto storage = open_storage();
    std::string token = load_token(*storage);
    std::string url = url_for_token(token);
    return Client(std::move(url), std::move(*api), std::move(*bulk), new_cell(std::move(token)),
                  std::move(storage));
}

std::expected<Client, ClientError> client_with_token(const Client& client, std::string_view token) {
    // An empty token returns an unchanged copy that still shares the original token cell.
    if (token.empty()) return client;
    // The token's server is extracted before anything is stored, so an unreadable token leaves
    // storage untouched. A storage failure after that is only logged.
    auto server = server_from_token(token);
    if (!server) return std::unexpected(std::move(server.error()));
    if (client.storage()) {
        if (auto stored = client.storage()->store(token); !stored) {
            VELMORA_WARN(kTarget, "Failed to persist token to storage: {}", stored.error().display());
        }
    }
    return Client(server_url(*server), client.api_http(), client.bulk_http(), new_cell(std::string(token)),
                  client.storage(), client.token_path());
}

std::expected<Client, ClientError> client_with_server(const Client& client, std::string_view server) {
    std::string url;
    // A full http(s) URL goes through client_with_url for validation and slash trimming. An empty
    // string or "saas" selects the default URL, a valid server name becomes a subdomain of the
    // default host, and anything else is rejected.
    if (server.starts_with("http://") || server.starts_with("https://")) {
        auto checked = client_with_url(client, server);
        if (!checked) return std::unexpected(std::move(checked.error()));
        url = checked->url();
    } else if (server.empty() || server == "saas") {
        url = default_url();
    } else if (is_valid_server_name(server)) {
        url = server_url(server);
    } else {
        return std::unexpected(ClientError(UrlParseErrorKind::InvalidDomainCharacter));
    }
    // The stored token is cleared and the new client gets an empty cell, since url_for_token ties
    // a token to the server it names. A clear failure is only logged.
    if (client.storage()) {
        if (auto cleared = client.storage()->clear(); !cleared) {
            VELMORA_WARN(kTarget, "Failed to clear token from storage when changing servers: {}",
                         cleared.error().display());
        }
    }
    return Client(std::move(url), client.api_http(), client.bulk_http(), new_cell({}), client.storage(),
                  client.token_path());
}

std::expected<Client, ClientError> client_with_url(const Client& client, std::string_view url) {
    auto checked = check_service_url(url);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // Only the URL changes: the token cell and storage are shared with the original client, unlike
    // in client_with_server.
    return Client(without_trailing_slashes(url), client.api_http(), client.bulk_http(), client.token_cell(),
                  client.storage(), client.token_path());
}

Client client_with_memory_storage(Client client) {
    // The HTTP clients are kept, but the token is dropped, storage becomes a fresh memory store
    // and there is no token path.
    return Client(client.url(), client.api_http(), client.bulk_http(), new_cell({}),
                  std::make_shared<MemoryTokenStorage>(), std::nullopt);
}

}  // namespace velmora::client
