#pragma once

#include <filesystem>
#include <optional>

namespace velmora {

/// The user's home directory: `HOME` when set and not empty, else the user database entry of the
/// current user; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

/// The user configuration directory: `XDG_CONFIG_HOME` when it is an absolute path, else the home
/// directory's ".config"; none without a home directory.
std::optional<std::filesystem::path> user_config_dir();

/// The user cache directory: `XDG_CACHE_HOME` when it is an absolute path, else the home directory's
/// ".cache"; none without a home directory.
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace velmora
