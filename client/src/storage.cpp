/*
 * Keeps the client's login token in a file under the user config directory or in memory, behind
 * the same store, load and clear calls that report TokenStorageError. FileTokenStorage::store
 * first creates missing parent directories with mode 0700. It then writes the token to a uniquely
 * named temporary file beside the target, syncs it, and renames it over the target, so a reader
 * sees either the old file or the new one whole. load treats a path it cannot stat, or an empty
 * file, as no token and rejects content that is not UTF-8. MemoryTokenStorage lets readers share
 * its lock while writers hold it alone.
 */
#include "velmora/client/storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "detail/text.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/common/user_dirs.hpp"

namespace velmora::client {
namespace {

namespace fs = std::filesystem;
using detail::path_text;

constexpr const char* kTarget = "velmora_client::storage";
using Kind = TokenStorageError::Kind;

// Turns an errno into display text through IoFailure::os.
std::string os_text(int error_number) { return IoFailure::os(error_number).display(); }

std::unexpected<TokenStorageError> fail(Kind kind, std::string text) {
    return std::unexpected(TokenStorageError(kind, std::move(text)));
}

// Any stat failure counts, not only ENOENT, so load reports "no token" instead of an error for a
// path it cannot stat.
bool can_examine(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Makes `dir` and every missing ancestor with mode 0700; existing directories are left as they are.
// Returns 0 or the errno of the first failure.
int make_private_dirs(const fs::path& dir) {
    // An empty path needs nothing created.
    if (dir.empty()) return 0;
    struct stat st {};
    // An existing entry ends the recursion: a directory is accepted as it is, and any other kind
    // of file yields ENOTDIR.
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Ancestors are made first, recursing upward until stat finds an existing one or the root is
    // reached, whose parent_path equals itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (int err = make_private_dirs(dir.parent_path()); err != 0) return err;
    }
    // EEXIST is tolerated because another writer may create the same directory between the stat
    // and the mkdir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return 0;
}

int write_all(int fd, std::string_view data) {
    // write may take fewer bytes than asked, so the view advances past what was taken; EINTR
    // retries the same bytes.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A name beside `path` that no other writer of this process or another one picks.
fs::path temporary_beside(const fs::path& path) {
    // The pid separates processes and the counter separates calls within one; for example, the
    // second store in process 42 writes ".token.42.1.tmp".
    static std::atomic<unsigned> counter{0};
    return path.parent_path() /
           fmt::format(".{}.{}.{}.tmp", path.filename().native(), ::getpid(), counter.fetch_add(1));
}

// Writes the fresh file and renames it over `path`; returns 0 or the errno of the failing step.
int replace_file(const fs::path& path, std::string_view token) {
    const fs::path tmp = temporary_beside(path);
    // O_EXCL makes open fail on any existing entry at that name instead of reusing it, and the
    // 0600 mode keeps the token private from creation.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;  // a umask never widens, but make the mode exact
    if (err == 0) err = write_all(fd, token);
    // The data is synced before the rename, so the name never points at a file whose content is
    // not yet on disk.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // close always runs so the descriptor is released, but its error counts only when no earlier
    // step failed.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    // On any failure the temporary file is removed and the previous token file is left untouched.
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    // The rename is durable once the directory is flushed; a failure here loses nothing already written.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

// Reads the whole file; returns 0 or an errno (EILSEQ for content that is not UTF-8).
int read_text(const fs::path& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    // Reads in 4096-byte chunks until read returns 0; EINTR repeats the read.
    char buffer[4096];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // UTF-8 is checked on the whole text after reading, so a multibyte sequence split across two
    // chunks is not misjudged.
    if (err == 0 && !is_valid_utf8(out)) err = EILSEQ;
    return err;
}

std::string read_error_text(int err) {
    // Content that is not UTF-8 is reported as a text reader would, not as a system error.
    if (err == EILSEQ) return "stream did not contain valid UTF-8";
    return os_text(err);
}

}  // namespace

std::string TokenStorageError::display() const {
    // Prefixes the detail text with a phrase for its kind; the final return covers a kind value
    // outside the four cases.
    switch (kind_) {
        case Kind::Unavailable:
            return "Token storage not available: " + text_;
        case Kind::ReadFailed:
            return "Failed to read token: " + text_;
        case Kind::WriteFailed:
            return "Failed to write token: " + text_;
        case Kind::ClearFailed:
            return "Failed to clear token: " + text_;
    }
    return text_;
}

ClientError storage_error_text(TokenStorageError error) { return ClientError::StorageError{error.display()}; }

std::optional<fs::path> default_token_path() {
    auto config = user_config_dir();
    if (!config) return std::nullopt;
    return *config / "velmorastudio" / "token";
}

std::expected<FileTokenStorage, TokenStorageError> FileTokenStorage::create() {
    auto path = default_token_path();
    // Without a config directory there is nowhere to keep the file, so creation fails as
    // Unavailable.
    if (!path) return fail(Kind::Unavailable, "Could not determine user config directory");
    VELMORA_DEBUG(kTarget, "FileTokenStorage using default path: {}", path_text(*path));
    return FileTokenStorage(std::move(*path));
}

std::expected<void, TokenStorageError> FileTokenStorage::store(std::string_view token) {
    // A bare file name has no parent directory to create.
    if (path_.has_parent_path()) {
        if (int err = make_private_dirs(path_.parent_path()); err != 0) {
            return fail(Kind::WriteFailed, fmt::format("Failed to create directory {}: {}",
                                                       path_text(path_.parent_path()), os_text(err)));
        }
    }
    if (int err = replace_file(path_, token); err != 0) {
        return fail(Kind::WriteFailed,
                    fmt::format("Failed to write token to {}: {}", path_text(path_), os_text(err)));
    }
    VELMORA_DEBUG(kTarget, "Token stored to {}", path_text(path_));
    return {};
}

std::expected<std::optional<std::string>, TokenStorageError> FileTokenStorage::load() {
    if (!can_examine(path_)) {
        VELMORA_DEBUG(kTarget, "No token file found at {}", path_text(path_));
        return std::optional<std::string>();
    }
    std::string token;
    if (int err = read_text(path_, token); err != 0) {
        return fail(Kind::ReadFailed,
                    fmt::format("Failed to read token from {}: {}", path_text(path_), read_error_text(err)));
    }
    // An empty file counts as no token, so callers never receive an empty string.
    if (token.empty()) {
        VELMORA_DEBUG(kTarget, "Token file at {} is empty", path_text(path_));
        return std::optional<std::string>();
    }
    VELMORA_DEBUG(kTarget, "Token loaded from {}", path_text(path_));
    return std::optional<std::string>(std::move(token));
}

std::expected<void, TokenStorageError> FileTokenStorage::clear() {
    // A link at the path is itself the token entry: it is removed, never its target.
    struct stat st {};
    // With nothing at the path there is nothing to clear, so clear succeeds; lstat, unlike stat,
    // still sees a dangling link, so that link gets removed.
    if (::lstat(path_.c_str(), &st) != 0) return {};
    if (::unlink(path_.c_str()) != 0) {
        return fail(Kind::ClearFailed,
                    fmt::format("Failed to remove token file {}: {}", path_text(path_), os_text(errno)));
    }
    VELMORA_DEBUG(kTarget, "Token file removed from {}", path_text(path_));
    return {};
}

std::expected<void, TokenStorageError> MemoryTokenStorage::store(std::string_view token) {
    std::unique_lock lock(mutex_);
    token_ = std::string(token);
    return {};
}

std::expected<std::optional<std::string>, TokenStorageError> MemoryTokenStorage::load() {
    std::shared_lock lock(mutex_);
    // The optional is copied into the result while the shared lock is still held.
    return token_;
}

std::expected<void, TokenStorageError> MemoryTokenStorage::clear() {
    std::unique_lock lock(mutex_);
    token_.reset();
    return {};
}

}  // namespace velmora::client
