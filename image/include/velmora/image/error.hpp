#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::image {

/// The error of every operation of the image library. Its text (`display()`) is its debug form:
/// the variant name, then the payload's debug form in parentheses (text payloads quoted and
/// escaped, nested errors as their own debug form); unit variants print their bare name.
class ImageError {
public:
    /// Variants in discriminant order.
    enum class Kind : std::uint8_t {
        Io = 0,
        NotFound = 1,
        Library = 2,
        JpegEncoding = 3,
        Codec = 4,
        ResizeImageBuffer = 5,
        Resize = 6,
        Yuv = 7,
        G2D = 8,
        Tensor = 9,
        NotImplemented = 10,
        NotSupported = 11,
        InvalidShape = 12,
        AliasedBuffers = 13,
        EGL = 14,
        GLVersion = 15,
        EGLLoad = 16,
        GbmInvalidFd = 17,
        GbmFrontBuffer = 18,
        OpenGl = 19,
        Internal = 20,
        CropInvalid = 21,
        ForcedBackendUnavailable = 22,
        NoConverter = 23,
        NotAnImage = 24,
        UnsupportedFormat = 25,
    };

    /// A variant whose payload is text (quoted in the debug form).
    static ImageError text(Kind kind, std::string payload) { return {kind, std::move(payload), true}; }
    /// A variant that wraps another error; `debug_form` is that error's own debug form (unquoted).
    static ImageError wrap(Kind kind, std::string debug_form) { return {kind, std::move(debug_form), false}; }
    /// A unit variant (`NoConverter`, `NotAnImage`).
    static ImageError unit(Kind kind) { return {kind, std::string(), false}; }

    static ImageError not_supported(std::string t) { return text(Kind::NotSupported, std::move(t)); }
    static ImageError not_implemented(std::string t) { return text(Kind::NotImplemented, std::move(t)); }
    static ImageError invalid_shape(std::string t) { return text(Kind::InvalidShape, std::move(t)); }
    static ImageError internal(std::string t) { return text(Kind::Internal, std::move(t)); }
    static ImageError crop_invalid(std::string t) { return text(Kind::CropInvalid, std::move(t)); }
    static ImageError forced_unavailable(std::string t) {
        return text(Kind::ForcedBackendUnavailable, std::move(t));
    }
    /// Errors of the YUV conversion and resampling steps; the payload is a short description.
    static ImageError yuv(std::string t) { return text(Kind::Yuv, std::move(t)); }
    static ImageError resize_buffer(std::string t) { return text(Kind::ResizeImageBuffer, std::move(t)); }
    static ImageError resize(std::string t) { return text(Kind::Resize, std::move(t)); }
    /// A tensor library error, given by its debug form.
    static ImageError tensor(std::string debug_form) { return wrap(Kind::Tensor, std::move(debug_form)); }

    Kind kind() const { return kind_; }
    /// The payload: the text of a text variant, the debug form of a wrapped error, empty otherwise.
    const std::string& payload() const { return payload_; }

    /// The debug form, e.g. `NotSupported("dtype i8 -> u8")` or `NoConverter`.
    std::string debug() const;
    std::string display() const { return debug(); }

    bool operator==(const ImageError&) const = default;

private:
    ImageError(Kind kind, std::string payload, bool quoted)
        : kind_(kind), payload_(std::move(payload)), quoted_(quoted) {}

    Kind kind_;
    std::string payload_;
    bool quoted_;
};

/// The variant's name as it appears in the debug form.
std::string_view kind_name(ImageError::Kind kind);

/// A text in double quotes with backslash escapes, as debug forms print text payloads.
std::string debug_quote(std::string_view text);

}  // namespace velmora::image
