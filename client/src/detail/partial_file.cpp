/*
 * Writes a file under a fresh hidden name beside its target and puts it in place only when
 * complete. create opens the temporary exclusively; write appends every byte, restart empties it,
 * and commit checks the count, syncs, closes and renames. The destructor removes a temporary that
 * commit never closed.
 */
#include "detail/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace velmora::client::detail {
namespace {

ClientError os_error(int error_number) { return ClientError(IoFailure::os(error_number)); }

std::string random_suffix() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // 48 random bits as 12 hex digits; each thread has its own generator.
    return fmt::format("{:012x}", generator() & 0xFFFFFFFFFFFFull);
}

}  // namespace

std::expected<PartialFile, ClientError> PartialFile::create(const std::filesystem::path& target) {
    // A bare file name is written in the current directory.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    // Only a name clash (EEXIST) retries with a new suffix, up to 16 times; any other error
    // returns at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path temporary = dir / ("." + target.filename().string() + "." + random_suffix() + ".part");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return PartialFile(fd, std::move(temporary), target);
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return std::unexpected(os_error(EEXIST));
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      written_(other.written_) {}

PartialFile::~PartialFile() { discard(); }

// fd_ is -1 after commit closes or a move, so a committed target is never unlinked.
void PartialFile::discard() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
}

std::expected<void, ClientError> PartialFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) {
            return std::unexpected(ClientError(IoFailure::custom(std::errc::io_error, "failed to write whole buffer")));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, ClientError> PartialFile::restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
    written_ = 0;
    return {};
}

std::expected<void, ClientError> PartialFile::commit(std::optional<std::uint64_t> expected) {
    if (expected && *expected != written_) {
        return std::unexpected(ClientError(HttpFailure{
            HttpFailureKind::Other, 0, fmt::format("the body ended after {} of {} bytes", written_, *expected)}));
    }
    // The data reaches disk before the target name can point at it.
    if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
    // fd_ is cleared first so discard will not close again; for that reason the temporary is
    // unlinked here by hand.
    if (::close(std::exchange(fd_, -1)) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(os_error(error));
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(os_error(error));
    }
    return {};
}

std::expected<void, ClientError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto file = PartialFile::create(target);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto w = file->write(bytes); !w) return w;
    return file->commit(bytes.size());
}

}  // namespace velmora::client::detail
