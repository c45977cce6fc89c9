#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client::detail {

/// A file being written beside its target: a fresh temporary name in the target's directory
/// (created exclusively, mode 0666 before the umask), renamed over the target only by `commit`.
/// Until then the target is untouched; a writer released without a commit removes its temporary.
class PartialFile {
  public:
    static std::expected<PartialFile, ClientError> create(const std::filesystem::path& target);
    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    ~PartialFile();

    /// Writes all of `bytes`; a write that accepts nothing is a write-zero `IoError`.
    std::expected<void, ClientError> write(std::string_view bytes);
    /// Starts over with an empty file (a resent request's body).
    std::expected<void, ClientError> restart();
    /// Checks the byte count against `expected` (when known), flushes the data to disk and renames
    /// the file over the target.
    std::expected<void, ClientError> commit(std::optional<std::uint64_t> expected);

    std::uint64_t written() const noexcept { return written_; }
    const std::filesystem::path& temporary() const noexcept { return temporary_; }

  private:
    PartialFile(int fd, std::filesystem::path temporary, std::filesystem::path target)
        : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)) {}
    void discard() noexcept;

    int fd_ = -1;
    std::filesystem::path temporary_;
    std::filesystem::path target_;
    std::uint64_t written_ = 0;
};

/// Writes `bytes` to `target` through a `PartialFile`.
std::expected<void, ClientError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace velmora::client::detail
