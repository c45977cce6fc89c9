/*
 * Locates the user's home, config and cache directories. home_dir prefers a non-empty HOME and
 * falls back to the password database entry for the real user id. The config and cache lookups
 * take an absolute XDG_CONFIG_HOME or XDG_CACHE_HOME value, otherwise they join .config or .cache
 * onto home_dir, and they give none when no home is found.
 */
#include "velmora/common/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "velmora/common/env.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// An XDG base directory variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const char* variable, const char* home_relative) {
    // A relative or empty value is ignored, as if the variable were unset.
    if (auto value = env_raw(variable); value && !value->empty() && value->front() == '/')
        return fs::path(*value);
    if (auto home = home_dir()) return *home / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = env_raw("HOME"); home && !home->empty()) return fs::path(*home);
    // Scratch space for the strings getpwuid_r fills in. If the entry does not fit, the call
    // returns nonzero and the function gives none.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

std::optional<fs::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> user_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace velmora
