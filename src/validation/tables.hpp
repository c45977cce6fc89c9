#pragma once

// The evaluation tables the program reads on its own: the ground truth of a during-run validation
// (image sizes read from the image files when the table has none) and the per-image stage timings
// of a run's predictions file for the charts.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/columnar/table.hpp"
#include "velmora/common/error.hpp"
#include "velmora/validator/validate.hpp"

namespace velmora::validation {

/// One timing column of a predictions file: its name and one value (ms) per image, in image order.
struct StageTimingSeries {
    std::string name;
    std::vector<double> values;
    friend bool operator==(const StageTimingSeries&, const StageTimingSeries&) = default;
};

/// A table file read by its extension, without normalisation (the validator's reader).
inline Result<columnar::Table> open_eval_table(const std::filesystem::path& path) {
    return validator::read_raw_eval_table(path);
}

/// Most bytes of an image file read to find its size: enough for the header segments a JPEG or
/// PNG carries before its image data (EXIF with thumbnail, XMP, ICC profile chunks).
inline constexpr std::size_t kImageProbeBytes = std::size_t{1} << 20;

/// Sizes of the named images found in `images_dir`: per name, the file of that name, then the name's
/// stem with .jpg, .jpeg, .png, .webp, .bmp, .JPG, .JPEG, .PNG, the first JPEG or PNG header found
/// giving (width, height); the stem also gets the size when it differs from the name. Names that are
/// absolute or have a ".." component are not looked up; only regular files are read, each only up
/// to `kImageProbeBytes`. Names without an image are left out.
validator::ImageSizeMap probe_image_sizes(std::span<const std::string> names,
                                          const std::filesystem::path& images_dir);

/// The ground truth in the evaluation layout. A table without a usable `size` column gets the sizes
/// of its images' headers in `images_dir` when given; rows whose image is not found keep no size.
/// Errors: "Failed to load ground-truth file: {}" over the reader's error, the name column errors.
Result<columnar::Table> load_ground_truth_frame(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& images_dir);

/// The per-image values of capture_ms, preprocess_ms, inference_ms and postprocess_ms (those that
/// exist and have values), each image's first non-null value; with more than 14 images the first 5
/// are left out as warm-up. Errors: "reading predictions parquet for charts: {}" and column errors.
Result<std::vector<StageTimingSeries>> load_predictions_frame(const std::filesystem::path& path);

}  // namespace velmora::validation
