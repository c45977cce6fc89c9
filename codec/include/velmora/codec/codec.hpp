#pragma once

// The image codec: JPEG and PNG files, held whole in memory, decoded straight into caller tensors.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/codec/error.hpp"
#include "velmora/codec/jpeg.hpp"
#include "velmora/tensor/format.hpp"
#include "velmora/tensor/tensor_dyn.hpp"

namespace velmora::codec {

/// What a decode (or a probe) produces.
struct ImageInfo {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    /// Bytes from one destination row to the next (semi-planar: of the luma plane; chroma rows
    /// use the same stride).
    std::uint64_t row_stride = 0;
    /// Clockwise rotation from the EXIF orientation: 0, 90, 180 or 270. Never applied.
    std::uint16_t rotation = 0;
    tensor::PixelFormat format = tensor::PixelFormat::Grey;
    /// Horizontal mirror from the EXIF orientation (mirror first, then rotate). Never applied.
    bool flip = false;
    /// Set when a JPEG's entropy-coded data ended (or broke off at a marker) before its last
    /// row: the rows decoded from the data. The rows after them are still written, decoded from
    /// zero bits, as other JPEG decoders do for a truncated file.
    std::optional<std::uint64_t> partial_rows;
    friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

struct Orientation {
    std::uint16_t rotation = 0;
    bool flip = false;
    friend bool operator==(const Orientation&, const Orientation&) = default;
};

/// The orientation in an EXIF payload ("Exif\0\0" and a TIFF structure, or the bare TIFF structure
/// of a PNG eXIf chunk). Unreadable data, a missing tag or a value outside 1..8 give (0, false).
Orientation read_exif_orientation(std::span<const std::uint8_t> payload);

/// Boolean environment flag: trimmed, ASCII case-insensitive "1", "true" or "yes".
bool env_flag(const char* name);

/// Reads only the header: size, the pixel format and row stride a decode would give, and the
/// orientation. Stateless; safe on any thread.
std::expected<ImageInfo, CodecError> probe_image(std::span<const std::uint8_t> data);

/// How the JPEG entry reads a hardware decoder's answer.
struct HwDecodeOutcome {
    enum class Kind : std::uint8_t { Declined, FellBack, Decoded };
    Kind kind = Kind::Declined;
    std::string reason;  ///< FellBack
    ImageInfo info;      ///< Decoded: width, height, row stride and format as written

    static HwDecodeOutcome declined() { return {}; }
    static HwDecodeOutcome fell_back(std::string why) { return {Kind::FellBack, std::move(why), {}}; }
    static HwDecodeOutcome decoded(ImageInfo info) { return {Kind::Decoded, {}, info}; }
};

/// A hardware JPEG decoder slot of the decoding context. The destination has already been
/// reshaped for the software output (`format`, `width`, `height`, `row_stride`).
class HardwareJpegDecoder {
  public:
    virtual ~HardwareJpegDecoder() = default;
    virtual std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t> data,
                                                              const JpegHeader& header,
                                                              tensor::Tensor<std::uint8_t>& destination,
                                                              tensor::PixelFormat format, std::uint64_t width,
                                                              std::uint64_t height,
                                                              std::uint64_t row_stride) = 0;
};

/// The nvjpeg slot: with VELMORA_ENABLE_NVJPEG set it looks for the library once per process; it
/// does not decode yet, so it declines every image.
std::unique_ptr<HardwareJpegDecoder> make_nvjpeg_slot();
/// The V4L2 slot: on the first JPEG it looks for a memory-to-memory JPEG decoder under /dev (unless
/// VELMORA_DISABLE_V4L2 is set) and decodes on it; without one it declines every image.
std::unique_ptr<HardwareJpegDecoder> make_v4l2_slot();

/// The decoding context of one thread: the hardware decoder slots and the scratch memory that
/// survive from image to image. Never shared between threads.
class ImageDecoder {
  public:
    ImageDecoder();
    /// A context with other hardware slots (for tests of the decoder choice).
    ImageDecoder(std::unique_ptr<HardwareJpegDecoder> nvjpeg, std::unique_ptr<HardwareJpegDecoder> v4l2);
    ImageDecoder(ImageDecoder&&) noexcept;
    ImageDecoder& operator=(ImageDecoder&&) noexcept;
    ~ImageDecoder();

    /// Decodes `data` into `destination`, reshaping its buffer in place (`reconfigure_image`).
    /// JPEG decodes into u8 tensors only; PNG into u8, i8, u16, i16 and f32. On failure the
    /// destination's shape and contents are unspecified.
    std::expected<ImageInfo, CodecError> decode_image(std::span<const std::uint8_t> data,
                                                      tensor::TensorDyn& destination);

    /// The JPEG scratch planes (absent before the first software JPEG decode).
    const JpegScratch* jpeg_scratch() const noexcept { return jpeg_scratch_.get(); }

  private:
    std::expected<ImageInfo, CodecError> decode_jpeg(std::span<const std::uint8_t> data,
                                                     tensor::Tensor<std::uint8_t>& destination);

    std::unique_ptr<HardwareJpegDecoder> nvjpeg_;
    std::unique_ptr<HardwareJpegDecoder> v4l2_;
    std::unique_ptr<JpegScratch> jpeg_scratch_;
    std::vector<std::uint8_t> png_scratch_;
};

}  // namespace velmora::codec
