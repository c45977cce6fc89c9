#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/tflite-binding/error.hpp"

namespace velmora::tflite_binding {

/// The largest metadata entry the readers inflate: a hostile archive cannot make them allocate more
/// than this per entry.
inline constexpr std::size_t kMaxMetadataEntryBytes = 16u << 20;

/// The ZIP archive appended to a model file, over borrowed bytes (the whole file), read without
/// cutting the model. The bytes must outlive the archive.
class MetadataArchive {
public:
    /// Opens the archive whose end record is nearest the end of `bytes`; InvalidArgument "no
    /// embedded ZIP archive: {}" with the archive reader's text.
    static TfliteResult<MetadataArchive> open(std::span<const std::uint8_t> bytes);

    /// The named entry as UTF-8 text: InvalidArgument "archive entry {}: {}" when it cannot be found
    /// or opened, "read archive entry {} as utf-8: {}" when it cannot be read.
    TfliteResult<std::string> read_file(std::string_view name) const;
    /// `labels.txt` split into lines, trailing white space trimmed, leading kept, empty lines dropped.
    TfliteResult<std::vector<std::string>> read_labels() const;

    /// The raw form under both: none when the entry cannot be found or opened; else its text, or the
    /// reader's error text when it cannot be read (corrupt, CRC mismatch, not UTF-8, too large).
    std::optional<std::expected<std::string, std::string>> read_entry(std::string_view name) const;

    MetadataArchive(MetadataArchive&&) noexcept;
    MetadataArchive& operator=(MetadataArchive&&) noexcept;
    ~MetadataArchive();

private:
    struct Impl;
    explicit MetadataArchive(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

/// The binding's readers by their own names.
inline TfliteResult<MetadataArchive> open_metadata_archive(std::span<const std::uint8_t> bytes) {
    return MetadataArchive::open(bytes);
}
inline TfliteResult<std::string> read_metadata_file(const MetadataArchive& archive, std::string_view name) {
    return archive.read_file(name);
}
inline TfliteResult<std::vector<std::string>> read_model_labels(const MetadataArchive& archive) {
    return archive.read_labels();
}

namespace detail {
/// Splits text into lines at "\n", removing a "\r" before each; a last line without "\n" counts
/// when not empty.
std::vector<std::string_view> split_lines(std::string_view text);
}  // namespace detail

}  // namespace velmora::tflite_binding
