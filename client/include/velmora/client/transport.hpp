#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/client/error.hpp"
#include "velmora/client/retry.hpp"

namespace velmora::client {

/// The most reply body read into memory (or passed to a sink) before the transfer is stopped.
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;

/// How one HTTPS client is set up. Verification of the server's certificate is never off: the
/// system's trust store, or the file named by `SSL_CERT_FILE` when that is set.
struct HttpClientConfig {
    std::chrono::milliseconds connect_timeout{10'000};
    std::optional<std::chrono::milliseconds> total_timeout;  // from sending until the body is read
    std::optional<std::chrono::seconds> read_timeout;        // longest wait for more of the reply
    std::chrono::seconds idle_timeout{90};
    long max_idle_connections = 10;
    RetryPolicy retry;
    std::uint64_t max_body_bytes = kMaxBodyBytes;

    /// The API client: 10 s connect, `VELMORA_TIMEOUT` total, 10 idle connections.
    static HttpClientConfig api(const TransportSettings& settings, RetryPolicy retry);
    /// The bulk client: 30 s connect, `VELMORA_READ_TIMEOUT` between pieces, 64 idle connections.
    static HttpClientConfig bulk(const TransportSettings& settings, RetryPolicy retry);
};

using Header = std::pair<std::string, std::string>;

/// One request. The transport's policy may send a GET again after a failed attempt; any other
/// method only when `resendable` marks it idempotent (the session-file download). JSON-RPC calls
/// and uploads are never resent here: the caller's own loop decides about them.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::string body;
    bool resendable = false;
    /// When set, the body of a 2xx reply is handed here piece by piece instead of being kept;
    /// returning false stops the transfer with an `HttpError`.
    std::function<bool(std::string_view)> body_sink;
};

struct HttpResponse {
    long status = 0;
    std::vector<Header> headers;  // as received, names as sent by the server
    std::string body;             // empty when a sink took it
    std::optional<std::uint64_t> content_length;

    /// The first header of that name (ASCII case ignored), or none.
    std::optional<std::string_view> header(std::string_view name) const;
};

/// An HTTPS client: a pool of connections shared by every request it sends, from any thread.
/// Requests block the calling thread until the reply is read or the transfer fails.
class HttpClient {
  public:
    /// Builds the client; `HttpFailure` when the transport cannot be set up.
    static std::expected<std::shared_ptr<HttpClient>, HttpFailure> create(HttpClientConfig config);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Sends `request`, resending it under the retry policy when it is resendable. The URL is
    /// checked first (`check_service_url`): its error is returned and nothing is sent. A header
    /// value with a byte outside printable ASCII (a bearer token outside 0x21-0x7E) is refused
    /// with `HttpError` before anything is sent; over plain http nothing is sent unless the
    /// connected peer is a loopback address. A transport failure is `HttpError`; any status is a
    /// response.
    std::expected<HttpResponse, ClientError> send(const HttpRequest& request) const;

    const HttpClientConfig& config() const noexcept { return config_; }

    struct Shared;

  private:
    HttpClient(HttpClientConfig config, std::unique_ptr<Shared> shared);
    std::expected<HttpResponse, ClientError> send_once(const HttpRequest& request) const;
    bool take_resend_budget() const;

    HttpClientConfig config_;
    std::unique_ptr<Shared> shared_;
    mutable std::atomic<std::uint64_t> sent_{0};
    mutable std::atomic<std::uint64_t> resent_{0};
};

}  // namespace velmora::client
