#pragma once

// The V4L2 memory-to-memory JPEG decoder: one OUTPUT MMAP buffer holding the file, one CAPTURE
// DMA-BUF receiving the picture (the destination's own buffer, or a scratch buffer copied out).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "jpeg/v4l2/device.hpp"
#include "velmora/codec/codec.hpp"
#include "velmora/tensor/tensor.hpp"

namespace velmora::codec::v4l2 {

/// A failed hardware attempt: counted ones lead to the device being given up after eight in a row.
struct Failure {
    std::string message;
    bool counted = true;
};

enum class CaptureKind : std::uint8_t { Yuv444, Grey, Nv12 };

/// The negotiated CAPTURE side of a stream.
struct CaptureDescription {
    std::uint64_t height = 0;
    std::uint64_t bytesperline = 0;
    CaptureKind kind = CaptureKind::Nv12;
    bool uses_scratch = false;
};

/// Copies `file` into `out` without its APP1-APP13, APP15 and COM segments (the whole file when the
/// segments cannot be walked). None when neither the trimmed nor the whole file fits `out`.
std::optional<std::size_t> trim_jpeg_into(std::span<const std::uint8_t> file, std::span<std::uint8_t> out);

/// Copies a decoded picture from the scratch bytes into the destination in its own layout (NV12,
/// Grey, or packed 4:4:4 de-interleaved into NV24), after checking that every row read lies in
/// `scratch`.
std::expected<ImageInfo, std::variant<Failure, CodecError>> copy_out(
    const CaptureDescription& capture, std::span<const std::uint8_t> scratch,
    tensor::Tensor<std::uint8_t>& dst, tensor::PixelFormat format, std::uint64_t width, std::uint64_t height,
    std::uint64_t row_stride);

/// The decoder state of one ImageDecoder: discovery on the first image, then a stream kept from
/// image to image; given up after eight consecutive counted failures.
class V4l2JpegDecoder {
  public:
    V4l2JpegDecoder() = default;
    ~V4l2JpegDecoder();
    V4l2JpegDecoder(const V4l2JpegDecoder&) = delete;
    V4l2JpegDecoder& operator=(const V4l2JpegDecoder&) = delete;

    std::expected<HwDecodeOutcome, CodecError> decode(std::span<const std::uint8_t> file,
                                                      tensor::Tensor<std::uint8_t>& dst,
                                                      tensor::PixelFormat format, std::uint64_t width,
                                                      std::uint64_t height, std::uint64_t row_stride);

    /// Consecutive counted failures (tests).
    std::uint32_t failures() const noexcept { return failures_; }

  private:
    struct Stream {
        std::uint8_t* output = nullptr;
        std::size_t output_length = 0;
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        tensor::PixelFormat format = tensor::PixelFormat::Grey;
        std::uint64_t row_stride = 0;
        CaptureDescription capture;
    };
    struct Request;
    enum class State : std::uint8_t { NotProbed, NoDevice, DeviceOpen };
    using Step = std::expected<void, std::variant<Failure, CodecError>>;

    Step prepare(const Request& r);
    Step queue_jpeg(const Request& r);
    Step rebuild_stream(const Request& r);
    Step reconfigure_capture(const Request& r);
    std::expected<ImageInfo, std::variant<Failure, CodecError>> collect(const Request& r);
    std::expected<CaptureDescription, Failure> setup_capture(const Request& r);
    std::expected<void, Failure> ensure_scratch(std::uint32_t sizeimage);
    void wait_source_change();
    void teardown_stream();
    void release_device();

    State state_ = State::NotProbed;
    V4l2JpegDevice device_;
    std::optional<tensor::Tensor<std::uint8_t>> scratch_;
    std::optional<Stream> stream_;
    std::uint32_t failures_ = 0;
    bool dma_unavailable_ = false;
};

}  // namespace velmora::codec::v4l2
