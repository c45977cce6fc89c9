/*
 * Splits a model file that has a ZIP archive appended after it. find_zip_trailer_offset finds
 * where the archive starts by reading its end record and walking the central directory.
 * read_zip_trailer_metadata uses that offset to pull velmora.json and labels.txt out of the
 * archive and keeps only the bytes before it as the model. Labels are taken one per non-blank
 * trimmed line, and a file with no valid trailer is passed back unsplit rather than failing.
 */
#include "velmora/vision-pipeline/inference/zip_metadata.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::vision_pipeline::inference {

namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kCentralEntrySignature = 0x02014b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralEntrySize = 46;
constexpr std::size_t kMaxEndRecordSpan = kEndRecordSize + 65535;  // record plus the longest comment

// Little-endian read with no bounds check, so callers must keep at + 3 below the span size.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

namespace detail {

std::optional<std::size_t> find_zip_trailer_offset(std::span<const std::uint8_t> file) noexcept {
    const std::size_t n = file.size();
    if (n < kEndRecordSize) return std::nullopt;
    // The highest end-record signature in the window decides alone; a failed check below it
    // means "no trailer" and the search does not go on.
    const std::size_t window = std::min(n, kMaxEndRecordSpan);
    std::optional<std::size_t> end_record;
    // Scans start positions from n - 4, the last spot where four bytes fit, down to n - window;
    // e.g. n = 100 checks 96 down to 0.
    for (std::size_t p = n - 4 + 1; p-- > n - window;) {
        if (read_u32(file, p) == kEndRecordSignature) {
            end_record = p;
            break;
        }
    }
    if (!end_record) return std::nullopt;
    const std::size_t p = *end_record;
    // A signature within the last 21 bytes leaves the 22-byte record cut off, so it is rejected.
    if (p + kEndRecordSize > n) return std::nullopt;
    // This is the record's central-directory offset, and it must leave room for at least one
    // 46-byte entry.
    const std::uint64_t directory = read_u32(file, p + 16);
    if (directory + kCentralEntrySize > n) return std::nullopt;

    std::optional<std::uint64_t> smallest;
    std::uint64_t o = directory;
    // Walks entries back to back until the signature stops matching or an entry would run past the
    // end; each entry adds its local-header offset to the running minimum.
    while (o + kCentralEntrySize <= n && read_u32(file, o) == kCentralEntrySignature) {
        const std::uint64_t local = read_u32(file, o + 42);
        smallest = smallest ? std::min(*smallest, local) : local;
        // An entry's size is the fixed 46 bytes plus the three variable lengths stored at offsets
        // 28, 30 and 32.
        const std::uint64_t step = kCentralEntrySize + std::uint64_t{read_u16(file, o + 28)} +
                                   read_u16(file, o + 30) + read_u16(file, o + 32);
        o += step;  // at most 46 + 3 * 65535 past a position below 2^64: cannot wrap
    }
    // The lowest local header is where the archive begins. Zero means no model bytes precede it,
    // and an offset at or past the end is not inside the file, so both count as no trailer.
    // Example: a 1000-byte model followed by the archive gives 1000.
    if (!smallest || *smallest == 0 || *smallest >= n) return std::nullopt;
    return static_cast<std::size_t>(*smallest);
}

std::vector<std::string_view> split_lines(std::string_view text) { return tflite_binding::detail::split_lines(text); }

}  // namespace detail

std::vector<std::string> split_label_lines(std::string_view text) {
    std::vector<std::string> labels;
    for (std::string_view line : detail::split_lines(text)) {
        const std::string_view trimmed = trim_unicode_whitespace(line);
        if (!trimmed.empty()) labels.emplace_back(trimmed);
    }
    return labels;
}

Result<TrailerMetadata> read_zip_trailer_metadata(std::vector<std::uint8_t> file) {
    const std::optional<std::size_t> offset = detail::find_zip_trailer_offset(file);
    // Without a trailer the bytes come back unsplit and nothing is read from them.
    if (!offset) return TrailerMetadata{std::move(file), {}, std::nullopt, std::nullopt};

    TrailerMetadata out;
    auto archive = MetadataArchive::open(file);
    if (archive) {
        if (auto entry = archive->read_entry("velmora.json")) {
            // A present entry that fails to read aborts the whole call with its error; an absent
            // entry just leaves the field empty.
            auto text = with_context(std::move(*entry), "Failed to read velmora.json from ZIP trailer");
            if (!text) return std::unexpected(std::move(text).error());
            out.metadata_json = std::move(*text);
        }
        if (auto entry = archive->read_entry("labels.txt")) {
            auto text = with_context(std::move(*entry), "Failed to read labels.txt from ZIP trailer");
            if (!text) return std::unexpected(std::move(text).error());
            out.labels = split_label_lines(*text);
        }
    }
    // An archive the reader cannot open still cuts the model at the trailer.
    out.model.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(*offset));
    VELMORA_INFO("velmora_vision_pipeline::inference::zip_metadata", "Split ZIP trailer from model file")
        .field("bare_size", std::uint64_t{*offset})
        .field("trailer_offset", std::uint64_t{*offset})
        .field("trailer_size", std::uint64_t{file.size() - *offset})
        .field("has_decoder_config", out.metadata_json.has_value())
        .field("labels_count", std::uint64_t{out.labels.size()});
    // file is moved only now because the archive reads and the model copy above both read from it.
    out.file_bytes = std::move(file);
    return out;
}

}  // namespace velmora::vision_pipeline::inference
