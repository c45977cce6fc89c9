/*
 * Reads text entries from a ZIP archive held in a byte buffer, using libzip. MetadataArchive::open
 * builds a read-only archive over the caller's bytes, and each read locates an entry by exact
 * name, inflates it under a size cap and checks that it is UTF-8. read_labels splits labels.txt
 * into trimmed, non-empty lines.
 */
#include "velmora/tflite-binding/metadata.hpp"

#include <zip.h>

#include <algorithm>

#include "velmora/common/text.hpp"

namespace velmora::tflite_binding {

namespace {

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which fits an archive opened
    // read-only.
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

/// Opens a read-only archive over borrowed bytes; the reader's error text on failure.
std::expected<ZipPtr, std::string> open_zip(std::span<const std::uint8_t> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The freep argument 0 tells libzip not to free the buffer, so the bytes stay owned by the
    // caller and must outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        // The archive did not take the source, so it is freed here; on success the archive owns
        // it.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&error);
    return ZipPtr(archive);
}

/// Finds and opens an entry by its exact name; the reader's error text on failure.
std::expected<ZipFilePtr, std::string> open_entry(zip_t* archive, std::string_view name) {
    const std::string key(name);
    const zip_int64_t index = zip_name_locate(archive, key.c_str(), 0);
    // A negative index means no entry has this name.
    if (index < 0) return std::unexpected(std::string(zip_strerror(archive)));
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return std::unexpected(std::string(zip_strerror(archive)));
    return ZipFilePtr(file);
}

/// Inflates an open entry as UTF-8 text, holding no more than `kMaxMetadataEntryBytes` whatever
/// the archive claims the entry's size is. The CRC-32 is checked at the end.
std::expected<std::string, std::string> read_entry_text(zip_file_t* file) {
    std::string text;
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
        // Reads in 64 KiB chunks but never asks for more than one byte past the limit: with the
        // text already at the limit, room is 1, and one more byte makes the size exceed the limit
        // and fails the read.
        const std::size_t room = kMaxMetadataEntryBytes + 1 - text.size();
        const std::size_t want = std::min(kChunk, room);
        const std::size_t old = text.size();
        text.resize(old + want);
        const zip_int64_t got = zip_fread(file, text.data() + old, want);
        if (got < 0) return std::unexpected(std::string(zip_file_strerror(file)));
        text.resize(old + static_cast<std::size_t>(got));
        if (text.size() > kMaxMetadataEntryBytes) {
            return std::unexpected("entry is larger than the " + std::to_string(kMaxMetadataEntryBytes >> 20) +
                                   " MiB limit for model metadata");
        }
        // A zero-byte read marks the end of the entry.
        if (got == 0) break;
    }
    if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

namespace detail {

// Splits on '\n' and drops one '\r' only from lines that ended in '\n'. E.g. "a\r\nb\r" gives
// {"a", "b\r"}, "a\n\nb" gives {"a", "", "b"}, a trailing '\n' adds no empty last line, and empty
// text gives no lines.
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

struct MetadataArchive::Impl {
    ZipPtr archive;
};

MetadataArchive::MetadataArchive(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
MetadataArchive::MetadataArchive(MetadataArchive&&) noexcept = default;
MetadataArchive& MetadataArchive::operator=(MetadataArchive&&) noexcept = default;
MetadataArchive::~MetadataArchive() = default;

TfliteResult<MetadataArchive> MetadataArchive::open(std::span<const std::uint8_t> bytes) {
    auto archive = open_zip(bytes);
    if (!archive) return std::unexpected(TfliteError::invalid_argument("no embedded ZIP archive: " + archive.error()));
    return MetadataArchive(std::make_unique<Impl>(Impl{std::move(*archive)}));
}

// The outer nullopt means the entry could not be found or opened; a present value carries the
// read's own result, success or error text.
std::optional<std::expected<std::string, std::string>> MetadataArchive::read_entry(std::string_view name) const {
    auto entry = open_entry(impl_->archive.get(), name);
    if (!entry) return std::nullopt;
    return read_entry_text(entry->get());
}

TfliteResult<std::string> MetadataArchive::read_file(std::string_view name) const {
    auto entry = open_entry(impl_->archive.get(), name);
    if (!entry) {
        return std::unexpected(TfliteError::invalid_argument("archive entry " + std::string(name) + ": " + entry.error()));
    }
    auto text = read_entry_text(entry->get());
    if (!text) {
        return std::unexpected(
            TfliteError::invalid_argument("read archive entry " + std::string(name) + " as utf-8: " + text.error()));
    }
    return std::move(*text);
}

TfliteResult<std::vector<std::string>> MetadataArchive::read_labels() const {
    auto text = read_file("labels.txt");
    if (!text) return std::unexpected(std::move(text).error());
    std::vector<std::string> labels;
    for (std::string_view line : detail::split_lines(*text)) {
        const std::string_view trimmed = trim_end_unicode_whitespace(line);
        // Trailing whitespace is trimmed and blank lines are skipped, so labels keep file order
        // but not line positions.
        if (!trimmed.empty()) labels.emplace_back(trimmed);
    }
    return labels;
}

}  // namespace velmora::tflite_binding
