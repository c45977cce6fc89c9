#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/tflite-binding/metadata.hpp"

namespace velmora::vision_pipeline::inference {

/// The largest metadata entry (`velmora.json`, `labels.txt`, ...) the readers inflate: a hostile
/// archive cannot make them allocate more than this per entry.
inline constexpr std::size_t kMaxMetadataEntryBytes = tflite_binding::kMaxMetadataEntryBytes;

/// A model file split into the bare model and the metadata of its ZIP trailer.
struct TrailerMetadata {
    /// The bytes before the trailer; the whole input when no trailer was found.
    std::vector<std::uint8_t> model;
    /// The labels of `labels.txt` (trimmed, empty lines dropped); empty without one.
    std::vector<std::string> labels;
    /// The text of `velmora.json`, unparsed.
    std::optional<std::string> metadata_json;
    /// The whole input when a trailer was found, so callers can open other entries.
    std::optional<std::vector<std::uint8_t>> file_bytes;
};

/// Splits a model file into its bare model and the `velmora.json` and `labels.txt` of a ZIP
/// archive appended to it (offsets in the archive count from the start of the file, as
/// `zip -A` leaves them). A file without a usable trailer (too short, no end record in its last
/// 65557 bytes, a central directory that does not parse, or an archive starting at byte 0) is all
/// model and carries no metadata. Fails only when an entry that exists cannot be read: corrupt,
/// not UTF-8, or larger than `kMaxMetadataEntryBytes` ("Failed to read velmora.json from ZIP
/// trailer", "Failed to read labels.txt from ZIP trailer").
Result<TrailerMetadata> read_zip_trailer_metadata(std::vector<std::uint8_t> file);

/// The label lines of a text: split at "\n" (a "\r" before it belongs to the line end), each line
/// trimmed of Unicode white space at both ends, empty lines dropped.
std::vector<std::string> split_label_lines(std::string_view text);

/// The TFLite binding's reader of the archive over borrowed bytes (the whole model file), for
/// readers that leave the model uncut; its errors are `TfliteError`s.
using MetadataArchive = tflite_binding::MetadataArchive;

namespace detail {
/// The trailer offset of a model file: the smallest local-header offset of the central directory
/// named by the last end record, or none when the file has no usable trailer.
std::optional<std::size_t> find_zip_trailer_offset(std::span<const std::uint8_t> file) noexcept;
/// Splits text into lines at "\n", removing a "\r" before each; a last line without "\n" counts
/// when not empty.
std::vector<std::string_view> split_lines(std::string_view text);
}  // namespace detail

}  // namespace velmora::vision_pipeline::inference
