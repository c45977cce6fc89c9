#pragma once

// The per-user cache of assets downloaded from Velmora Studio, and the output-directory helper of
// `publish`.
//
// Layout under the root: "models"/<artifact name>, "datasets"/<dataset id>,
// "validation"/<validation session id>. Names and ids come from outside (the service, the command
// line), so each is reduced to one safe file-name component (`sanitize_path_component`) before it
// is joined: the result always lies directly inside its directory, never above or beside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/error.hpp"
#include "velmora/common/path_name.hpp"

namespace velmora::cache {

/// The one sanitiser of outside names (common/), used for every cache name.
using velmora::sanitize_path_component;

/// The cache root: `VELMORA_CACHE` when set, valid text and not empty (used as it is); else the
/// user cache directory (`XDG_CACHE_HOME` when absolute, else the home directory's ".cache")
/// joined with "velmora-profiler". Fails with "Unable to determine system cache directory. Set
/// VELMORA_CACHE environment variable to override." when there is no user cache directory.
Result<std::filesystem::path> cache_root();
/// root/"models".
Result<std::filesystem::path> models_cache_dir();
/// root/"models"/name, the name sanitised.
Result<std::filesystem::path> model_cache_path(std::string_view artifact_name);
/// root/"datasets"/id, the id sanitised.
Result<std::filesystem::path> dataset_cache_dir(std::string_view dataset_id);
/// root/"validation"/id, the id sanitised.
Result<std::filesystem::path> validation_cache_dir(std::string_view session_id);

/// Whether `dir`/"annotations-{first}-{second}.arrow" is a regular file (links followed); the keys
/// are sanitised like names. Never fails.
bool has_cached_annotations(const std::filesystem::path& dir, std::string_view first_key, std::string_view second_key);

/// Removes the dataset's directory (a link there is removed itself, not its target); success when
/// there is none. Fails with "Failed to clear dataset cache: {dir}".
Result<void> clear_dataset_cache(std::string_view dataset_id);

/// The image files below the dataset's directory (0 when there is none). Fails with
/// "Failed to count images in {dir}" over the walk's error.
Result<std::uint64_t> count_cached_images(std::string_view dataset_id);

/// Creates `path` with its missing parents (0777 before the umask); an existing directory is
/// success. Fails with "Failed to create directory: {path}".
Result<void> create_dir_with_context(const std::filesystem::path& path);

/// An output directory: one the caller gave (kept when released) or a fresh temporary one
/// (removed with its contents when released).
class OutputDir {
public:
    OutputDir(std::filesystem::path path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
    OutputDir(OutputDir&& other) noexcept;
    OutputDir& operator=(OutputDir&& other) noexcept;
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;
    ~OutputDir();

    const std::filesystem::path& path() const noexcept { return path_; }
    bool temporary() const noexcept { return temporary_; }

private:
    void release() noexcept;
    std::filesystem::path path_;
    bool temporary_;
};

/// `dir` created with its parents (failure: "creating output directory: {dir}"), or without one a
/// new ".tmp" + six alphanumerics directory in the system temporary directory (failure:
/// "creating temporary output directory").
Result<OutputDir> create_temp_output_dir(const std::optional<std::filesystem::path>& dir);

}  // namespace velmora::cache
