#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "velmora/tensor/element.hpp"
#include "velmora/tensor/error.hpp"
#include "velmora/tensor/format.hpp"

namespace velmora::codec {

/// JPEG kinds and properties the codec refuses.
enum class UnsupportedJpegKind : std::uint8_t {
    ProgressiveJpeg,
    ExtendedSequentialJpeg,
    ArithmeticCodedJpeg,
    LosslessJpeg,
    HierarchicalJpeg,
    JpegPrecision,
    JpegComponentCount,
    JpegChromaSubsampling,
};

/// A refused JPEG kind with its payload (`bits` for JpegPrecision, `components` for
/// JpegComponentCount; zero otherwise).
struct UnsupportedJpeg {
    UnsupportedJpegKind kind = UnsupportedJpegKind::ProgressiveJpeg;
    std::uint8_t value = 0;

    static UnsupportedJpeg of(UnsupportedJpegKind kind) { return {kind, 0}; }
    static UnsupportedJpeg precision(std::uint8_t bits) { return {UnsupportedJpegKind::JpegPrecision, bits}; }
    static UnsupportedJpeg component_count(std::uint8_t n) {
        return {UnsupportedJpegKind::JpegComponentCount, n};
    }
    /// "progressive JPEG (SOF2)" and so on.
    std::string display() const;
    friend bool operator==(const UnsupportedJpeg&, const UnsupportedJpeg&) = default;
};

/// The codec's error. One message per variant (`display()`).
class CodecError {
  public:
    enum class Kind : std::uint8_t {
        InsufficientCapacity,
        UnsupportedDtype,
        UnsupportedFormat,
        Unsupported,
        InvalidData,
        Io,
        Tensor,
    };

    struct Size {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
    };

    static CodecError insufficient_capacity(Size image, Size tensor);
    static CodecError unsupported_dtype(tensor::ElementType type);
    static CodecError unsupported_format(tensor::PixelFormat format);
    static CodecError unsupported(UnsupportedJpeg what);
    static CodecError invalid_data(std::string message);
    static CodecError io(tensor::IoError error);
    static CodecError from_tensor(tensor::TensorError error);

    Kind kind() const noexcept { return kind_; }
    Size image_size() const noexcept { return image_; }
    Size tensor_size() const noexcept { return tensor_size_; }
    tensor::ElementType element_type() const noexcept { return dtype_; }
    tensor::PixelFormat pixel_format() const noexcept { return format_; }
    const UnsupportedJpeg& unsupported_jpeg() const noexcept { return unsupported_; }
    /// The text of InvalidData.
    const std::string& message() const noexcept { return message_; }
    /// The carried tensor error (Tensor only).
    const tensor::TensorError* tensor_error() const noexcept { return tensor_.get(); }

    /// "image dimensions 640×480 exceed tensor capacity 0×0", "invalid image data: ..." and so on.
    std::string display() const;

  private:
    explicit CodecError(Kind kind) : kind_(kind) {}

    Kind kind_;
    Size image_{};
    Size tensor_size_{};
    tensor::ElementType dtype_ = tensor::ElementType::U8;
    tensor::PixelFormat format_ = tensor::PixelFormat::Rgb;
    UnsupportedJpeg unsupported_{};
    std::string message_;
    tensor::IoError io_{};
    std::shared_ptr<const tensor::TensorError> tensor_;
};

}  // namespace velmora::codec
