#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "velmora/client/error.hpp"

namespace velmora::client {

/// A token-storage failure: one of four kinds, each with its text.
class TokenStorageError {
  public:
    enum class Kind : std::uint8_t { Unavailable, ReadFailed, WriteFailed, ClearFailed };

    TokenStorageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    /// "Token storage not available: ", "Failed to read token: ", "Failed to write token: " or
    /// "Failed to clear token: ", then the text.
    std::string display() const;

  private:
    Kind kind_;
    std::string text_;
};

/// `ClientError::StorageError` holding the storage error's display text.
ClientError storage_error_text(TokenStorageError error);

/// Where the client keeps its bearer token between runs. Shared between threads; each
/// implementation does its own locking.
class TokenStorage {
  public:
    virtual ~TokenStorage() = default;
    /// Saves `token`, replacing any saved one.
    virtual std::expected<void, TokenStorageError> store(std::string_view token) = 0;
    /// The saved token, or none.
    virtual std::expected<std::optional<std::string>, TokenStorageError> load() = 0;
    /// Forgets the saved token.
    virtual std::expected<void, TokenStorageError> clear() = 0;
};

/// The token in a file of its own, readable and writable by its owner only. Every call works on
/// the file as it is at that moment.
class FileTokenStorage final : public TokenStorage {
  public:
    /// The storage on the default path (the user configuration directory, "velmorastudio",
    /// "token"); `Unavailable` when there is no user configuration directory. Touches no file.
    static std::expected<FileTokenStorage, TokenStorageError> create();
    /// A storage on an explicit path.
    explicit FileTokenStorage(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }

    /// Writes the token to a fresh file (mode 0600) beside the path, flushes it to disk and renames
    /// it over the path: a link at the path is replaced, not followed, and a crash leaves either
    /// the old token or the new one. Missing parent directories are made with mode 0700.
    std::expected<void, TokenStorageError> store(std::string_view token) override;
    std::expected<std::optional<std::string>, TokenStorageError> load() override;
    std::expected<void, TokenStorageError> clear() override;

  private:
    std::filesystem::path path_;
};

/// The token in memory only, for the life of the process.
class MemoryTokenStorage final : public TokenStorage {
  public:
    std::expected<void, TokenStorageError> store(std::string_view token) override;
    std::expected<std::optional<std::string>, TokenStorageError> load() override;
    std::expected<void, TokenStorageError> clear() override;

  private:
    std::shared_mutex mutex_;
    std::optional<std::string> token_;
};

/// The default token file: the user configuration directory joined with "velmorastudio" and
/// "token"; none without a user configuration directory.
std::optional<std::filesystem::path> default_token_path();

}  // namespace velmora::client
