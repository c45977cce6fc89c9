#include "velmora/vision-pipeline/inference/zip_metadata.hpp"

#include <zip.h>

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

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct ZipCloser {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

/// Opens a read-only archive over borrowed bytes; the error text on failure.
Result<ZipPtr> open_zip(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        ErrorReport report(zip_error_strerror(&error));
        zip_error_fini(&error);
        return std::unexpected(std::move(report));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        ErrorReport report(zip_error_strerror(&error));
        zip_error_fini(&error);
        return std::unexpected(std::move(report));
    }
    zip_error_fini(&error);
    return ZipPtr(archive);
}

struct ZipFileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

/// Finds and opens an entry by its exact name; the archive reader's error text on failure.
Result<ZipFilePtr> open_entry(zip_t* archive, std::string_view name) {
    const std::string key(name);
    const zip_int64_t index = zip_name_locate(archive, key.c_str(), 0);
    if (index < 0) return std::unexpected(ErrorReport(zip_strerror(archive)));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return std::unexpected(ErrorReport(zip_strerror(archive)));
    return ZipFilePtr(file);
}

/// Inflates an open entry as UTF-8 text, refusing to hold more than `kMaxMetadataEntryBytes`
/// whatever the archive claims the entry's size is. The CRC-32 is checked at the end.
Result<std::string> read_entry_text(zip_file_t* file) {
    std::string text;
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
        const std::size_t room = kMaxMetadataEntryBytes + 1 - text.size();
        const std::size_t want = std::min(kChunk, room);
        const std::size_t old = text.size();
        text.resize(old + want);
        const zip_int64_t got = zip_fread(file, text.data() + old, want);
        if (got < 0) return std::unexpected(ErrorReport(zip_file_strerror(file)));
        text.resize(old + static_cast<std::size_t>(got));
        if (text.size() > kMaxMetadataEntryBytes) {
            return std::unexpected(ErrorReport("entry is larger than the " +
                                               std::to_string(kMaxMetadataEntryBytes >> 20) +
                                               " MiB limit for model metadata"));
        }
        if (got == 0) break;
    }
    if (!is_valid_utf8(text)) return std::unexpected(ErrorReport("stream did not contain valid UTF-8"));
    return text;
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
    for (std::size_t p = n - 4 + 1; p-- > n - window;) {
        if (read_u32(file, p) == kEndRecordSignature) {
            end_record = p;
            break;
        }
    }
    if (!end_record) return std::nullopt;
    const std::size_t p = *end_record;
    if (p + kEndRecordSize > n) return std::nullopt;
    const std::uint64_t directory = read_u32(file, p + 16);
    if (directory + kCentralEntrySize > n) return std::nullopt;

    std::optional<std::uint64_t> smallest;
    std::uint64_t o = directory;
    while (o + kCentralEntrySize <= n && read_u32(file, o) == kCentralEntrySignature) {
        const std::uint64_t local = read_u32(file, o + 42);
        smallest = smallest ? std::min(*smallest, local) : local;
        const std::uint64_t step = kCentralEntrySize + std::uint64_t{read_u16(file, o + 28)} +
                                   read_u16(file, o + 30) + read_u16(file, o + 32);
        o += step;  // at most 46 + 3 * 65535 past a position below 2^64: cannot wrap
    }
    if (!smallest || *smallest == 0 || *smallest >= n) return std::nullopt;
    return static_cast<std::size_t>(*smallest);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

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
    if (!offset) return TrailerMetadata{std::move(file), {}, std::nullopt, std::nullopt};

    TrailerMetadata out;
    auto archive = open_zip(file);
    if (archive) {
        if (auto entry = open_entry(archive->get(), "velmora.json")) {
            auto text = with_context(read_entry_text(entry->get()), "Failed to read velmora.json from ZIP trailer");
            if (!text) return std::unexpected(std::move(text).error());
            out.metadata_json = std::move(*text);
        }
        if (auto entry = open_entry(archive->get(), "labels.txt")) {
            auto text = with_context(read_entry_text(entry->get()), "Failed to read labels.txt from ZIP trailer");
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
    out.file_bytes = std::move(file);
    return out;
}

struct MetadataArchive::Impl {
    ZipPtr archive;
};

MetadataArchive::MetadataArchive(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
MetadataArchive::MetadataArchive(MetadataArchive&&) noexcept = default;
MetadataArchive& MetadataArchive::operator=(MetadataArchive&&) noexcept = default;
MetadataArchive::~MetadataArchive() = default;

Result<MetadataArchive> MetadataArchive::open(std::span<const std::uint8_t> bytes) {
    auto archive = open_zip(bytes);
    if (!archive) return std::unexpected(ErrorReport("no embedded ZIP archive: " + archive.error().display()));
    return MetadataArchive(std::make_unique<Impl>(Impl{std::move(*archive)}));
}

Result<std::string> MetadataArchive::read_file(std::string_view name) const {
    auto entry = open_entry(impl_->archive.get(), name);
    if (!entry) {
        return std::unexpected(ErrorReport("archive entry " + std::string(name) + ": " + entry.error().display()));
    }
    auto text = read_entry_text(entry->get());
    if (!text) {
        return std::unexpected(
            ErrorReport("read archive entry " + std::string(name) + " as utf-8: " + text.error().display()));
    }
    return text;
}

Result<std::vector<std::string>> MetadataArchive::read_labels() const {
    auto text = read_file("labels.txt");
    if (!text) return std::unexpected(std::move(text).error());
    std::vector<std::string> labels;
    for (std::string_view line : detail::split_lines(*text)) {
        const std::string_view trimmed = trim_end_unicode_whitespace(line);
        if (!trimmed.empty()) labels.emplace_back(trimmed);
    }
    return labels;
}

}  // namespace velmora::vision_pipeline::inference
