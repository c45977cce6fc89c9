/*
 * Moves bulk data over HTTP. Model and session-file downloads stream into a partial file that is
 * committed only after a 2xx reply, while fetch_url returns a body as a string. send_into hooks a
 * FileSink into the request's body callbacks, so each piece is written and reported as progress,
 * and a write failure comes back as that I/O error. commit is given the declared Content-Length,
 * or none for a transfer-encoded reply. Session-file downloads are POSTs to the JSON-RPC endpoint
 * and also check a JSON reply for an RPC error envelope before committing.
 */
#include "velmora/client/transfers.hpp"


#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "detail/partial_file.hpp"
#include "detail/reply.hpp"
#include "velmora/client/api_params.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/path_name.hpp"

namespace velmora::client {
namespace {

namespace fs = std::filesystem;

bool is_success(long status) { return status >= 200 && status <= 299; }

// A bare file name needs no directory; create_directories makes all missing ancestors and reports
// failure through ec, not by throwing.
std::expected<void, ClientError> create_parent(const fs::path& target) {
    if (!target.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(ClientError(IoFailure{ec, {}}));
    return {};
}

// Writes a body into a partial file as it arrives, with byte progress, remembering a write failure
// so that it is reported as the I/O error it is rather than as a stopped transfer.
struct FileSink {
    detail::PartialFile* file;
    const std::optional<ProgressSender>* progress;
    // The expected body size from the reply, or 0 when no length is known.
    std::uint64_t total = 0;
    // Set by the first start; a later start means the body is beginning again.
    bool started = false;
    std::optional<ClientError> write_error;

    // A repeated start restarts the file so bytes from an earlier body are not kept; a restart
    // failure is recorded, yet progress still resets to 0.
    void start(std::optional<std::uint64_t> length) {
        if (started) {
            if (auto r = file->restart(); !r) write_error = r.error();
        }
        started = true;
        total = length.value_or(0);
        send_progress(*progress, Progress{0, total, std::nullopt});
    }
    // Returning false makes the HTTP layer abort the transfer; the stored write_error is what
    // send_into then reports.
    bool take(std::string_view piece) {
        if (auto r = file->write(piece); !r) {
            write_error = r.error();
            return false;
        }
        send_progress(*progress, Progress{file->written(), total, std::nullopt});
        return true;
    }
};

// Sends the request with a 2xx body going into the partial file, which is not yet committed; gives
// the reply (its body empty when it went to the file) whatever its status.
std::expected<HttpResponse, ClientError> send_into(const HttpClient& http, HttpRequest request,
                                                   detail::PartialFile& file,
                                                   const std::optional<ProgressSender>& progress) {
    // The sink lives in this frame and the lambdas capture it by reference, so they must not be
    // used after http.send returns.
    FileSink sink{&file, &progress, 0, false, std::nullopt};
    request.on_body_start = [&sink](std::optional<std::uint64_t> length) { sink.start(length); };
    request.body_sink = [&sink](std::string_view piece) { return sink.take(piece); };
    auto reply = http.send(request);
    // Checked before the reply itself: a refused write ends the transfer as an HTTP failure, but
    // the caller should see the I/O error instead.
    if (sink.write_error) return std::unexpected(std::move(*sink.write_error));
    // When a 2xx reply never started the sink, start runs here so progress is reported and the
    // length recorded.
    if (reply && is_success(reply->status) && !sink.started) sink.start(reply->content_length);  // empty body
    return reply;
}

std::optional<std::uint64_t> declared(const HttpResponse& reply) {
    // A Transfer-Encoding header means the body length is not the declared one, so nothing is
    // passed to commit.
    if (reply.header("Transfer-Encoding")) return std::nullopt;
    return reply.content_length;
}

// Maps the code of a JSON-RPC error object of the session-file operations.
ClientError session_file_error(std::int64_t code, std::string message, std::string_view method) {
    // Only the low 32 bits are kept, read as signed; for example, 4294967297 becomes 1 and -1
    // stays -1.
    const auto code32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(code & 0xFFFFFFFF));
    if (code32 == 401 || code32 == 403) return ClientError::PermissionDenied{std::string(method)};
    if (code32 == 413) return ClientError::PayloadTooLarge{std::string(method), std::nullopt};
    return ClientError::RpcError{code32, std::move(message)};
}

// A "val.data.download" JSON reply that is an error envelope: a "jsonrpc" member and an "error"
// object with an integer "code".
std::optional<ClientError> download_error_envelope(std::string_view body) {
    // Bad JSON yields a discarded value, which is not an object, so the function returns nullopt.
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_object() || !value.contains("jsonrpc") || !value.contains("error")) return std::nullopt;
    const auto& error = value["error"];
    if (!error.is_object() || !error.contains("code")) return std::nullopt;
    const auto& code = error["code"];
    // Unsigned codes above INT64_MAX become -1 instead of wrapping.
    std::int64_t number = -1;
    if (code.is_number_integer()) {
        number = code.get<std::int64_t>();
    } else if (code.is_number_unsigned()) {
        const auto u = code.get<std::uint64_t>();
        number = u > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(u);
    } else {
        return std::nullopt;
    }
    // A missing or non-string message is replaced by "unknown error".
    std::string message = error.contains("message") && error["message"].is_string()
                              ? error["message"].get<std::string>()
                              : "unknown error";
    return session_file_error(number, std::move(message), "val.data.download");
}

bool is_json_content_type(std::optional<std::string_view> type) {
    if (!type) return false;
    for (unsigned char c : *type) {
        // Any control byte other than tab, or any byte above 0x7E, rejects the type; a substring
        // match then allows parameters such as a charset.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return type->find("application/json") != std::string_view::npos;
}

}  // namespace

// Encodes every byte outside the RFC 3986 unreserved set; for example, "a b/ü" becomes
// "a%20b%2F%C3%BC".
std::string percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::expected<void, ClientError> stream_response_to_file(const HttpClient& http, HttpRequest request,
                                                         const fs::path& target,
                                                         const std::optional<ProgressSender>& progress) {
    auto file = detail::PartialFile::create(target);
    if (!file) return std::unexpected(std::move(file.error()));
    // The URL is copied before the request is moved, for use in a status failure message.
    const std::string url = request.url;
    auto reply = send_into(http, std::move(request), *file, progress);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // On a non-2xx reply the partial file is never committed, so the target is not replaced.
    if (!is_success(reply->status)) return std::unexpected(ClientError(detail::status_failure(reply->status, url)));
    return file->commit(declared(*reply));
}

std::expected<void, ClientError> download_model(const Client& client, std::uint64_t training_session_id,
                                                std::string_view artifact_name,
                                                const std::optional<fs::path>& output,
                                                const std::optional<ProgressSender>& progress) {
    // Without an explicit output, the artifact name, reduced to one path component, names a file
    // in the current directory.
    const fs::path target = output ? *output : fs::path(sanitize_path_component(artifact_name));
    HttpRequest request;
    request.method = "GET";
    request.url = fmt::format("{}/download_model?training_session_id={}&file={}", client.url(), training_session_id,
                              percent_encode(artifact_name));
    // The token is read from the client at call time, so a refreshed token is used.
    request.headers = {{"Authorization", detail::bearer(client.current_token())}};
    if (auto made = create_parent(target); !made) return made;
    return stream_response_to_file(*client.bulk_http(), std::move(request), target, progress);
}

std::expected<void, ClientError> download_session_file(const Client& client, std::uint64_t session_id,
                                                       std::string_view file_name, const fs::path& output,
                                                       const std::optional<ProgressSender>& progress) {
    HttpRequest request;
    request.method = "POST";
    request.url = client.url() + "/api";
    request.headers = {{"Authorization", detail::bearer(client.current_token())},
                       {"Content-Type", "application/json"}};
    request.body = session_file_download_body(session_id, file_name);
    // Marked resendable so this POST may be retried, as a GET would be.
    request.resendable = true;
    if (auto made = create_parent(output); !made) return made;
    auto file = detail::PartialFile::create(output);
    if (!file) return std::unexpected(std::move(file.error()));
    const std::string url = request.url;
    auto reply = send_into(*client.bulk_http(), std::move(request), *file, progress);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // 413 is checked before the general status test so it becomes PayloadTooLarge, the same error
    // an RPC code 413 maps to.
    if (reply->status == 413) return std::unexpected(ClientError::PayloadTooLarge{"val.data.download", std::nullopt});
    if (!is_success(reply->status)) return std::unexpected(ClientError(detail::status_failure(reply->status, url)));
    if (is_json_content_type(reply->header("Content-Type"))) {
        // The whole body is already in the temporary file: an error envelope never reaches the target.
        std::ifstream in(file->temporary(), std::ios::binary);
        // Reads the whole temporary file into memory to inspect it as an envelope.
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto error = download_error_envelope(body)) return std::unexpected(std::move(*error));
    }
    return file->commit(declared(*reply));
}

// Seconds taken from VELMORA_UPLOAD_TIMEOUT, or 600 when env_unsigned gives no value.
std::uint64_t upload_timeout_seconds() { return env_unsigned("VELMORA_UPLOAD_TIMEOUT").value_or(600); }

std::expected<std::string, ClientError> fetch_url(const Client& client, std::string_view url) {
    // Only absolute http or https URLs are sent; this request carries no Authorization header.
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        return std::unexpected(ClientError::InvalidParameters{fmt::format("Invalid URL (must be absolute): {}", url)});
    }
    HttpRequest request;
    request.method = "GET";
    request.url = std::string(url);
    auto reply = client.bulk_http()->send(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!is_success(reply->status)) return std::unexpected(ClientError(detail::status_failure(reply->status, url)));
    return std::move(reply->body);
}

}  // namespace velmora::client
