/*
 * Runs HTTP requests with libcurl for the client. HttpClient::create sets up one share handle per
 * client, so its transfers reuse connections, DNS results and TLS sessions, and it picks up
 * SSL_CERT_FILE. send checks header bytes, then calls send_once in a loop that backs off and
 * resends GET or resendable requests while the retry count, the retry classifier and a resend
 * budget allow. send_once checks the URL and builds a fresh easy handle whose header, body and
 * pre-request callbacks fill a Transfer. It then turns curl's result into an HttpResponse or an
 * HttpFailure.
 */
#include "velmora/client/transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "detail/curl_url.hpp"
#include "detail/peer.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::client {

constexpr const char* kTarget = "velmora_client::client";

// The share handle holds the connection cache, DNS cache and TLS sessions of one client; libcurl
// asks for a lock around each use, one mutex per kind of data.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data value, indexed by it; the array spans every kind, though only
    // three are shared.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Taken from SSL_CERT_FILE at creation and set as CURLOPT_CAINFO on each transfer.
    std::optional<std::string> ca_file;

    ~Shared() {
        if (share != nullptr) curl_share_cleanup(share);
    }
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access mode is ignored, so shared and exclusive requests both take the same exclusive
    // lock.
    static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

void global_init() {
    static std::once_flag once;
    // curl_global_init must not run concurrently, so call_once makes simultaneous first creates
    // run it just once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// What one transfer collects, and why it stopped when our callbacks stopped it.
struct Transfer {
    const HttpRequest* request = nullptr;
    // send_once overwrites this with the config's limit.
    std::uint64_t max_body = kMaxBodyBytes;
    // True for an http URL; on_prerequest then requires a loopback peer.
    bool plain_http = false;
    HttpResponse response;
    std::uint64_t body_bytes = 0;
    bool sink_used = false;
    // Set by our callbacks when they abort the transfer; failure_of prefers it to curl's message.
    std::optional<std::string> stop_reason;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Every body byte counts toward the limit, whether kept or sent to the sink; for example, with
    // a limit of 1000, a 600-byte piece after 500 bytes stops the transfer.
    t.body_bytes += n;
    if (t.body_bytes > t.max_body) {
        t.stop_reason = fmt::format("reply body exceeds the limit of {} bytes", t.max_body);
        // Returning fewer bytes than given makes curl abort the transfer with a write error.
        return 0;
    }
    // Only a 2xx body goes to the sink; other bodies are collected in response.body so callers can
    // read them.
    if (t.request->body_sink && is_success(t.response.status)) {
        t.sink_used = true;
        if (!t.request->body_sink(std::string_view(data, n))) {
            t.stop_reason = "the reply body could not be stored";
            return 0;
        }
        return n;
    }
    t.response.body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one): start its header list afresh.
        t.response.headers.clear();
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            // The status is the three characters after the first space; for example, "HTTP/1.1 404
            // Not Found" gives 404, which on_body relies on before the transfer ends.
            t.response.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // Returning the full size tells curl the header was consumed.
    return size * count;
}

// Runs once the connection stands and before the first request byte is sent.
int on_prerequest(void* user, char* conn_primary_ip, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    // The check uses the address actually connected, after name resolution, so a host name that
    // resolves to a non-loopback address is refused too.
    if (t.plain_http && !detail::is_loopback_peer(conn_primary_ip)) {
        t.stop_reason = fmt::format("refusing plain http to {}: not a loopback address", conn_primary_ip);
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// low is 0x21 to exclude space or 0x20 to allow it; tab and other control bytes never pass.
bool printable(std::string_view value, unsigned char low) {
    for (unsigned char c : value) {
        if (c < low || c > 0x7E) return false;
    }
    return true;
}

// Header values go on the wire as given: a CR or LF would start a header of its own.
std::optional<std::string> header_problem(const std::vector<Header>& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !printable(name, 0x21) || name.find(':') != std::string::npos) {
            return "a request header name is not printable ASCII";
        }
        // The token after "Bearer " may not contain spaces, unlike other header values.
        if (equals_ignore_ascii_case(name, "Authorization") && value.starts_with("Bearer ")) {
            if (!printable(std::string_view(value).substr(7), 0x21)) {
                return "the bearer token holds a byte outside printable ASCII";
            }
        } else if (!printable(value, 0x20)) {
            return fmt::format("the value of header {} holds a byte outside printable ASCII", name);
        }
    }
    return std::nullopt;
}

// Any code not listed here is classed as Other.
HttpFailureKind failure_kind(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailureKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return HttpFailureKind::Connect;
        default:
            return HttpFailureKind::Other;
    }
}

HttpFailure failure_of(CURLcode code, const char* error_buffer, const Transfer& t) {
    // Our own callbacks' refusals carry code 0: they are never resent.
    if (t.stop_reason) return HttpFailure{HttpFailureKind::Other, 0, *t.stop_reason};
    std::string message = curl_easy_strerror(code);
    // curl's error buffer adds detail only when curl wrote into it.
    if (error_buffer[0] != '\0') message += fmt::format(": {}", error_buffer);
    return HttpFailure{failure_kind(code), static_cast<int>(code), std::move(message)};
}

long clamp_ms(std::chrono::milliseconds ms) {
    // 0 means "no limit" to libcurl; a zero setting here means the shortest limit instead.
    const auto count = ms.count();
    // For example, 0 ms or a negative duration becomes 1 ms, and a count beyond LONG_MAX is
    // capped.
    if (count <= 0) return 1;
    return count > LONG_MAX ? LONG_MAX : static_cast<long>(count);
}

struct Options {
    const HttpClientConfig& config;
    HttpClient::Shared& shared;
};

void set_common_options(CURL* easy, const Options& o, Transfer& t, char* error_buffer) {
    curl_easy_setopt(easy, CURLOPT_SHARE, o.shared.share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so a 3xx reply is returned as it is.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.shared.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, o.shared.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(o.config.connect_timeout));
    if (o.config.total_timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, clamp_ms(*o.config.total_timeout));
    if (o.config.read_timeout) {
        // The read timeout works as a stall limit: a rate below 1 byte per second for that many
        // seconds aborts the transfer, and a 0 s setting becomes 1.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max<long>(1, static_cast<long>(o.config.read_timeout->count())));
    }
    // The age in seconds beyond which an idle cached connection is not reused.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(o.config.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, o.config.max_idle_connections);
    // curl refuses a declared size above the limit, while on_body enforces the same limit on the
    // bytes actually received.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.config.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
}

void set_method_and_body(CURL* easy, const HttpRequest& request) {
    // A GET sends no body, even when request.body is set.
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // POSTFIELDS is not copied by curl, so request.body must outlive curl_easy_perform; send_once
    // holds the request for that whole call.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
}

curl_slist* header_list(const std::vector<Header>& headers) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // An empty value is written as "Name;", curl's form for a header with no value, because
        // "Name:" would remove the header instead.
        list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    return curl_slist_append(list, "Expect:");
}

std::optional<std::uint64_t> content_length(CURL* easy) {
    curl_off_t length = -1;
    // curl reports -1 for an unknown length, which becomes nullopt here.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

}  // namespace

bool detail::is_loopback_peer(std::string_view ip) noexcept {
    // Textual prefix checks: any 127.x IPv4 address, IPv6 ::1, or an IPv4-mapped 127.x address.
    return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The first match wins, compared without regard to ASCII case.
        if (equals_ignore_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

HttpClientConfig HttpClientConfig::api(const TransportSettings& settings, RetryPolicy retry) {
    HttpClientConfig config;
    config.connect_timeout = std::chrono::seconds(10);
    // Seconds are capped so multiplying by 1000 cannot overflow int64; for example, 30 s becomes
    // 30000 ms.
    const std::uint64_t cap = static_cast<std::uint64_t>(INT64_MAX / 1000);
    config.total_timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(settings.api_timeout_s, cap) * 1000));
    config.max_idle_connections = 10;
    config.retry = retry;
    return config;
}

HttpClientConfig HttpClientConfig::bulk(const TransportSettings& settings, RetryPolicy retry) {
    HttpClientConfig config;
    config.connect_timeout = std::chrono::seconds(30);
    // No total timeout is set here, only the stall limit, so a long transfer keeps going while
    // data flows.
    config.read_timeout = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(settings.bulk_read_timeout_s, LONG_MAX)));
    config.max_idle_connections = 64;
    config.retry = retry;
    return config;
}

std::expected<std::shared_ptr<HttpClient>, HttpFailure> HttpClient::create(HttpClientConfig config) {
    global_init();
    auto shared = std::make_unique<Shared>();
    shared->share = curl_share_init();
    if (shared->share == nullptr)
        return std::unexpected(HttpFailure{HttpFailureKind::Other, 0, "out of memory"});
    // Only connections, DNS results and TLS sessions are shared between this client's transfers.
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode code = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
            code != CURLSHE_OK) {
            return std::unexpected(
                HttpFailure{HttpFailureKind::Other, static_cast<int>(code), curl_share_strerror(code)});
        }
    }
    // The lock callbacks get the Shared object as user data, which is why it sits behind a
    // unique_ptr whose address stays fixed.
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    // libcurl does not read SSL_CERT_FILE itself; OpenSSL programs do, and so does this client.
    if (auto ca = env_raw("SSL_CERT_FILE"); ca && !ca->empty()) shared->ca_file = std::move(*ca);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(config), std::move(shared)));
}

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Shared> shared)
    : config_(std::move(config)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

// Allows reserve plus ratio times requests sent resends in total; for example, a reserve of 10 and
// a ratio of 0.1 after 200 sends allow 30. The compare-exchange loop lets concurrent senders claim
// the last unit only once.
bool HttpClient::take_resend_budget() const {
    const double allowed =
        config_.retry.budget_reserve + config_.retry.budget_ratio * static_cast<double>(sent_);
    std::uint64_t used = resent_.load();
    while (static_cast<double>(used) + 1 <= allowed) {
        if (resent_.compare_exchange_weak(used, used + 1)) return true;
    }
    return false;
}

std::expected<HttpResponse, ClientError> HttpClient::send(const HttpRequest& request) const {
    if (auto problem = header_problem(request.headers)) {
        return std::unexpected(ClientError(HttpFailure{HttpFailureKind::Other, 0, *problem}));
    }
    // Counted once per call, not per attempt, so resends do not enlarge their own budget.
    ++sent_;
    // Any other method gets a single attempt.
    const bool may_resend = request.method == "GET" || request.resendable;
    const std::uint32_t resends = may_resend ? config_.retry.max_retries : 0;
    for (std::uint64_t attempt = 0;; ++attempt) {
        if (attempt > 0) {
            const auto wait = backoff_delay(attempt);
            VELMORA_DEBUG(kTarget, "Resending {} {} (attempt {}/{}) after {} ms", request.method, request.url,
                          attempt, resends, wait.count());
            std::this_thread::sleep_for(wait);
        }
        auto outcome = send_once(request);
        if (!outcome && !outcome.error().is<ClientError::HttpError>()) return outcome;  // refused URL
        // A 2xx body already streamed into the sink cannot be taken back, so such a reply is never
        // resent.
        const bool delivered = outcome && request.body_sink && is_success(outcome->status);
        const auto status = outcome ? std::optional<long>(outcome->status) : std::nullopt;
        // The classifier sees the status, or nullopt when no reply arrived.
        if (attempt >= resends || delivered || retry_classifier(request.url, status) == RetryDecision::Stop) {
            return outcome;
        }
        if (const auto* http = outcome ? nullptr : outcome.error().get_if<ClientError::HttpError>();
            http != nullptr && http->error.code == 0) {
            return outcome;  // our own refusals are not worth another attempt
        }
        // Once the budget is spent, the last outcome is returned, failed or not.
        if (!take_resend_budget()) return outcome;
    }
}

std::expected<HttpResponse, ClientError> HttpClient::send_once(const HttpRequest& request) const {
    auto checked = detail::check_url_for_sending(request.url);
    if (!checked) return std::unexpected(std::move(checked.error()));
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(ClientError(HttpFailure{HttpFailureKind::Other, 0, "out of memory"}));
    Transfer t;
    t.request = &request;
    t.max_body = config_.max_body_bytes;
    // The scheme comes from the parsed URL, and PROTOCOLS_STR then limits curl to that one scheme.
    t.plain_http = checked->parsed.scheme == "http";
    // Zero-filled so failure_of can tell whether curl wrote a message.
    char error_buffer[CURL_ERROR_SIZE] = {};
    set_common_options(easy.get(), Options{config_, *shared_}, t, error_buffer);
    curl_easy_setopt(easy.get(), CURLOPT_CURLU, checked->handle.get());
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, t.plain_http ? "http" : "https");
    // Redirects are not followed, yet any redirect curl would take is limited to https.
    curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // The list is freed when send_once returns, after curl_easy_perform has finished with it.
    std::unique_ptr<curl_slist, ListDeleter> headers(header_list(request.headers));
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    set_method_and_body(easy.get(), request);
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) {
        HttpFailure failure = failure_of(code, error_buffer, t);
        VELMORA_TRACE(kTarget, "HTTP {} {} failed: {}", request.method, request.url, failure.message);
        return std::unexpected(ClientError(std::move(failure)));
    }
    // The status is read from curl after success and replaces the value on_header parsed.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
    t.response.content_length = content_length(easy.get());
    VELMORA_TRACE(kTarget, "HTTP {} {} -> {}", request.method, request.url, t.response.status);
    return std::move(t.response);
}

}  // namespace velmora::client
