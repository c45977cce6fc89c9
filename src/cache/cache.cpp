/*
 * Builds and maintains the per-user cache paths. cache_root picks the root from VELMORA_CACHE or
 * the user cache directory, and each path helper joins it with a fixed subdirectory and an outside
 * name reduced by sanitize_path_component to one component. The dataset helpers check, count and
 * remove those directories, and each failure becomes an ErrorReport with a context line over the
 * I/O cause. OutputDir owns either a caller's directory, which it leaves in place, or a mkdtemp
 * directory, which it deletes with its contents when released by destruction or move-assignment.
 */
#include "cache/cache.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velmora/common/env.hpp"
#include "velmora/common/text.hpp"
#include "velmora/common/user_dirs.hpp"
#include "velmora/vision-pipeline/orchestrator/image_walk.hpp"

namespace velmora::cache {
namespace {

namespace fs = std::filesystem;

// Captures errno as an error code, so it must be called straight after the failing call, before
// anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

Result<fs::path> under_root(const char* dir, std::string_view name) {
    auto root = cache_root();
    // A failed root already has the right Result type and message, so it is returned as it is.
    if (!root) return root;
    return *root / dir / sanitize_path_component(name);
}

// The last component of `text` read as a path ("/" separators, empty and "." components skipped, a
// trailing "/" ignored), or none when that is not an ordinary name.
std::optional<std::string_view> last_ordinary_component(std::string_view text) {
    std::optional<std::string_view> last;
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // find yields npos when no '/' remains; clamping to size makes the last part run to the
        // end, and i = j + 1 then ends the loop.
        const std::size_t j = std::min(text.find('/', i), text.size());
        const std::string_view part = text.substr(i, j - i);
        // Empty parts come from leading, doubled or trailing slashes. A '.' is kept only as the
        // first part, so '.' alone yields '.' and then none, while 'x/./.' keeps 'x'.
        if (!part.empty() && !(part == "." && any)) {
            last = part;
            any = true;
        }
        i = j + 1;
    }
    // A last part of '.' or '..' yields none, so the caller falls back to the whole text with its
    // slashes replaced: 'a/..' becomes 'a_..' rather than naming 'a'.
    if (!last || *last == "." || *last == "..") return std::nullopt;
    return last;
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return "unnamed";
    // Only the last component survives when there is one: '  a/b/c.jpg ' gives 'c.jpg' and '../x'
    // gives 'x', while '/' has no component and becomes '_'.
    const std::string_view kept = last_ordinary_component(trimmed).value_or(trimmed);
    std::string out(kept);
    for (char& c : out) {
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    // Catches names still empty, '.' or '..' after replacement, such as '..' alone, which would
    // otherwise name the directory itself or its parent.
    if (out.empty() || out == "." || out == "..") return "unnamed";
    return out;
}

Result<fs::path> cache_root() {
    // A non-empty value wins even when relative, and it is not checked for existence.
    if (auto value = env_text("VELMORA_CACHE"); value && !value->empty()) return fs::path(*value);
    auto base = user_cache_dir();
    if (!base) {
        return std::unexpected(ErrorReport(
            "Unable to determine system cache directory. Set VELMORA_CACHE environment variable to override."));
    }
    return *base / "velmora-profiler";
}

Result<fs::path> models_cache_dir() {
    auto root = cache_root();
    if (!root) return root;
    return *root / "models";
}

Result<fs::path> model_cache_path(std::string_view artifact_name) { return under_root("models", artifact_name); }
Result<fs::path> dataset_cache_dir(std::string_view dataset_id) { return under_root("datasets", dataset_id); }
Result<fs::path> validation_cache_dir(std::string_view session_id) { return under_root("validation", session_id); }

bool has_cached_annotations(const fs::path& dir, std::string_view first_key, std::string_view second_key) {
    // The whole composed name is sanitised; keys 'ds-1' and 'as-2' give
    // 'annotations-ds-1-as-2.arrow'.
    const std::string name = sanitize_path_component("annotations-" + std::string(first_key) + "-" +
                                                     std::string(second_key) + ".arrow");
    std::error_code ec;
    // The error_code form turns any failure to stat, such as a missing directory, into false
    // instead of an exception.
    return fs::is_regular_file(dir / name, ec);
}

Result<void> clear_dataset_cache(std::string_view dataset_id) {
    auto dir = dataset_cache_dir(dataset_id);
    if (!dir) return std::unexpected(std::move(dir).error());
    std::error_code ec;
    // is_directory follows a link, so a link to a directory goes on to removal; a missing path or
    // a non-directory counts as nothing to clear.
    if (!fs::is_directory(*dir, ec)) return {};
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(*dir, ec);
    if (ec) return std::unexpected(ErrorReport::from_io(ec).context("Failed to clear dataset cache: " + dir->string()));
    return {};
}

Result<std::uint64_t> count_cached_images(std::string_view dataset_id) {
    auto dir = dataset_cache_dir(dataset_id);
    if (!dir) return std::unexpected(std::move(dir).error());
    std::error_code ec;
    if (!fs::is_directory(*dir, ec)) return 0;
    std::uint64_t counter = 0;
    // The walk adds to counter in place; its own error type is converted to a general report
    // before the context line is added.
    if (auto r = vision_pipeline::count_image_files(*dir, counter); !r) {
        return std::unexpected(r.error().to_general().context("Failed to count images in " + dir->string()));
    }
    return counter;
}

Result<void> create_dir_with_context(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(ErrorReport::from_io(ec).context("Failed to create directory: " + path.string()));
    return {};
}

// exchange clears the source's flag, so the moved-from object's destructor leaves alone the
// directory now owned here.
OutputDir::OutputDir(OutputDir&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

OutputDir& OutputDir::operator=(OutputDir&& other) noexcept {
    if (this != &other) {
        // Drops this object's own temporary directory before taking over another, so that
        // directory is not left behind.
        release();
        path_ = std::move(other.path_);
        temporary_ = std::exchange(other.temporary_, false);
    }
    return *this;
}

OutputDir::~OutputDir() { release(); }

void OutputDir::release() noexcept {
    // Clearing the flag after removal makes a second release, such as the destructor after a
    // move-assignment, do nothing; removal errors are ignored because this is noexcept.
    if (!temporary_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    temporary_ = false;
}

Result<OutputDir> create_temp_output_dir(const std::optional<fs::path>& dir) {
    if (dir) {
        std::error_code ec;
        fs::create_directories(*dir, ec);
        if (ec) return std::unexpected(ErrorReport::from_io(ec).context("creating output directory: " + dir->string()));
        // A given directory is never marked temporary, so it outlives the OutputDir.
        return OutputDir(*dir, false);
    }
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ErrorReport::from_io(ec).context("creating temporary output directory"));
    // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so afterwards the string
    // holds the created path.
    std::string pattern = (tmp / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(ErrorReport::from_io(last_error()).context("creating temporary output directory"));
    }
    return OutputDir(fs::path(pattern), true);
}

}  // namespace velmora::cache
