/*
 * Builds a multipart/form-data upload and sends it over the client's bulk HTTP channel, reading
 * file contents from disk in chunks as the body is sent. Files are opened and sized first;
 * form_pieces then lays out the body as text stretches and file references, and MultipartSource
 * hands those bytes to the HTTP layer on demand while reporting progress. The opened descriptors
 * must stay open until send returns, because the pieces hold only their raw numbers. After a 2xx
 * status the JSON-RPC reply is checked, and a final full progress report follows only a successful
 * result.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <variant>

#include <fmt/format.h>

#include "detail/reply.hpp"
#include "velmora/client/transfers.hpp"

namespace velmora::client {
namespace {

// Upper bound on one file read; a text piece is limited only by the room the caller offers.
constexpr std::size_t kChunk = 4096;

// Owns one descriptor and closes it on destruction; a value below zero means nothing is owned. The
// move constructor leaves -1 behind so only the new owner closes, which lets OpenedFile be stored
// in a vector; assignment is deleted.
struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd >= 0) ::close(fd);
    }
};

// A file opened for the upload: its form file name, its descriptor, and its size as fstat reported
// it at opening, which fixes how many bytes are sent.
struct OpenedFile {
    std::string name;
    UniqueFd fd;
    std::uint64_t size = 0;
};

// One stretch of the multipart body: fixed text, or a file's bytes.
struct FilePiece {
    // Borrowed from an OpenedFile, which owns and closes it; nothing here closes it.
    int fd;
    std::uint64_t size;
};
using Piece = std::variant<std::string, FilePiece>;

// Opens each file read-only in list order and stops at the first open or fstat failure, returning
// that errno; descriptors opened so far are closed when the partial vector is destroyed. An empty
// list gives an empty vector.
std::expected<std::vector<OpenedFile>, ClientError> open_all(const std::vector<UploadFile>& files) {
    std::vector<OpenedFile> opened;
    for (const auto& file : files) {
        UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0) return std::unexpected(ClientError(IoFailure::os(errno)));
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0) return std::unexpected(ClientError(IoFailure::os(errno)));
        opened.push_back(OpenedFile{file.name, std::move(fd), static_cast<std::uint64_t>(st.st_size)});
    }
    return opened;
}

// Each thread seeds its own generator once from random_device; the boundary is "velmora-" followed
// by two 64-bit values as 16 lowercase hex digits each, 40 characters in all.
std::string new_boundary() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format("velmora-{:016x}{:016x}", generator(), generator());
}

// A form-data name or file name inside its double quotes, as browsers escape it.
std::string quoted_name(std::string_view name) {
    std::string out;
    // Example: a"b becomes a%22b. Only these three characters change; backslashes and non-ASCII
    // bytes pass through as they are.
    for (char c : name) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A plain form field; neither name nor value is escaped, and the callers here pass fixed field
// names.
std::string text_part(std::string_view boundary, std::string_view name, std::string_view value) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
}

// The multipart body, read piece by piece: text stretches as they are, files in chunks of at most
// 4096 bytes, each chunk counted into the shared byte counter and offered to the progress channel
// without waiting.
class MultipartSource {
  public:
    // Keeps a reference to the caller's progress optional, so it must outlive the source. total is
    // the sum of file sizes only, so progress counts file bytes and ignores the text around them.
    MultipartSource(std::vector<Piece> pieces, std::uint64_t total, const std::optional<ProgressSender>& progress)
        : pieces_(std::move(pieces)), total_(total), progress_(progress) {}

    // Exact body length for the request, summed over text sizes and declared file sizes; it equals
    // what read yields as long as each file still holds its declared size.
    std::uint64_t length() const {
        std::uint64_t n = 0;
        for (const auto& piece : pieces_) {
            n += std::holds_alternative<std::string>(piece) ? std::get<std::string>(piece).size()
                                                             : std::get<FilePiece>(piece).size;
        }
        return n;
    }

    // Returns the count copied, 0 once every piece is used up, or nullopt on a read failure. A
    // piece that yields 0 is finished, so the loop moves on and resets the offset; an empty piece
    // is skipped this way instead of returning 0, which would end the body early.
    std::optional<std::size_t> read(char* buffer, std::size_t room) {
        while (index_ < pieces_.size()) {
            auto& piece = pieces_[index_];
            std::optional<std::size_t> n = std::holds_alternative<std::string>(piece)
                                               ? read_text(std::get<std::string>(piece), buffer, room)
                                               : read_file(std::get<FilePiece>(piece), buffer, room);
            if (!n) return std::nullopt;
            if (*n > 0) return n;
            ++index_;
            offset_ = 0;
        }
        return 0;
    }

  private:
    std::size_t read_text(const std::string& text, char* buffer, std::size_t room) {
        // offset_ never passes the text size, so the subtraction cannot wrap; at the end it gives
        // 0, which lets read advance.
        const std::size_t n = std::min(room, text.size() - static_cast<std::size_t>(offset_));
        std::memcpy(buffer, text.data() + offset_, n);
        offset_ += n;
        return n;
    }

    std::optional<std::size_t> read_file(const FilePiece& file, char* buffer, std::size_t room) {
        const std::uint64_t left = file.size - offset_;
        if (left == 0) return 0;
        // Example: with 10000 bytes left and room for 65536, this reads 4096, then 4096, then the
        // remaining 1808.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({left, room, kChunk}));
        ssize_t n;
        do {
            // pread takes the offset explicitly, so the descriptor's own position is neither used
            // nor changed; interrupted calls are retried.
            n = ::pread(file.fd, buffer, want, static_cast<off_t>(offset_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;  // an error, or the file shrank below its declared size
        offset_ += static_cast<std::uint64_t>(n);
        // fetch_add returns the old count, so n is added again for the new total: 4096 sent before
        // and 100 read now gives 4196.
        const std::uint64_t sent = sent_.fetch_add(static_cast<std::uint64_t>(n)) + static_cast<std::uint64_t>(n);
        // The result of try_send is ignored, so a report the channel does not accept is simply
        // lost.
        if (progress_) (void)progress_->try_send(Progress{sent, total_, std::nullopt});
        return static_cast<std::size_t>(n);
    }

    std::vector<Piece> pieces_;
    std::uint64_t total_;
    const std::optional<ProgressSender>& progress_;
    // Current piece and the byte offset inside it; read resets the offset whenever it moves to the
    // next piece.
    std::size_t index_ = 0;
    std::uint64_t offset_ = 0;
    std::atomic<std::uint64_t> sent_{0};
};

// Body order: the session_id field, the folder field only when given and non-empty, then for each
// file a header with field name "file" and its escaped file name, its bytes and a CRLF, then the
// closing boundary.
std::vector<Piece> form_pieces(std::string_view boundary, std::uint64_t session_id,
                               const std::optional<std::string>& folder, const std::vector<OpenedFile>& files) {
    std::vector<Piece> pieces;
    pieces.emplace_back(text_part(boundary, "session_id", std::to_string(session_id)));
    if (folder && !folder->empty()) pieces.emplace_back(text_part(boundary, "folder", *folder));
    for (const auto& file : files) {
        pieces.emplace_back(fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n\r\n",
                                        boundary, quoted_name(file.name)));
        pieces.emplace_back(FilePiece{file.fd.fd, file.size});
        pieces.emplace_back(std::string("\r\n"));
    }
    pieces.emplace_back(fmt::format("--{}--\r\n", boundary));
    return pieces;
}

// The upload's reply: a JSON-RPC envelope whose result is any value.
std::expected<nlohmann::json, ClientError> read_upload_reply(std::string_view body, std::string_view token) {
    constexpr std::string_view kMethod = "val.data.upload";
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
        detail::log_invalid_reply(kMethod, body, token);
        return std::unexpected(ClientError(JsonFailure{e.what(), 0, 0}));
    }
    // A valid envelope needs both jsonrpc and id present; their values are not checked.
    if (!value.is_object() || !value.contains("jsonrpc") || !value.contains("id")) {
        detail::log_invalid_reply(kMethod, body, token);
        return std::unexpected(ClientError(JsonFailure{"missing field `id` or `jsonrpc`", 0, 0}));
    }
    // An error member counts only when present and not null; it must then be an object with an
    // integer code, while its message is optional.
    if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
        if (!error->is_object() || !(*error)["code"].is_number_integer()) {
            detail::log_invalid_reply(kMethod, body, token);
            return std::unexpected(ClientError(JsonFailure{"invalid error object", 0, 0}));
        }
        const auto code = (*error)["code"].get<std::int64_t>();
        // The code is narrowed to 32 bits before comparing and reporting: 401 and 403 become
        // PermissionDenied, 413 PayloadTooLarge, anything else RpcError with the message or an
        // empty string.
        const auto code32 = static_cast<std::int32_t>(code);
        if (code32 == 401 || code32 == 403) return std::unexpected(ClientError::PermissionDenied{std::string(kMethod)});
        if (code32 == 413) return std::unexpected(ClientError::PayloadTooLarge{std::string(kMethod), std::nullopt});
        const auto& message = (*error)["message"];
        return std::unexpected(ClientError::RpcError{code32, message.is_string() ? message.get<std::string>() : ""});
    }
    const auto result = value.find("result");
    // A missing or null result is refused even when no error was given.
    if (result == value.end() || result->is_null()) return std::unexpected(ClientError::InvalidResponse{});
    return *result;
}

}  // namespace

std::expected<nlohmann::json, ClientError> upload_session_file(const Client& client, std::uint64_t session_id,
                                                               const std::optional<std::string>& folder,
                                                               const std::vector<UploadFile>& files,
                                                               const std::optional<ProgressSender>& progress) {
    auto opened = open_all(files);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::uint64_t total = 0;
    for (const auto& file : *opened) total += file.size;
    const std::string boundary = new_boundary();
    MultipartSource source(form_pieces(boundary, session_id, folder, *opened), total, progress);
    const std::string token = client.current_token();
    HttpRequest request;
    request.method = "POST";
    request.url = client.url() + "/api?method=val.data.upload";
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", "Velmora Client"},
                       {"Authorization", detail::bearer(token)},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body_length = source.length();
    // The lambda captures source by reference, and the pieces hold raw descriptors from opened, so
    // both must stay alive until send returns.
    request.body_source = [&source](char* buffer, std::size_t room) { return source.read(buffer, room); };
    // The seconds are capped at INT64_MAX / 1000 so the conversion to milliseconds cannot overflow
    // the signed count.
    const std::uint64_t seconds = std::min<std::uint64_t>(upload_timeout_seconds(), INT64_MAX / 1000);
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    auto reply = client.bulk_http()->send(request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // HTTP 413 is reported like RPC error code 413; any other status outside 200..299 becomes a
    // status failure naming the URL.
    if (reply->status == 413) return std::unexpected(ClientError::PayloadTooLarge{"val.data.upload", std::nullopt});
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(ClientError(detail::status_failure(reply->status, request.url)));
    }
    auto result = read_upload_reply(reply->body, token);
    // The final report says all file bytes were sent, and goes out only when the reply held a
    // result.
    if (result) send_progress(progress, Progress{total, total, std::nullopt});
    return result;
}

}  // namespace velmora::client
