/*
 * Decodes PNG masks from memory with libpng and turns them into evaluation masks. decode_png_grey
 * feeds the byte span to libpng through ReadState and on_read. It runs decode under a setjmp frame
 * so that libpng errors come back as a Stage, then maps each Stage to an error report or to a
 * GreyImage of 8-bit samples. decode_png_mask thresholds those samples at 128 into 0/1 values and
 * run-length encodes them, either over the whole W×H canvas when the sizes agree or as a crop
 * placed at the object's rounded mask_origin. An object without PNG data falls back to its
 * polygon, and one with neither yields no mask.
 */
#include "velmora/metrics/dataset/samples.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "velmora/metrics/values.hpp"

namespace velmora::metrics {

namespace {

// Decoded images are capped like the output buffer limit of common PNG decoders.
constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{64} << 20;

// Cursor over the input span, shared with the callbacks through png_get_io_ptr and
// png_get_error_ptr; message keeps the last libpng error text, truncated to 255 characters, for
// the error report.
struct ReadState {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
    char message[256];
};

// libpng requires its error callback not to return, so after copying the text it jumps back to the
// setjmp in decode.
void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop decoding.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    // Comparing the remaining bytes instead of offset + length cannot overflow, and offset never
    // passes size because it only advances after this check; png_error does not return, so a short
    // read never reaches the memcpy.
    if (state->size - state->offset < length) png_error(png, "unexpected end of file");
    std::memcpy(out, state->data + state->offset, length);
    state->offset += length;
}

// RAII for the libpng read structures.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Header and Decode both come from libpng errors, told apart by whether the pixel buffer had been
// sized yet.
enum class Stage { Header, Size, Decode, Indexed, Ok };

// Decodes into `rows` (already sized by the caller after the header); the setjmp frame holds no C++
// objects that a longjmp could skip.
Stage decode(PngReader& r, ReadState& state, std::vector<std::uint8_t>& pixels, std::uint32_t& width,
             std::uint32_t& height, std::size_t& channels, std::vector<png_bytep>& rows) {
    // A libpng error lands here: while pixels is still empty it counts as a header failure, once
    // pixels holds data as a decode failure.
    if (setjmp(png_jmpbuf(r.png))) return pixels.empty() ? Stage::Header : Stage::Decode;
    png_set_read_fn(r.png, &state, on_read);
    png_read_info(r.png, r.info);
    // Normalise to 8-bit samples: palettes and low bit depths expanded, tRNS to alpha, 16 bits stripped.
    png_set_expand(r.png);
    png_set_strip_16(r.png);
    // Lets png_read_image deinterlace Adam7 images itself, so the row pointers always receive full
    // rows.
    png_set_interlace_handling(r.png);
    // Must follow the transformations so that width, channels and rowbytes read below describe the
    // transformed output.
    png_read_update_info(r.png, r.info);
    width = png_get_image_width(r.png, r.info);
    height = png_get_image_height(r.png, r.info);
    const int color = png_get_color_type(r.png, r.info);
    if (color == PNG_COLOR_TYPE_PALETTE) return Stage::Indexed;
    channels = png_get_channels(r.png, r.info);
    const std::size_t rowbytes = png_get_rowbytes(r.png, r.info);
    // Rejects empty rows, layouts that are not one byte per sample, products that overflow size_t
    // and buffers over 64 MiB; 4096×4096 RGBA is 16384 × 4096 = 67108864 bytes, exactly the cap,
    // and is accepted.
    if (rowbytes == 0 || rowbytes != std::size_t{width} * channels ||
        (height > 0 && rowbytes > std::numeric_limits<std::size_t>::max() / height) ||
        std::uint64_t{rowbytes} * height > kMaxDecodedBytes) {
        return Stage::Size;
    }
    pixels.resize(rowbytes * height);
    rows.resize(height);
    // One pointer per row into the contiguous buffer, so the image ends up row-major with stride
    // rowbytes.
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + std::size_t{y} * rowbytes;
    png_read_image(r.png, rows.data());
    png_read_end(r.png, nullptr);
    return Stage::Ok;
}

}  // namespace

Result<GreyImage> decode_png_grey(std::span<const std::uint8_t> bytes) {
    ReadState state{bytes.data(), bytes.size(), 0, {}};
    // The 8-byte signature check runs before any libpng structure is created; shorter inputs fail
    // here as well.
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        return std::unexpected(ErrorReport("invalid PNG signature").context("PNG mask: invalid header"));
    }
    PngReader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) {
        return std::unexpected(ErrorReport("out of memory").context("PNG mask: invalid header"));
    }
    // Caps width and height at 2^24 pixels each; larger headers fail inside png_read_info and come
    // back as Header.
    png_set_user_limits(r.png, 1u << 24, 1u << 24);
    std::vector<std::uint8_t> pixels;
    std::vector<png_bytep> rows;
    std::uint32_t width = 0, height = 0;
    std::size_t channels = 0;
    switch (decode(r, state, pixels, width, height, channels, rows)) {
        case Stage::Header: return std::unexpected(ErrorReport(state.message).context("PNG mask: invalid header"));
        case Stage::Decode: return std::unexpected(ErrorReport(state.message).context("PNG mask: decode failed"));
        case Stage::Size: return std::unexpected(ErrorReport("PNG mask: cannot determine output buffer size"));
        case Stage::Indexed:
            return std::unexpected(ErrorReport("PNG mask: indexed color type unsupported (unexpected after normalize_to_color8)"));
        case Stage::Ok: break;
    }
    GreyImage out{width, height, {}};
    // Single-channel output is moved as is; images with more channels go through
    // mask_pixels_to_grey with their channel count.
    out.pixels = channels == 1 ? std::move(pixels) : mask_pixels_to_grey(pixels, channels);
    return out;
}

namespace {

std::int64_t round_even_i64(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::nearbyint(v);
    if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

}  // namespace

Result<std::optional<EvalMask>> decode_png_mask(const PendingObject& object, std::uint32_t W, std::uint32_t H) {
    // An empty PNG byte vector is treated like no PNG and falls through to the polygon.
    if (object.png && !object.png->empty()) {
        auto grey = decode_png_grey(*object.png);
        if (!grey) return std::unexpected(std::move(grey).error());
        const std::uint32_t pw = grey->width, ph = grey->height;
        const auto& v = grey->pixels;
        auto to_result = [](Expected<Rle>&& r) -> Result<std::optional<EvalMask>> {
            if (!r) return std::unexpected(ErrorReport::from(r.error()));
            return std::optional<EvalMask>(EvalMask{std::move(*r)});
        };
        // Full-canvas mask: the thresholded pixels are transposed to column-major order (index x·H
        // + y) for rle_encode, so pixel x=2, y=1 on a 5-high canvas lands at index 11.
        if (pw == W && ph == H) {
            std::vector<std::uint8_t> column_major(v.size());
            for (std::uint32_t y = 0; y < H; ++y) {
                for (std::uint32_t x = 0; x < W; ++x) {
                    column_major[std::size_t{x} * H + y] = v[std::size_t{y} * W + x] >= 128 ? 1 : 0;
                }
            }
            return to_result(rle_encode(column_major, H, W));
        }
        // A crop: its top-left pixel sits at the object's unclipped corner, so a box reaching past the
        // left or top edge loses the crop's first columns or rows rather than shifting the crop.
        const std::int64_t x0 = round_even_i64(object.mask_origin[0]);
        const std::int64_t y0 = round_even_i64(object.mask_origin[1]);
        // Example: x0 = -3 with a 10-wide crop skips 3 columns and starts at canvas column 0; x0 =
        // -20 skips all 10 and leaves zero columns.
        const std::int64_t skip_cols = x0 < 0 ? std::min<std::int64_t>(-x0, pw) : 0;
        const std::int64_t skip_rows = y0 < 0 ? std::min<std::int64_t>(-y0, ph) : 0;
        const std::int64_t xs = std::max<std::int64_t>(x0, 0), ys = std::max<std::int64_t>(y0, 0);
        // The crop starts at or past the right or bottom edge, so nothing of it lands on the
        // canvas and the mask is a single run over all W × H pixels.
        if (xs >= W || ys >= H) {
            // W * H is computed in 32 bits, so canvases of 2^32 pixels or more are reported as
            // CanvasTooLarge instead.
            if (std::uint64_t{W} * H >= (std::uint64_t{1} << 32)) return to_result(std::unexpected(Error::Kind::CanvasTooLarge));
            return std::optional<EvalMask>(EvalMask{Rle{{W * H}, H, W}});
        }
        // Clips the crop at the right and bottom canvas edges; with xs < W and skip_cols ≤ pw
        // neither bound is negative.
        const auto cols = static_cast<std::uint32_t>(std::min<std::int64_t>(W - xs, pw - skip_cols));
        const auto rows = static_cast<std::uint32_t>(std::min<std::int64_t>(H - ys, ph - skip_rows));
        std::vector<std::uint8_t> crop(std::size_t{cols} * rows);
        for (std::uint32_t y = 0; y < rows; ++y) {
            // pw is the source stride; the skipped top rows and left columns are stepped over
            // here.
            const std::uint8_t* src = v.data() + (std::size_t(skip_rows) + y) * pw + std::size_t(skip_cols);
            for (std::uint32_t x = 0; x < cols; ++x) crop[std::size_t{y} * cols + x] = src[x] >= 128 ? 1 : 0;
        }
        return to_result(rle_crop(crop, cols, rows, static_cast<std::uint32_t>(xs), static_cast<std::uint32_t>(ys), H, W));
    }
    if (object.polygon && !object.polygon->empty()) {
        return std::optional<EvalMask>(EvalMask{Polygon{*object.polygon}});
    }
    // Neither PNG nor polygon: no mask, which is not an error.
    return std::optional<EvalMask>();
}

}  // namespace velmora::metrics
