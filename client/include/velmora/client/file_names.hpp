#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/client/api_samples.hpp"

namespace velmora::client {

/// The kinds of sample files a query asks for and a download fetches.
enum class FileType : std::uint8_t { Image, LidarPcd, LidarDepth, LidarReflect, RadarPcd, RadarPng, All };

/// The text form of a file type ("image", "lidar.pcd", ..., "all").
std::string_view file_type_text(FileType type) noexcept;

/// The first of `files` (in list order) whose type text is accepted for `type`, compared byte for
/// byte; none for `Image` and `All`.
const SampleFile* sensor_file_names(FileType type, const std::vector<SampleFile>& files);

/// The sample's image name without its extension (the last "." and what follows, unless that "."
/// is the first character), then cut before the last ".camera" unless that starts the text; none
/// when the sample has no image name.
std::optional<std::string> sample_image_name(const Sample& sample);

/// The final name of a sample file: with the flat layout and a sequence, `name` prefixed by the
/// sequence, "_", the frame number (when given) and "_", unless it already begins with the sequence
/// and "_"; otherwise `name` unchanged.
std::string sample_file_stem(std::string_view name, bool flatten, const std::optional<std::string>& sequence,
                             std::optional<std::uint32_t> frame);

/// The stem of a "/"-separated path's last component: the part before its last "." (the whole name
/// when it has none, or when that "." is its first character); none when the path is empty or its
/// last component is the root, "." or "..".
std::optional<std::string_view> path_file_stem(std::string_view path);

}  // namespace velmora::client
