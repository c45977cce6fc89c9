// decode_jpeg for u8 destinations: parse once, choose the output format, reshape the tensor, then
// nvjpeg, V4L2 and the software decoder in that order.

#include "codec_internal.hpp"
#include "velmora/codec/codec.hpp"
#include "velmora/common/log.hpp"

namespace velmora::codec {

using tensor::PixelFormat;

namespace {

constexpr const char* kTarget = "velmora_codec::jpeg";

Orientation orientation_of(const JpegHeader& header) {
    return header.exif ? read_exif_orientation(*header.exif) : Orientation{};
}

// Rounds up to a multiple of 64: 100 gives 128, 64 stays 64 and 0 stays 0.
std::uint64_t round_up_64(std::uint64_t v) { return (v + 63) / 64 * 64; }

}  // namespace

namespace detail {

std::expected<ImageInfo, CodecError> read_jpeg_header(std::span<const std::uint8_t> data) {
    auto header = parse_markers(data);
    if (!header) return std::unexpected(header.error());
    auto format = jpeg_output_format(*header);
    if (!format) return std::unexpected(format.error());
    const Orientation o = orientation_of(*header);
    const std::uint64_t w = header->width;
    // The stride reported here matches the fallback that decode_jpeg uses: the width is first made
    // even, then rounded up to 64 bytes. For example, 641 becomes 642 and then 704. No rows are
    // partial, because nothing is decoded yet.
    return ImageInfo{w, header->height, round_up_64(w + (w & 1)), o.rotation, *format, o.flip, std::nullopt};
}

// Used for destinations whose element type is not u8: the markers are still parsed, so a malformed
// file reports its data error rather than the type.
std::expected<ImageInfo, CodecError> refuse_jpeg(std::span<const std::uint8_t> data,
                                                 tensor::ElementType type) {
    const auto dtype = tensor::element_type_display(type);
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg", log::field("dtype", dtype),
                       log::field("n_bytes", static_cast<std::uint64_t>(data.size())));
    std::expected<JpegHeader, CodecError> header = [&] {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.parse_markers");
        return parse_markers(data);
    }();
    if (!header) return std::unexpected(header.error());
    const std::size_t n = header->components.size();
    // A parsed frame with one or three components is a valid JPEG, so the refusal names the
    // element type.
    if (n == 1 || n == 3) return std::unexpected(CodecError::unsupported_dtype(type));
    return std::unexpected(
        CodecError::unsupported(UnsupportedJpeg::component_count(static_cast<std::uint8_t>(n))));
}

}  // namespace detail

std::expected<ImageInfo, CodecError> ImageDecoder::decode_jpeg(std::span<const std::uint8_t> data,
                                                               tensor::Tensor<std::uint8_t>& dst) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg", log::field("dtype", "u8"),
                       log::field("n_bytes", static_cast<std::uint64_t>(data.size())));
    std::expected<JpegHeader, CodecError> parsed = [&] {
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.parse_markers");
        return parse_markers(data);
    }();
    if (!parsed) return std::unexpected(parsed.error());
    const JpegHeader& header = *parsed;
    auto chosen = jpeg_output_format(header);
    if (!chosen) return std::unexpected(chosen.error());
    const PixelFormat format = *chosen;
    const Orientation o = orientation_of(header);
    const std::uint64_t width = header.width;
    const std::uint64_t height = header.height;

    // The sizes from before the reshape are kept so that a reshape error can report both the old
    // and the new size.
    const std::uint64_t prev_w = dst.width().value_or(0);
    const std::uint64_t prev_h = dst.height().value_or(0);
    if (auto ok = dst.reconfigure_image(width, height, format); !ok) {
        return std::unexpected(detail::reshape_error(std::move(ok).error(), width, height, prev_w, prev_h));
    }
    // If the tensor has no row stride, its rows are taken to be the even width rounded up to 64
    // bytes, as in read_jpeg_header.
    const std::uint64_t stride = dst.row_stride().value_or(round_up_64(width + (width & 1)));

    // Backends are tried in order. A backend's error ends the whole decode, Decoded returns at
    // once, and FellBack only logs before the next backend is tried.
    if (nvjpeg_) {
        auto outcome = nvjpeg_->decode(data, header, dst, format, width, height, stride);
        if (!outcome) return std::unexpected(outcome.error());
        if (outcome->kind == HwDecodeOutcome::Kind::Decoded) {
            auto colour = dst.colour_description();
            colour[0] = 255;
            dst.set_colour_description(colour);
            ImageInfo info = outcome->info;
            // Rotation and flip always come from the file's Exif orientation, not from the
            // backend's info.
            info.rotation = o.rotation;
            info.flip = o.flip;
            return info;
        }
        if (outcome->kind == HwDecodeOutcome::Kind::FellBack) {
            VELMORA_DEBUG(kTarget, "nvjpeg jpeg decode fell back: {}", outcome->reason);
        }
    }
    // The V4L2 path gets the same header, destination, format and stride as nvjpeg, so a fallback
    // from nvjpeg decodes into the tensor that was already reshaped.
    if (v4l2_) {
        auto outcome = v4l2_->decode(data, header, dst, format, width, height, stride);
        if (!outcome) return std::unexpected(outcome.error());
        if (outcome->kind == HwDecodeOutcome::Kind::Decoded) {
            dst.set_colour_description({0, 0, 2, 1});
            ImageInfo info = outcome->info;
            info.rotation = o.rotation;
            info.flip = o.flip;
            return info;
        }
        if (outcome->kind == HwDecodeOutcome::Kind::FellBack) {
            VELMORA_DEBUG(kTarget, "v4l2 jpeg decode fell back to cpu: {}", outcome->reason);
        }
    }

    // The scratch is created on the first software decode and kept for later images on this
    // decoder.
    if (!jpeg_scratch_) jpeg_scratch_ = std::make_unique<JpegScratch>();
    // Rows are written at `stride`: make it the tensor's explicit stride, so that the map spans
    // stride × rows also when the reshape left the natural stride (an odd width rounded to even).
    if (!dst.explicit_row_stride()) {
        if (auto ok = dst.set_row_stride(stride); !ok) {
            return std::unexpected(CodecError::from_tensor(std::move(ok).error()));
        }
    }
    // mcu_loop reports how many rows came from the data. Fewer than the height means that the
    // entropy-coded data ended early.
    std::uint64_t from_data = height;
    {
        // The write map lives only in this block, so it is released before the colour description
        // is set and the info is returned.
        auto map = dst.map_write();
        if (!map) return std::unexpected(CodecError::from_tensor(std::move(map).error()));
        std::span<std::uint8_t> bytes = map->as_mut_slice();
        VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.mcu_loop");
        auto ok = mcu_loop(data, header, *jpeg_scratch_, bytes.data(), bytes.size(), stride, format);
        if (!ok) return std::unexpected(ok.error());
        from_data = *ok;
    }
    dst.set_colour_description({0, 0, 2, 1});
    ImageInfo info{width, height, stride, o.rotation, format, o.flip, std::nullopt};
    // partial_rows is set only for a short decode. For example, height 480 with 320 rows decoded
    // reports 320; a full decode leaves it empty.
    if (from_data < height) info.partial_rows = from_data;
    return info;
}

}  // namespace velmora::codec
