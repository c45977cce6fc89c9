// decode_image and probe_image: the signature sniff and the dispatch on the destination's type.

#include "velmora/codec/codec.hpp"

#include "codec_internal.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/log.hpp"

namespace velmora::codec {

using tensor::ElementType;

namespace {
CodecError unrecognized() {
    return CodecError::invalid_data("unrecognized image format (expected JPEG or PNG magic bytes)");
}
}  // namespace

bool env_flag(const char* name) { return velmora::env_flag(name); }

ImageDecoder::ImageDecoder() : ImageDecoder(make_nvjpeg_slot(), make_v4l2_slot()) {}
ImageDecoder::ImageDecoder(std::unique_ptr<HardwareJpegDecoder> nvjpeg,
                           std::unique_ptr<HardwareJpegDecoder> v4l2)
    : nvjpeg_(std::move(nvjpeg)), v4l2_(std::move(v4l2)) {}
ImageDecoder::ImageDecoder(ImageDecoder&&) noexcept = default;
ImageDecoder& ImageDecoder::operator=(ImageDecoder&&) noexcept = default;
ImageDecoder::~ImageDecoder() = default;

std::expected<ImageInfo, CodecError> ImageDecoder::decode_image(std::span<const std::uint8_t> data,
                                                                tensor::TensorDyn& destination) {
    const ElementType type = destination.element_type();
    switch (type) {
        case ElementType::U8:
        case ElementType::I8:
        case ElementType::U16:
        case ElementType::I16:
        case ElementType::F32:
            break;
        default:
            return std::unexpected(CodecError::unsupported_dtype(type));
    }
    const bool jpeg = detail::is_jpeg(data);
    if (!jpeg && !detail::is_png(data)) return std::unexpected(unrecognized());
    return destination.visit([&](auto& tensor) -> std::expected<ImageInfo, CodecError> {
        using T = typename std::remove_cvref_t<decltype(tensor)>::value_type;
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            if (jpeg) return decode_jpeg(data, tensor);
            return detail::decode_png<T>(data, tensor, &png_scratch_);
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
            if (jpeg) return detail::refuse_jpeg(data, type);
            return detail::decode_png<T>(data, tensor, &png_scratch_);
        } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, float>) {
            if (jpeg) return detail::refuse_jpeg(data, type);
            return detail::decode_png<T>(data, tensor, nullptr);
        } else {
            return std::unexpected(CodecError::unsupported_dtype(type));
        }
    });
}

std::expected<ImageInfo, CodecError> probe_image(std::span<const std::uint8_t> data) {
    if (detail::is_jpeg(data)) return detail::read_jpeg_header(data);
    if (detail::is_png(data)) return detail::read_png_header(data);
    return std::unexpected(unrecognized());
}

namespace detail {

CodecError reshape_error(tensor::TensorError error, std::uint64_t width, std::uint64_t height,
                         std::uint64_t previous_width, std::uint64_t previous_height) {
    if (error.kind() == tensor::TensorError::Kind::InsufficientCapacity) {
        return CodecError::insufficient_capacity({width, height}, {previous_width, previous_height});
    }
    return CodecError::from_tensor(std::move(error));
}

}  // namespace detail
}  // namespace velmora::codec
