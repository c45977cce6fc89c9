/*
 * Serves images from a folder as pipeline frames. ImageFolderSource::open walks the folder once,
 * sorts the paths, warns on shared file stems, and pre-scans headers to find the largest width and
 * height among images within the pixel limit. All readers made by create_readers share one Shared
 * block, so an atomic cursor hands each image index to exactly one reader and partial decodes are
 * counted once per index. open must run before create_readers, and rewind resets the cursor for
 * another pass. CancelAwareSource wraps each reader so a stop flag ends reading early.
 */
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "velmora/codec/codec.hpp"
#include "velmora/common/log.hpp"
#include "velmora/tensor/tensor_dyn.hpp"
#include "velmora/vision-pipeline/orchestrator/image_walk.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;

// 64 KiB.
constexpr std::size_t kProbePrefixBytes = 65536;
constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator";
constexpr std::string_view kPixelLimitVariable = "VELMORA_MAX_IMAGE_PIXELS";

/// Reads up to `limit` bytes of `path` into `out` (all of it when limit is 0).
std::error_code read_file(const fs::path& path, std::vector<std::uint8_t>& out, std::size_t limit = 0) {
    out.clear();
    std::ifstream in(path, std::ios::binary);
    // Any failure to open is reported as a missing file.
    if (!in) return std::make_error_code(std::errc::no_such_file_or_directory);
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (end < 0) return std::make_error_code(std::errc::io_error);
    in.seekg(0, std::ios::beg);
    auto size = static_cast<std::size_t>(end);
    // A nonzero limit only caps how much is read; a shorter file is read whole.
    if (limit != 0) size = std::min(size, limit);
    out.resize(size);
    if (size != 0 && !in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size))) {
        return std::make_error_code(std::errc::io_error);
    }
    return {};
}

// Checks lead and continuation bytes. Leads C0, C1 and above F4 are rejected, and each lead must
// be followed by its count of 10xxxxxx bytes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
        } else {
            return false;
        }
        // A sequence cut off by the end fails; e.g. a lone C3 byte has extra 1, and 0 + 1 >= 1.
        if (i + extra >= s.size() && extra != 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Example: /data/cat.jpg gives "cat", while an empty or non-UTF-8 stem gives "unknown".
std::string image_name_of(const fs::path& path) {
    std::string stem = path.stem().native();
    if (stem.empty() || !valid_utf8(stem)) return "unknown";
    return stem;
}

/// The pixel count of a width × height, saturating.
std::uint64_t pixel_count(std::uint64_t width, std::uint64_t height) {
    std::uint64_t n = 0;
    return __builtin_mul_overflow(width, height, &n) ? std::numeric_limits<std::uint64_t>::max() : n;
}

std::string over_limit_text(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    return fmt::format("{}\u00d7{} pixels, over the limit of {} pixels ({})", width, height, limit,
                       kPixelLimitVariable);
}

/// The header of `path`: the first 64 KiB usually hold it; a file whose header lies further in (a
/// large EXIF block before the JPEG frame header) is read whole and probed again.
std::optional<codec::ImageInfo> probe_file(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    // bytes is reused across calls and holds whatever was read last.
    if (read_file(path, bytes, kProbePrefixBytes)) return std::nullopt;
    auto info = codec::probe_image(bytes);
    // Only a header not found in the prefix costs a full read.
    if (!info) {
        if (read_file(path, bytes)) return std::nullopt;
        info = codec::probe_image(bytes);
        if (!info) return std::nullopt;
    }
    return *info;
}

void warn_name_collisions(const std::vector<fs::path>& images) {
    const NameCollisions collisions = find_name_collisions(images);
    if (collisions.count == 0) return;
    std::string listed;
    for (const fs::path& p : collisions.first) listed += (listed.empty() ? "" : ", ") + p.string();
    // When more images collide than are listed, a trailing ellipsis marks the rest.
    if (collisions.count > collisions.first.size()) listed += ", \u2026";
    VELMORA_WARN(kTarget, "{} images share a file stem with another image, so their predictions share one image name: {}",
                 collisions.count, listed);
}

}  // namespace

// State shared by the source and every reader it creates; the shared_ptr keeps it alive as long as
// any holder.
struct ImageFolderSource::Shared {
    std::vector<fs::path> images;
    /// The images the pre-scan found over the pixel limit, by index, with their sizes.
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> over_limit;
    // The largest in-limit image by pixel count, from the last pre-scan.
    std::optional<ImageSize> largest;
    std::uint64_t max_pixels = kDefaultMaxImagePixels;
    // The next image index to hand out; fetch_add gives each caller a distinct index.
    std::atomic<std::uint64_t> cursor{0};
    // Set by the first open, so later opens keep the sorted list.
    bool opened = false;
    /// Images whose data ended early, each counted and warned about once although the warm-up
    /// and the pool warm-fill decode the first ones again.
    std::atomic<std::uint64_t> partial_decodes{0};
    std::mutex partial_mutex;
    std::set<std::uint64_t> partial_seen;
};

namespace {

void note_partial_decode(ImageFolderSource::Shared& shared, std::uint64_t index, const fs::path& path,
                         std::uint64_t rows, std::uint64_t height) {
    {
        std::lock_guard lock(shared.partial_mutex);
        // Only the first report for an index counts and warns, and the log runs outside the lock.
        if (!shared.partial_seen.insert(index).second) return;
    }
    shared.partial_decodes.fetch_add(1, std::memory_order_relaxed);
    VELMORA_WARN("velmora_vision_pipeline::orchestrator", "Premature end of JPEG data: {} ({} of {} rows decoded)",
                 path.string(), rows, height)
        .field("path", path.string())
        .field("rows_decoded", rows)
        .field("height", height);
}

class FolderReader final : public FrameReader {
public:
    explicit FolderReader(std::shared_ptr<ImageFolderSource::Shared> shared) : shared_(std::move(shared)) {}

    std::optional<FrameLabel> claim_next() override {
        // The claimed index is kept until read, so repeated claims before a read return the same
        // frame.
        if (!claimed_) claimed_ = shared_->cursor.fetch_add(1, std::memory_order_relaxed);
        if (*claimed_ >= shared_->images.size()) return std::nullopt;
        return FrameLabel{*claimed_, image_name_of(shared_->images[*claimed_])};
    }

    std::expected<std::optional<SourceFrame>, Error> read(tensor::TensorDyn& destination) override {
        const std::uint64_t index =
            claimed_ ? *std::exchange(claimed_, std::nullopt) : shared_->cursor.fetch_add(1, std::memory_order_relaxed);
        // An index past the end means the folder is exhausted, which is reported as no frame
        // rather than an error.
        if (index >= shared_->images.size()) return std::optional<SourceFrame>{};
        const fs::path& path = shared_->images[index];
        // Images the pre-scan found over the limit fail here without being read.
        if (auto over = shared_->over_limit.find(index); over != shared_->over_limit.end()) {
            return std::unexpected(Error(ErrorKind::Source, "Failed to read image " + path.string() + ": it has " +
                                                                over_limit_text(over->second.first, over->second.second,
                                                                                shared_->max_pixels)));
        }
        if (std::error_code ec = read_file(path, bytes_)) {
            return std::unexpected(Error::with_source(ErrorKind::Source, "Failed to read image " + path.string(), ec));
        }
        auto info = decoder_.decode_image(std::span<const std::uint8_t>(bytes_), destination);
        if (!info) {
            return std::unexpected(
                Error(ErrorKind::Source, "Failed to decode image " + path.string() + ": " + info.error().display()));
        }
        // Data that ended early still yields a frame; it is only counted and warned about.
        if (info->partial_rows) note_partial_decode(*shared_, index, path, *info->partial_rows, info->height);
        return SourceFrame{image_name_of(path), path, index, info->width, info->height};
    }

private:
    std::shared_ptr<ImageFolderSource::Shared> shared_;
    codec::ImageDecoder decoder_;
    std::vector<std::uint8_t> bytes_;  // reused from frame to frame
    std::optional<std::uint64_t> claimed_;
};

class CancelAwareReader final : public FrameReader {
public:
    CancelAwareReader(std::unique_ptr<FrameReader> inner, std::shared_ptr<std::atomic<bool>> stop)
        : inner_(std::move(inner)), stop_(std::move(stop)) {}
    std::expected<std::optional<SourceFrame>, Error> read(tensor::TensorDyn& destination) override {
        // A set stop flag reports the end of frames, the same as an exhausted source; a null flag
        // never stops anything.
        if (stop_ && stop_->load(std::memory_order_relaxed)) return std::optional<SourceFrame>{};
        return inner_->read(destination);
    }
    std::optional<FrameLabel> claim_next() override {
        if (stop_ && stop_->load(std::memory_order_relaxed)) return std::nullopt;
        return inner_->claim_next();
    }

private:
    std::unique_ptr<FrameReader> inner_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace

ImageFolderSource::ImageFolderSource(fs::path dir, std::optional<std::pair<std::uint64_t, std::uint64_t>> size_override,
                                     std::uint64_t max_pixels)
    : dir_(std::move(dir)), size_override_(size_override), shared_(std::make_shared<Shared>()) {
    shared_->max_pixels = max_pixels;
}

ImageFolderSource::~ImageFolderSource() = default;

const std::vector<fs::path>& ImageFolderSource::images() const noexcept { return shared_->images; }

std::shared_ptr<const std::atomic<std::uint64_t>> ImageFolderSource::partial_decodes() const {
    // Aliasing pointer: it points at the counter but keeps the whole Shared alive.
    return {shared_, &shared_->partial_decodes};
}

std::expected<FrameExtent, Error> ImageFolderSource::open() {
    if (!shared_->opened) {
        std::vector<fs::path> images;
        if (auto walked = collect_image_files(dir_, images); !walked) return std::unexpected(walked.error());
        if (images.empty()) {
            return std::unexpected(Error(ErrorKind::Source, "No supported images found in " + dir_.string()));
        }
        std::sort(images.begin(), images.end());
        warn_name_collisions(images);
        shared_->images = std::move(images);
        shared_->opened = true;
    }
    const std::uint64_t count = shared_->images.size();
    // An explicit size skips the pre-scan, so no image is checked against the pixel limit.
    if (size_override_) return BoundedExtent{count, size_override_->first, size_override_->second};

    // Pre-scan. Images over the pixel limit are left out of the maxima (and their reads fail), so one
    // header cannot size every pool buffer of the run.
    std::uint64_t max_w = 0, max_h = 0;
    std::optional<ImageSize> largest, largest_over;
    // Cleared so a repeated open does not keep stale entries.
    shared_->over_limit.clear();
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t i = 0; i < count; ++i) {
        const fs::path& path = shared_->images[i];
        const auto info = probe_file(path, bytes);
        // Images whose header cannot be read are left out of the maxima but still count as frames.
        if (!info) continue;
        const std::uint64_t pixels = pixel_count(info->width, info->height);
        // In-limit and over-limit images each track their own largest. Example: with a 100,000,000
        // limit, a 12000×10000 image (120,000,000 pixels) goes to largest_over and over_limit.
        std::optional<ImageSize>& top = pixels > shared_->max_pixels ? largest_over : largest;
        if (!top || pixels > pixel_count(top->width, top->height)) top = ImageSize{path, info->width, info->height};
        if (pixels > shared_->max_pixels) {
            shared_->over_limit.emplace(i, std::pair{info->width, info->height});
            continue;
        }
        // Width and height are maximized separately, so the extent may come from two different
        // images.
        max_w = std::max(max_w, info->width);
        max_h = std::max(max_h, info->height);
    }
    shared_->largest = largest;
    // Every probed image was over the limit, so the error names the biggest one.
    if (!largest && largest_over) {
        return std::unexpected(Error(ErrorKind::Source, "No image within the pixel limit could be sized: the largest, " +
                                                            largest_over->path.string() + ", has " +
                                                            over_limit_text(largest_over->width, largest_over->height,
                                                                            shared_->max_pixels)));
    }
    if (!largest) return std::unexpected(Error(ErrorKind::Source, "Could not determine image dimensions from any dataset image"));
    return BoundedExtent{count, max_w, max_h};
}

std::optional<ImageSize> ImageFolderSource::largest_image() const { return shared_->largest; }

std::expected<std::vector<std::unique_ptr<FrameReader>>, Error> ImageFolderSource::create_readers(std::uint64_t count) {
    if (!shared_->opened) {
        return std::unexpected(Error(ErrorKind::Source, "ImageFolderSource::create_readers called before open"));
    }
    std::vector<std::unique_ptr<FrameReader>> readers;
    // At least one reader is made, even when count is 0.
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(count, 1); ++i) {
        readers.push_back(std::make_unique<FolderReader>(shared_));
    }
    return readers;
}

std::expected<bool, Error> ImageFolderSource::rewind() {
    // Only the shared cursor resets; the image list and pre-scan results stay.
    shared_->cursor.store(0, std::memory_order_relaxed);
    return true;
}

CancelAwareSource::CancelAwareSource(std::unique_ptr<FrameSource> inner, std::shared_ptr<std::atomic<bool>> stop)
    : inner_(std::move(inner)), stop_(std::move(stop)) {}

std::expected<std::vector<std::unique_ptr<FrameReader>>, Error> CancelAwareSource::create_readers(std::uint64_t count) {
    auto readers = inner_->create_readers(count);
    if (!readers) return readers;
    // Each reader is wrapped in place, and an error from the inner source passes through
    // unchanged.
    for (auto& r : *readers) r = std::make_unique<CancelAwareReader>(std::move(r), stop_);
    return readers;
}

std::expected<std::uint64_t, Error> resolve_max_image_pixels(std::optional<std::uint64_t> configured) {
    // A configured value wins over the environment, which wins over the default.
    if (configured) return *configured;
    const char* text = std::getenv(kPixelLimitVariable.data());
    if (text == nullptr) return kDefaultMaxImagePixels;
    const std::string_view value(text);
    std::uint64_t limit = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
    // The whole text must parse as a decimal number above 0; e.g. "5000000" is accepted, while
    // "5e6", " 5" and "0" fail.
    if (ec != std::errc() || end != value.data() + value.size() || limit == 0) {
        return std::unexpected(Error(ErrorKind::InvalidConfig,
                                     fmt::format("{} must be a whole number of pixels above 0, got \"{}\"",
                                                 kPixelLimitVariable, value)));
    }
    return limit;
}

// Every image in a group that shares a name counts; e.g. a/x.jpg, b/x.jpg and c/y.jpg give count
// 2. At most keep paths are kept for display.
NameCollisions find_name_collisions(std::span<const fs::path> images, std::size_t keep) {
    std::unordered_map<std::string, std::uint64_t> uses;
    for (const fs::path& p : images) ++uses[image_name_of(p)];
    NameCollisions out;
    for (const fs::path& p : images) {
        if (uses[image_name_of(p)] < 2) continue;
        ++out.count;
        if (out.first.size() < keep) out.first.push_back(p);
    }
    return out;
}

}  // namespace velmora::vision_pipeline
