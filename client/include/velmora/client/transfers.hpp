#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/client/client.hpp"
#include "velmora/client/error.hpp"
#include "velmora/client/progress.hpp"
#include "velmora/client/transport.hpp"

namespace velmora::client {

// File transfers on the bulk client. They send the current token unchecked (no renewal) and have no
// retry loop of their own. Every download is written to a temporary file beside its target and
// renamed over it only once the whole body is in (its length checked against the declared one and
// flushed to disk): on any failure the temporary is removed and an older target stays as it was.

/// Sends `request` on `http` and writes the 2xx body to `target` with byte progress ({0, total},
/// then {written, total} after each piece; total is the declared length or 0). A status outside
/// 200-299 is an `HttpError` for it; a cut or stalled body an `HttpError`; a file that cannot be
/// made or written an `IoError`.
std::expected<void, ClientError> stream_response_to_file(const HttpClient& http, HttpRequest request,
                                                         const std::filesystem::path& target,
                                                         const std::optional<ProgressSender>& progress);

/// Fetches a model artifact of a training session to `output`, or without one to the artifact name
/// made safe by `sanitize_path_component` in the working directory. The name is percent-encoded in
/// the URL. Missing parent directories of `output` are created.
std::expected<void, ClientError> download_model(const Client& client, std::uint64_t training_session_id,
                                                std::string_view artifact_name,
                                                const std::optional<std::filesystem::path>& output,
                                                const std::optional<ProgressSender>& progress);

/// Fetches a file of a validation session ("val.data.download") to `output`. A JSON reply that is
/// a JSON-RPC error envelope is that error (codes 401 and 403 `PermissionDenied`, 413
/// `PayloadTooLarge`, others `RpcError`); every other reply body is the file.
std::expected<void, ClientError> download_session_file(const Client& client, std::uint64_t session_id,
                                                       std::string_view file_name,
                                                       const std::filesystem::path& output,
                                                       const std::optional<ProgressSender>& progress);

/// One file of an upload: the name the service stores and the local file to read.
struct UploadFile {
    std::string name;
    std::filesystem::path path;
};

/// Sends files into a validation session ("val.data.upload") as one multipart/form-data body of
/// declared length: "session_id", "folder" (when not empty), then one "file" part per file in
/// order, none with a content type, each streamed in 4096-byte pieces. Sent once. Returns the
/// reply's result.
std::expected<nlohmann::json, ClientError> upload_session_file(const Client& client, std::uint64_t session_id,
                                                               const std::optional<std::string>& folder,
                                                               const std::vector<UploadFile>& files,
                                                               const std::optional<ProgressSender>& progress);

/// The upload's time-out in seconds: `VELMORA_UPLOAD_TIMEOUT` ("+" and digits), else 600.
std::uint64_t upload_timeout_seconds();

/// The body of an absolute "http://" or "https://" URL, fetched on the bulk client with no token.
/// Any other text is `InvalidParameters` "Invalid URL (must be absolute): {}".
std::expected<std::string, ClientError> fetch_url(const Client& client, std::string_view url);

/// `text` percent-encoded for a URL query value: every byte but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);

}  // namespace velmora::client
