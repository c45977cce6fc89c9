// The PNG branch: libpng decodes, the samples are converted to the destination's element type.

#include <cstring>
#include <type_traits>

#include "codec_internal.hpp"
#include "png_reader.hpp"
#include "velmora/common/log.hpp"

namespace velmora::codec::detail {

using tensor::PixelFormat;

namespace {

// Log target naming this module in span records.
constexpr const char* kTarget = "velmora_codec::png";

struct Layout {
    PixelFormat format;
    std::size_t channels;  ///< in the destination
};

/// Alpha is dropped by the decoder (stored or from tRNS): grey files give Grey, colour files Rgb.
Layout layout_of(PngColorspace cs) {
    // Alpha never survives: both alpha colourspaces map to their opaque layout.
    switch (cs) {
        case PngColorspace::Grey:
        case PngColorspace::GreyAlpha:
            return {PixelFormat::Grey, 1};
        case PngColorspace::Rgb:
        case PngColorspace::Rgba:
            return {PixelFormat::Rgb, 3};
    }
    // Reached only for a value outside the listed enumerators, which is treated as grey.
    return {PixelFormat::Grey, 1};
}

// Wraps decoder messages as invalid data, prefixed with "PNG: ".
CodecError png_error(const std::string& message) { return CodecError::invalid_data("PNG: " + message); }

std::expected<PngReader, CodecError> open_reader(std::span<const std::uint8_t> data) {
    auto reader = PngReader::open(data);
    // The reader's text error becomes an invalid-data CodecError.
    if (!reader) return std::unexpected(png_error(reader.error()));
    return std::move(*reader);
}

Orientation orientation_of(const PngHeader& h) {
    // Without an eXIf chunk the default Orientation applies.
    return h.has_exif ? read_exif_orientation(h.exif) : Orientation{};
}

template <class T>
constexpr const char* dtype_text() {
    // Used only as a log field. Any type not listed reports f32.
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    return "f32";
}

template <class T>
T from8(std::uint8_t v) {
    // Multiplying by 257 spreads 0..255 over the full 16-bit range, so 255 becomes 65535. For
    // int16 the top bit is then flipped to shift the range to signed: 0 becomes -32768 and 255
    // becomes 32767. Floats land in [0, 1].
    if constexpr (std::is_same_v<T, std::uint16_t>) return static_cast<T>(v * 257);
    if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<T>((v * 257) ^ 0x8000);
    if constexpr (std::is_same_v<T, float>) return static_cast<float>(v) / 255.0f;
    // Byte element types never call this, since decode_png copies or flips their bytes directly.
    return T{};
}

template <class T>
T from16(std::uint16_t v) {
    if constexpr (std::is_same_v<T, std::uint16_t>) return v;
    // The same top-bit flip for 16-bit input: 0 becomes -32768, 65535 becomes 32767.
    if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<T>(v ^ 0x8000);
    if constexpr (std::is_same_v<T, float>) return static_cast<float>(v) / 65535.0f;
    return T{};
}

}  // namespace

std::expected<ImageInfo, CodecError> read_png_header(std::span<const std::uint8_t> data) {
    auto reader = open_reader(data);
    if (!reader) return std::unexpected(reader.error());
    const PngHeader& h = reader->header();
    const Layout layout = layout_of(reader->colorspace());
    const Orientation o = orientation_of(h);
    // Computed in 64 bits so that width times three cannot overflow. It is the tight row size in
    // samples.
    const std::uint64_t row_stride = std::uint64_t{h.width} * layout.channels;
    return ImageInfo{h.width, h.height, row_stride, o.rotation, layout.format, o.flip, std::nullopt};
}

template <class T>
std::expected<ImageInfo, CodecError> decode_png(std::span<const std::uint8_t> data, tensor::Tensor<T>& dst,
                                                std::vector<std::uint8_t>* scratch) {
    // u8 and i8 go through the reused scratch vector, which must then be non-null. Other types
    // decode into a buffer the reader returns.
    constexpr bool kBytes = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>;
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_png",
                       log::field("dtype", dtype_text<T>()),
                       log::field("n_bytes", static_cast<std::uint64_t>(data.size())));
    auto reader = open_reader(data);
    if (!reader) return std::unexpected(reader.error());
    const PngHeader& h = reader->header();
    const std::uint64_t width = h.width;
    const std::uint64_t height = h.height;
    const Layout layout = layout_of(reader->colorspace());
    const Orientation o = orientation_of(h);

    // Previous size, kept only for the reshape error message.
    const std::uint64_t prev_w = dst.width().value_or(0);
    const std::uint64_t prev_h = dst.height().value_or(0);
    if (auto ok = dst.reconfigure_image(width, height, layout.format); !ok) {
        return std::unexpected(reshape_error(std::move(ok).error(), width, height, prev_w, prev_h));
    }
    if (layout.format == PixelFormat::Grey) {
        dst.set_colour_description({0, 255, 255, 255});
    } else {
        dst.set_colour_description({0, 255, 2, 1});
    }
    // Falls back to a tight row, in bytes, when the tensor reports no stride.
    const std::uint64_t stride_bytes = dst.row_stride().value_or(width * layout.channels * sizeof(T));
    const std::size_t row_samples = static_cast<std::size_t>(width) * layout.channels;
    const std::size_t pixels = static_cast<std::size_t>(width * height);

    // Samples as decoded, without alpha: bytes (u8 and i8 into the reused scratch, 16-bit files
    // reduced to their high byte; wider types from the decoder's own buffer) or native 16-bit
    // values.
    const std::uint8_t* bytes = nullptr;
    const std::uint16_t* words = nullptr;
    PngSamples own;
    {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_png.zune_decode",
                           log::field("path", kBytes ? "u8" : "native_u16"));
        if constexpr (kBytes) {
            // decode_into reduces 16-bit files to 8 bits, so width * height * channels bytes are
            // enough.
            scratch->resize(pixels * layout.channels);
            if (auto ok = reader->decode_into(*scratch); !ok) return std::unexpected(png_error(ok.error()));
            bytes = scratch->data();
        } else {
            auto samples = reader->decode();
            if (!samples) return std::unexpected(png_error(samples.error()));
            own = std::move(*samples);
        }
    }
    if constexpr (!kBytes) {
        // A 16-bit file gives words, converted with from16. An 8-bit file gives bytes, converted
        // with from8.
        if (own.sixteen) {
            words = own.u16.data();
        } else {
            bytes = own.u8.data();
        }
    }

    auto map = dst.map_write();
    if (!map) return std::unexpected(CodecError::from_tensor(std::move(map).error()));
    std::span<T> out = map->as_mut_slice();
    // From here on, stride is counted in elements, not bytes.
    const std::size_t stride = static_cast<std::size_t>(stride_bytes / sizeof(T));
    // reconfigure_image guarantees stride × rows fits; checked again so a short map cannot be
    // written past.
    if (height > 0 && (out.size() < stride * (height - 1) + row_samples)) {
        return std::unexpected(CodecError::invalid_data("PNG: destination map too small"));
    }
    for (std::size_t y = 0; y < height; ++y) {
        T* row = out.data() + y * stride;
        if constexpr (kBytes) {
            const std::uint8_t* src = bytes + y * row_samples;
            if constexpr (std::is_same_v<T, std::uint8_t>) {
                std::memcpy(row, src, row_samples);
            } else {
                for (std::size_t i = 0; i < row_samples; ++i)
                    row[i] = static_cast<std::int8_t>(src[i] ^ 0x80);
            }
        } else if (words != nullptr) {
            const std::uint16_t* src = words + y * row_samples;
            for (std::size_t i = 0; i < row_samples; ++i) row[i] = from16<T>(src[i]);
        } else {
            const std::uint8_t* src = bytes + y * row_samples;
            for (std::size_t i = 0; i < row_samples; ++i) row[i] = from8<T>(src[i]);
        }
    }
    // The returned stride is in bytes.
    return ImageInfo{width, height, stride_bytes, o.rotation, layout.format, o.flip, std::nullopt};
}

// decode_png is defined only in this file, so these five instantiations are the element types
// callers can link against.
template std::expected<ImageInfo, CodecError> decode_png<std::uint8_t>(std::span<const std::uint8_t>,
                                                                       tensor::Tensor<std::uint8_t>&,
                                                                       std::vector<std::uint8_t>*);
template std::expected<ImageInfo, CodecError> decode_png<std::int8_t>(std::span<const std::uint8_t>,
                                                                      tensor::Tensor<std::int8_t>&,
                                                                      std::vector<std::uint8_t>*);
template std::expected<ImageInfo, CodecError> decode_png<std::uint16_t>(std::span<const std::uint8_t>,
                                                                        tensor::Tensor<std::uint16_t>&,
                                                                        std::vector<std::uint8_t>*);
template std::expected<ImageInfo, CodecError> decode_png<std::int16_t>(std::span<const std::uint8_t>,
                                                                       tensor::Tensor<std::int16_t>&,
                                                                       std::vector<std::uint8_t>*);
template std::expected<ImageInfo, CodecError> decode_png<float>(std::span<const std::uint8_t>,
                                                                tensor::Tensor<float>&,
                                                                std::vector<std::uint8_t>*);

}  // namespace velmora::codec::detail
