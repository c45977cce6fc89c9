#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velmora/client/api_samples.hpp"
#include "velmora/client/client.hpp"
#include "velmora/client/error.hpp"
#include "velmora/client/file_names.hpp"
#include "velmora/client/ids.hpp"
#include "velmora/client/progress.hpp"

namespace velmora::client {

// Dataset queries and the dataset download. The queries are JSON-RPC calls (token checked, retried
// as every call is): "samples.count" and "label.list" on the API client, "samples.list" on the bulk
// client, whose time-out bounds each read rather than the whole (possibly large) page.

/// The kinds of annotations a query asks for; `Polygon` and `Mask` both travel as "mask".
enum class AnnotationType : std::uint8_t { Box2d, Box3d, Polygon, Mask };

/// Label name to label index; of two labels sharing a name the later one's index.
using LabelIndexMap = std::unordered_map<std::string, std::uint64_t>;

/// The "types" of a query: the annotation types' names in order, then the file types' texts in
/// order, duplicates kept.
std::vector<std::string> annotation_type_names(const std::vector<AnnotationType>& annotation_types,
                                               const std::vector<FileType>& file_types);

/// "samples.count" over the query.
std::expected<SamplesCountResult, ClientError> samples_count(
    const Client& client, DatasetID dataset, std::optional<AnnotationSetID> annotation_set,
    const std::vector<AnnotationType>& annotation_types, const std::vector<std::string>& group_names,
    const std::vector<FileType>& file_types, const std::optional<std::string>& tag);

/// Every page of "samples.list", each sample completed (`complete_sample`), with {received, total}
/// progress after each page. Ends on an empty page or a missing or empty continue token; a token
/// the listing has already carried ends it with `InvalidResponse`. Any failure discards the pages
/// gathered so far.
std::expected<std::vector<Sample>, ClientError> samples_list(const Client& client, DatasetID dataset,
                                                             std::optional<AnnotationSetID> annotation_set,
                                                             std::vector<std::string> types,
                                                             const std::vector<std::string>& group_names,
                                                             std::optional<std::string> tag,
                                                             const LabelIndexMap& labels, std::uint64_t total,
                                                             std::optional<ProgressSender> progress);

/// The dataset's labels ("label.list"), the count (annotation types only), then the listing with
/// both kinds of types; no listing and no progress when the count is 0.
std::expected<std::vector<Sample>, ClientError> dataset_samples(
    const Client& client, DatasetID dataset, std::optional<AnnotationSetID> annotation_set,
    const std::vector<AnnotationType>& annotation_types, const std::vector<std::string>& group_names,
    const std::vector<FileType>& file_types, std::optional<ProgressSender> progress,
    const std::optional<std::string>& tag);

/// Lists the samples, creates `output` and writes every sample's files with at most `max_tasks()`
/// samples in transfer at once (a pool of that many threads): into a subdirectory per sequence, or
/// all into `output` with sequence-prefixed names when `flatten` is set. Progress {0, n,
/// "Downloading"} first, then {finished, n, "Downloading"} per finished sample. A failing sample
/// does not stop the others; the first failure in sample order is returned (`JoinError` first when
/// a worker ended abnormally). Each file is written beside its target and renamed when whole.
std::expected<void, ClientError> download_dataset(const Client& client, DatasetID dataset,
                                                  const std::vector<std::string>& group_names,
                                                  const std::vector<FileType>& file_types,
                                                  std::filesystem::path output, bool flatten,
                                                  const std::optional<std::string>& tag,
                                                  std::optional<ProgressSender> progress);

/// Completes a listed sample: its frame number (its own, else read from its image name after its
/// sequence name and "_"), and every annotation's name (`sample_image_name`), sequence, group and
/// frame from the sample; an annotation whose label name the map holds gets that index, others
/// keep theirs.
void complete_sample(Sample& sample, const LabelIndexMap& labels);

/// The frame number an image name carries after its sequence name and "_" ("run1_17.jpg" with
/// "run1" gives 17); none when either is absent or the rest of the stem is not a 32-bit number.
std::optional<std::uint32_t> frame_from_image_name(const std::optional<std::string>& image_name,
                                                   const std::optional<std::string>& sequence_name);

/// The extension that the leading bytes of `content` show ("jpg", "png", "gif", "webp", "bmp",
/// "tif"), or none.
std::optional<std::string_view> detect_image_extension(std::string_view content);

/// The content of a sensor file given inline: standard Base64 decoded when it is that, and a JSON
/// object whose first member is a string replaced by that string.
std::string inline_file_content(std::string_view data);

}  // namespace velmora::client
