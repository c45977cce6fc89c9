#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "velmora/vision-pipeline/error.hpp"

namespace velmora::vision_pipeline {

/// True for a file name whose extension (after the last dot, when that dot is not the first
/// character), lower-cased, is jpg, jpeg, png, bmp or webp.
bool is_image_file_name(const std::filesystem::path& name);

/// Adds the number of image files below `dir` (depth first, symbolic links not followed) to
/// `counter`. A directory or entry that cannot be read ends the walk with a `Source` error
/// ("Cannot read directory: {}", "Cannot read entry in {}", "Cannot read file type for {}");
/// the counter keeps what was added before.
std::expected<void, Error> count_image_files(const std::filesystem::path& dir, std::uint64_t& counter);

/// The same walk, appending each image file's path to `out` in the order the walk meets them.
std::expected<void, Error> collect_image_files(const std::filesystem::path& dir,
                                               std::vector<std::filesystem::path>& out);

}  // namespace velmora::vision_pipeline
