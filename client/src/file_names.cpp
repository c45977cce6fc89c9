/*
 * Derives names for sample files and paths. It maps each FileType to its canonical text and to the
 * type texts a sample file may carry, which sensor_file_names matches to pick a sample's file. It
 * also has helpers that strip image names, path components and sequence prefixes into name stems.
 */
#include "velmora/client/file_names.hpp"

#include <array>

namespace velmora::client {
namespace {

// The type texts a sample file may carry for each file type, in `FileType` order.
constexpr std::array<std::array<std::string_view, 3>, 7> kAcceptedTypes{{
    {},
    {"lidar.pcd"},
    {"lidar.depth", "depth.png", "depthmap"},
    {"lidar.reflect"},
    {"radar.pcd", "pcd"},
    {"radar.png", "cube"},
    {},
}};

// Rows are padded with empty views, which never match. The image and all rows are wholly empty, so
// no file is accepted for those types.
bool accepted(FileType type, std::string_view text) {
    for (std::string_view name : kAcceptedTypes[static_cast<std::size_t>(type)]) {
        if (!name.empty() && name == text) return true;
    }
    return false;
}

// The last component of `path` as a path library splits it (empty and inner "." components
// skipped, a trailing "/" ignored); empty when there is none (an empty path or the root alone).
std::string_view last_component(std::string_view path) {
    std::string_view last;
    bool first = true;
    std::size_t start = 0;
    if (!path.empty() && path.front() == '/') {
        last = "/";
        first = false;
        start = 1;
    }
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        // "a/b/" gives "b", because the trailing empty part is skipped. "a/." gives "a", but "."
        // alone stays "." since a leading "." is kept.
        if (!part.empty() && (part != "." || first)) last = part;
        if (!part.empty()) first = false;
        start = end + 1;
    }
    return last;
}

}  // namespace

std::string_view file_type_text(FileType type) noexcept {
    static constexpr std::array<std::string_view, 7> kTexts{
        "image", "lidar.pcd", "lidar.depth", "lidar.reflect", "radar.pcd", "radar.png", "all"};
    return kTexts[static_cast<std::size_t>(type)];
}

const SampleFile* sensor_file_names(FileType type, const std::vector<SampleFile>& files) {
    for (const SampleFile& file : files) {
        // Returns a pointer into `files` to the first accepted file in list order, or nullptr if
        // none matches. The pointer stays valid only while that vector is unchanged.
        if (accepted(type, file.type)) return &file;
    }
    return nullptr;
}

std::optional<std::string> sample_image_name(const Sample& sample) {
    if (!sample.image_name) return std::nullopt;
    std::string_view name = *sample.image_name;
    // A dot at index 0 is not taken as an extension. "front.camera.jpeg" loses ".jpeg" here and
    // ".camera" below, leaving "front".
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
        name = name.substr(0, dot);
    if (const auto camera = name.rfind(".camera"); camera != std::string_view::npos && camera != 0) {
        name = name.substr(0, camera);
    }
    return std::string(name);
}

std::string sample_file_stem(std::string_view name, bool flatten, const std::optional<std::string>& sequence,
                             std::optional<std::uint32_t> frame) {
    if (!flatten || !sequence) return std::string(name);
    const std::string prefix = *sequence + "_";
    // With sequence "seq", "seq_a" is kept as it is. "a" becomes "seq_3_a" with frame 3, or
    // "seq_a" with no frame.
    if (name.starts_with(prefix)) return std::string(name);
    if (frame) return prefix + std::to_string(*frame) + "_" + std::string(name);
    return prefix + std::string(name);
}

std::optional<std::string_view> path_file_stem(std::string_view path) {
    const std::string_view name = last_component(path);
    if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // "archive.tar.gz" gives "archive.tar", while ".bashrc" keeps its leading dot and stays whole.
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace velmora::client
