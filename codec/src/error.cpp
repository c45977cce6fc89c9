/*
 * Builds CodecError values and turns them, and the JPEG features the decoder refuses, into
 * readable text. Each named constructor sets the kind and fills only the field that kind reads.
 * display switches on the kind and reads back that same field, so a value is only meaningful when
 * it came from the constructor that matches its kind. I/O errors are rendered by io_text according
 * to their shape. Tensor errors are kept behind a shared pointer to a const TensorError.
 */
#include "velmora/codec/error.hpp"

#include <cstring>

namespace velmora::codec {

namespace {
// An operating-system error as people read it: its text and number.
std::string io_text(const tensor::IoError& e) {
    // Os gives the strerror text for the code followed by " (os error N)". The message shapes
    // return their stored text as is.
    switch (e.shape) {
        case tensor::IoError::Shape::Os:
            return std::string(std::strerror(e.code)) + " (os error " + std::to_string(e.code) + ")";
        case tensor::IoError::Shape::SimpleMessage:
            return e.message;
        case tensor::IoError::Shape::Custom:
            return e.custom_debug;
        case tensor::IoError::Shape::Simple:
            break;
    }
    // Reached for the Simple shape and for any shape value outside the listed cases: only the
    // kind's name is shown.
    return std::string(tensor::io_error_kind_name(e.kind));
}
}  // namespace

std::string UnsupportedJpeg::display() const {
    switch (kind) {
        case UnsupportedJpegKind::ProgressiveJpeg:
            return "progressive JPEG (SOF2)";
        case UnsupportedJpegKind::ExtendedSequentialJpeg:
            return "extended sequential JPEG (SOF1)";
        case UnsupportedJpegKind::ArithmeticCodedJpeg:
            return "arithmetic-coded JPEG (SOF9/SOF10/SOF11/SOF13/SOF14/SOF15)";
        case UnsupportedJpegKind::LosslessJpeg:
            return "lossless JPEG (SOF3)";
        case UnsupportedJpegKind::HierarchicalJpeg:
            return "hierarchical JPEG (SOF5/SOF6/SOF7)";
        case UnsupportedJpegKind::JpegPrecision:
            // Only the precision and component-count kinds read `value`; the other kinds ignore
            // it.
            return "JPEG sample precision " + std::to_string(value) + " (only 8-bit is supported)";
        case UnsupportedJpegKind::JpegComponentCount:
            return "JPEG component count " + std::to_string(value) + " (only 1 or 3 are supported)";
        case UnsupportedJpegKind::JpegChromaSubsampling:
            return "JPEG chroma subsampling that exceeds luma sampling rate";
    }
    // Only a kind value outside the listed enumerators gets here, and it yields empty text.
    return {};
}

CodecError CodecError::insufficient_capacity(Size image, Size tensor) {
    CodecError e(Kind::InsufficientCapacity);
    e.image_ = image;
    e.tensor_size_ = tensor;
    return e;
}

CodecError CodecError::unsupported_dtype(tensor::ElementType type) {
    CodecError e(Kind::UnsupportedDtype);
    e.dtype_ = type;
    return e;
}

CodecError CodecError::unsupported_format(tensor::PixelFormat format) {
    CodecError e(Kind::UnsupportedFormat);
    e.format_ = format;
    return e;
}

CodecError CodecError::unsupported(UnsupportedJpeg what) {
    CodecError e(Kind::Unsupported);
    e.unsupported_ = what;
    return e;
}

CodecError CodecError::invalid_data(std::string message) {
    CodecError e(Kind::InvalidData);
    e.message_ = std::move(message);
    return e;
}

CodecError CodecError::io(tensor::IoError error) {
    CodecError e(Kind::Io);
    e.io_ = std::move(error);
    return e;
}

CodecError CodecError::from_tensor(tensor::TensorError error) {
    CodecError e(Kind::Tensor);
    // Stored as a shared pointer to const, so copies of this CodecError point at one TensorError
    // rather than each holding their own.
    e.tensor_ = std::make_shared<const tensor::TensorError>(std::move(error));
    return e;
}

std::string CodecError::display() const {
    switch (kind_) {
        case Kind::InsufficientCapacity:
            // Width and height are joined by the multiplication sign U+00D7, giving for example
            // "640×480 exceed tensor capacity 320×240".
            return "image dimensions " + std::to_string(image_.width) + "\u00D7" +
                   std::to_string(image_.height) + " exceed tensor capacity " +
                   std::to_string(tensor_size_.width) + "\u00D7" + std::to_string(tensor_size_.height);
        case Kind::UnsupportedDtype:
            return "unsupported tensor dtype " + std::string(tensor::element_type_name(dtype_)) +
                   " for image decode";
        case Kind::UnsupportedFormat:
            return "unsupported pixel format " + std::string(tensor::pixel_format_name(format_)) +
                   " for image decode";
        case Kind::Unsupported:
            return "unsupported image feature: " + unsupported_.display();
        case Kind::InvalidData:
            return "invalid image data: " + message_;
        case Kind::Io:
            return "I/O error: " + io_text(io_);
        case Kind::Tensor:
            // A null tensor pointer leaves only the "tensor error: " prefix instead of
            // dereferencing it.
            return "tensor error: " + (tensor_ ? tensor_->display() : std::string());
    }
    return {};
}

}  // namespace velmora::codec
