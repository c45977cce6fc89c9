#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/vision-pipeline/error.hpp"

namespace velmora::tensor {
class TensorDyn;
}

namespace velmora::vision_pipeline {

/// How many frames a source will deliver and the largest image it holds.
struct BoundedExtent {
    std::uint64_t count = 0;
    std::uint64_t max_width = 0;
    std::uint64_t max_height = 0;
    friend bool operator==(const BoundedExtent&, const BoundedExtent&) = default;
};

/// An image of a source and its size in pixels.
struct ImageSize {
    std::filesystem::path path;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

/// What `FrameSource::open` answers: bounded, or nothing for a source of unknown length.
using FrameExtent = std::optional<BoundedExtent>;

/// One frame decoded by a reader.
struct SourceFrame {
    /// The file name without its extension; "unknown" when there is none or it is not valid text.
    std::string image_name;
    std::filesystem::path path;
    std::uint64_t frame_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

/// The frame a reader has claimed for its next `read`.
struct FrameLabel {
    std::uint64_t frame_id = 0;
    std::string image_name;
};

/// Reads frames for one Image Load thread. Readers of one source share its cursor, so each frame
/// is read once over all of them.
class FrameReader {
public:
    virtual ~FrameReader() = default;
    /// Decodes the next frame into `destination`; nothing once the frames have run out.
    virtual std::expected<std::optional<SourceFrame>, Error> read(tensor::TensorDyn& destination) = 0;
    /// Claims the frame the next `read` will decode and tells which it is, so the caller can label
    /// its work before the decode. Nothing when the frames have run out or the reader cannot tell
    /// ahead (its `read` then claims as usual).
    virtual std::optional<FrameLabel> claim_next() { return std::nullopt; }
};

/// The frames of a run.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual std::expected<FrameExtent, Error> open() = 0;
    /// max(count, 1) readers over the shared cursor.
    virtual std::expected<std::vector<std::unique_ptr<FrameReader>>, Error> create_readers(std::uint64_t count) = 0;
    virtual bool is_rewindable() const = 0;
    virtual std::expected<bool, Error> rewind() = 0;
    /// The image with the most pixels that `open` sized; nothing when the source cannot tell.
    virtual std::optional<ImageSize> largest_image() const { return std::nullopt; }
    /// How many images were decoded only partly (their data ended early), each counted once;
    /// readable after the source is gone. Null for a source that cannot tell.
    virtual std::shared_ptr<const std::atomic<std::uint64_t>> partial_decodes() const { return nullptr; }
};

/// Pictures with more pixels than this are left out of a run unless VELMORA_MAX_IMAGE_PIXELS says
/// otherwise: 16384 × 16384.
inline constexpr std::uint64_t kDefaultMaxImagePixels = 268435456;

/// The pixel limit of a run: `configured` when set, else VELMORA_MAX_IMAGE_PIXELS when set, else
/// `kDefaultMaxImagePixels`. A value that is not a whole number above 0 is an `InvalidConfig` error.
std::expected<std::uint64_t, Error> resolve_max_image_pixels(std::optional<std::uint64_t> configured);

/// Images of one list that share their name (the file stem) with another image of the list.
struct NameCollisions {
    std::uint64_t count = 0;                   ///< how many images share a name
    std::vector<std::filesystem::path> first;  ///< the first of them in list order, at most `keep`
};

/// The images of `images` whose names collide, as a frame reader names them.
NameCollisions find_name_collisions(std::span<const std::filesystem::path> images, std::size_t keep = 8);

/// The frame source over an images directory: every jpg, jpeg, png, bmp and webp file below it,
/// sorted by path. Images are named by file stem; images that share one are listed in one warning
/// when the directory is first listed.
class ImageFolderSource final : public FrameSource {
public:
    /// size_override: the extent's width and height, skipping the size pre-scan. max_pixels: an
    /// image whose header gives more pixels is left out of the pre-scan and its read fails.
    explicit ImageFolderSource(std::filesystem::path dir,
                               std::optional<std::pair<std::uint64_t, std::uint64_t>> size_override = std::nullopt,
                               std::uint64_t max_pixels = kDefaultMaxImagePixels);
    ~ImageFolderSource() override;

    /// Lists (first call only) and sizes the images. Fails with "No supported images found in {}"
    /// for an empty directory, with a message naming the limit and the largest image when every
    /// sized image is over the pixel limit, and "Could not determine image dimensions from any
    /// dataset image" when no image could be probed.
    std::expected<FrameExtent, Error> open() override;
    std::expected<std::vector<std::unique_ptr<FrameReader>>, Error> create_readers(std::uint64_t count) override;
    bool is_rewindable() const override { return true; }
    /// Sets the shared cursor back to the first image.
    std::expected<bool, Error> rewind() override;
    std::optional<ImageSize> largest_image() const override;
    /// Each such image is also warned about once: "Premature end of JPEG data: {path} ({rows} of
    /// {height} rows decoded)".
    std::shared_ptr<const std::atomic<std::uint64_t>> partial_decodes() const override;

    /// The sorted image list (empty before `open`).
    const std::vector<std::filesystem::path>& images() const noexcept;

    struct Shared;  // the list and cursor its readers share

private:
    std::filesystem::path dir_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> size_override_;
    std::shared_ptr<Shared> shared_;
};

/// A source that forwards to another and, once `stop` is set, makes its readers answer the end of
/// the frames without reading.
class CancelAwareSource final : public FrameSource {
public:
    CancelAwareSource(std::unique_ptr<FrameSource> inner, std::shared_ptr<std::atomic<bool>> stop);

    std::expected<FrameExtent, Error> open() override { return inner_->open(); }
    std::expected<std::vector<std::unique_ptr<FrameReader>>, Error> create_readers(std::uint64_t count) override;
    bool is_rewindable() const override { return inner_->is_rewindable(); }
    std::expected<bool, Error> rewind() override { return inner_->rewind(); }
    std::optional<ImageSize> largest_image() const override { return inner_->largest_image(); }
    std::shared_ptr<const std::atomic<std::uint64_t>> partial_decodes() const override {
        return inner_->partial_decodes();
    }

private:
    std::unique_ptr<FrameSource> inner_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace velmora::vision_pipeline
