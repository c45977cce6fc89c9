#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "velmora/codec/codec.hpp"

namespace velmora::codec::detail {

/// The PNG branch for element type T (u8, i8, u16, i16, f32); `scratch` is used by u8 and i8.
template <class T>
std::expected<ImageInfo, CodecError> decode_png(std::span<const std::uint8_t> data,
                                                tensor::Tensor<T>& destination,
                                                std::vector<std::uint8_t>* scratch);

/// The header-only PNG reader of `probe_image`.
std::expected<ImageInfo, CodecError> read_png_header(std::span<const std::uint8_t> data);

/// The JPEG header reader of `probe_image`.
std::expected<ImageInfo, CodecError> read_jpeg_header(std::span<const std::uint8_t> data);

/// The JPEG branch for element types that JPEG does not decode into (i8, u16, i16, f32):
/// the header is checked, then the type is refused.
std::expected<ImageInfo, CodecError> refuse_jpeg(std::span<const std::uint8_t> data,
                                                 tensor::ElementType type);

/// Maps a tensor reshape failure to the codec's errors: capacity against the previous size.
CodecError reshape_error(tensor::TensorError error, std::uint64_t width, std::uint64_t height,
                         std::uint64_t previous_width, std::uint64_t previous_height);

inline bool is_jpeg(std::span<const std::uint8_t> d) {
    return d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF;
}
inline bool is_png(std::span<const std::uint8_t> d) {
    return d.size() >= 4 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G';
}

}  // namespace velmora::codec::detail
