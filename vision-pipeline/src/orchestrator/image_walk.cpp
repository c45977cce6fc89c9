/*
 * Finds image files under a directory tree by their extension. One recursive walk visits each
 * entry and descends into real directories. It skips symbolic links and every other non-regular
 * entry, and hands each matching regular file to a callback. The count and collect functions wrap
 * the walk with a callback that increments a counter or appends a path. The first filesystem error
 * ends the walk and is returned as a Source error naming the directory or path.
 */
#include "velmora/vision-pipeline/orchestrator/image_walk.hpp"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;

template <typename OnImage>
std::expected<void, Error> walk(const fs::path& dir, OnImage& on_image) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(Error::with_source(ErrorKind::Source, "Cannot read directory: " + dir.string(), ec));
    // The error-code overload of increment does not throw. An error breaks the loop and is
    // reported after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        // The path is rebuilt from `dir` so that reported and collected paths keep the caller's
        // form of the root.
        const fs::path path = dir / entry.path().filename();
        // `symlink_status` does not follow links, so a link to a directory is never descended and
        // link cycles cannot recurse.
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) {
            return std::unexpected(
                Error::with_source(ErrorKind::Source, "Cannot read file type for " + path.string(), ec));
        }
        if (fs::is_regular_file(status)) {
            if (is_image_file_name(path.filename())) on_image(path);
        } else if (fs::is_directory(status)) {
            // The first error from any subdirectory ends the whole walk.
            if (auto sub = walk(path, on_image); !sub) return sub;
        }
        // Symbolic links and every other kind of entry are skipped.
    }
    if (ec) return std::unexpected(Error::with_source(ErrorKind::Source, "Cannot read entry in " + dir.string(), ec));
    return {};
}

}  // namespace

bool is_image_file_name(const fs::path& name) {
    const std::string& text = name.native();
    if (text.empty() || text == "..") return false;
    const std::size_t dot = text.rfind('.');
    // A name whose only dot is the first character, such as ".png", has no extension. "a.PNG"
    // gives "png", which matches.
    if (dot == std::string::npos || dot == 0) return false;
    // ASCII lower-casing is enough: no other character lower-cases into these names' letters, and
    // bytes that are not valid text never match them.
    std::string ext = text.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 5> kImageExtensions = {"jpg", "jpeg", "png", "bmp", "webp"};
    for (std::string_view e : kImageExtensions) {
        if (ext == e) return true;
    }
    return false;
}

// The counter is added to, not reset. On error it holds the count reached so far.
std::expected<void, Error> count_image_files(const fs::path& dir, std::uint64_t& counter) {
    auto on_image = [&](const fs::path&) { ++counter; };
    return walk(dir, on_image);
}

// Paths are appended in directory iteration order, which is not sorted.
std::expected<void, Error> collect_image_files(const fs::path& dir, std::vector<fs::path>& out) {
    auto on_image = [&](const fs::path& p) { out.push_back(p); };
    return walk(dir, on_image);
}

}  // namespace velmora::vision_pipeline
