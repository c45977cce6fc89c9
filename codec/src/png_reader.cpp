/*
 * Adapts libpng to an in-memory buffer. open sets up a read struct whose read callback copies from
 * the span and whose error callback records the message and jumps back, then reads the header
 * chunks into PngHeader. decode_into and decode then read every row into contiguous storage:
 * palette and low-depth grey are expanded, alpha is dropped, and 16-bit samples are optionally
 * reduced to 8 bits. libpng state lives in a heap State owned by the reader, so the pointers
 * handed to libpng stay valid when the PngReader is moved.
 */
#include "png_reader.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace velmora::codec::detail {

// Shared by the libpng callbacks, as error and I/O pointer, and by the reader. pos is the next
// unread byte of data.
struct PngReader::State {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::string message;

    ~State() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

namespace {

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngReader::State*>(png_get_error_ptr(png));
    // Records the message, then longjmps to the setjmp in guarded. This function never returns
    // normally.
    state->message = message != nullptr ? message : "unknown error";
    png_longjmp(png, 1);
}

// Warnings are ignored.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* state = static_cast<PngReader::State*>(png_get_io_ptr(png));
    // Compared as remaining bytes so that pos + length cannot overflow. Too little data becomes a
    // libpng error, which jumps out through on_error.
    if (state->size - state->pos < length) png_error(png, "unexpected end of data");
    std::memcpy(out, state->data + state->pos, length);
    state->pos += length;
}

// libpng reports errors by longjmp: every call that may fail runs inside here, with no C++
// object created between the setjmp and the libpng calls.
template <class F>
bool guarded(png_structp png, F&& f) {
    // Returns false when libpng jumped back after an error. The message is then in State.
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    f();
    return true;
}

}  // namespace

PngReader::PngReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngReader::PngReader(PngReader&&) noexcept = default;
PngReader& PngReader::operator=(PngReader&&) noexcept = default;
PngReader::~PngReader() = default;

std::expected<PngReader, std::string> PngReader::open(std::span<const std::uint8_t> data) {
    auto state = std::make_unique<State>();
    state->data = data.data();
    state->size = data.size();
    // state.get() becomes the error pointer here and the I/O pointer below, for the callbacks to
    // find the buffer and message.
    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error, on_warning);
    if (state->png == nullptr) return std::unexpected(std::string("cannot create decoder"));
    state->info = png_create_info_struct(state->png);
    if (state->info == nullptr) return std::unexpected(std::string("cannot create decoder"));
    png_set_read_fn(state->png, state.get(), on_read);
    // Larger images make png_read_info fail with a message.
    png_set_user_limits(state->png, kMaxSide, kMaxSide);
    // The raw pointer stays valid after the unique_ptr moves into the reader, because the State
    // itself does not move.
    State* s = state.get();
    if (!guarded(s->png, [s] { png_read_info(s->png, s->info); })) return std::unexpected(s->message);
    PngReader reader(std::move(state));
    PngHeader& h = reader.header_;
    h.width = png_get_image_width(s->png, s->info);
    h.height = png_get_image_height(s->png, s->info);
    h.bit_depth = png_get_bit_depth(s->png, s->info);
    h.color_type = png_get_color_type(s->png, s->info);
    h.has_trns = png_get_valid(s->png, s->info, PNG_INFO_tRNS) != 0;
    png_uint_32 exif_len = 0;
    png_bytep exif = nullptr;
    // The eXIf bytes are copied out of libpng's info struct into the header.
    if (png_get_eXIf_1(s->png, s->info, &exif_len, &exif) != 0 && exif != nullptr) {
        h.exif.assign(exif, exif + exif_len);
        h.has_exif = true;
    }
    return reader;
}

PngColorspace PngReader::colorspace() const noexcept {
    switch (header_.color_type) {
        case PNG_COLOR_TYPE_GRAY:
            // Grey with tRNS counts as GreyAlpha, and RGB or palette with tRNS counts as Rgba. The
            // alpha is stripped on decode either way.
            return header_.has_trns ? PngColorspace::GreyAlpha : PngColorspace::Grey;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return PngColorspace::GreyAlpha;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return PngColorspace::Rgba;
        default:
            return header_.has_trns ? PngColorspace::Rgba : PngColorspace::Rgb;
    }
}

std::size_t PngReader::channels() const noexcept {
    switch (colorspace()) {
        case PngColorspace::Grey:
        case PngColorspace::GreyAlpha:
            return 1;
        case PngColorspace::Rgb:
        case PngColorspace::Rgba:
            // Alpha is stripped, so only 1 or 3 channels reach the output.
            return 3;
    }
    return 1;
}

std::expected<void, std::string> PngReader::read_rows(std::uint8_t* base, std::size_t row_bytes,
                                                      bool to_8_bits) {
    State* s = state_.get();
    // One pointer per row, all into a single buffer, row_bytes apart.
    std::vector<png_bytep> rows(header_.height);
    for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = base + y * row_bytes;
    png_bytepp row_ptrs = rows.data();
    const bool sixteen = header_.bit_depth == 16 && !to_8_bits;
    const bool ok = guarded(s->png, [s, row_ptrs, sixteen, to_8_bits, row_bytes] {
        // Palette to RGB, low-depth grey to 8 bits; alpha, stored or from tRNS, is dropped
        // without compositing, as an RGB conversion of the picture would.
        png_set_expand(s->png);
        png_set_strip_alpha(s->png);
        if (to_8_bits) png_set_strip_16(s->png);
        if (sixteen) {
            // Checks whether the low byte comes first in memory. On such hosts libpng's big-endian
            // 16-bit samples are swapped to native order.
            const std::uint16_t probe = 1;
            std::uint8_t first = 0;
            std::memcpy(&first, &probe, 1);
            if (first == 1) png_set_swap(s->png);  // native order on little-endian hosts
        }
        // Lets png_read_image deinterlace Adam7 images into full rows.
        png_set_interlace_handling(s->png);
        png_read_update_info(s->png, s->info);
        // The rows were sized from the header's colour type; libpng must agree before it writes.
        if (png_get_rowbytes(s->png, s->info) != row_bytes) png_error(s->png, "unexpected decoded row size");
        png_read_image(s->png, row_ptrs);
    });
    if (!ok) return std::unexpected(s->message);
    return {};
}

std::expected<void, std::string> PngReader::decode_into(std::span<std::uint8_t> out) {
    // to_8_bits is set here, so output is always one byte per sample.
    const std::size_t row_bytes = std::size_t{header_.width} * channels();
    const std::size_t needed = row_bytes * header_.height;
    if (out.size() < needed) {
        return std::unexpected("output buffer too small: " + std::to_string(out.size()) + " bytes for " +
                               std::to_string(needed));
    }
    return read_rows(out.data(), row_bytes, true);
}

std::expected<PngSamples, std::string> PngReader::decode() {
    PngSamples samples;
    const std::size_t count = std::size_t{header_.width} * header_.height * channels();
    const std::size_t row_samples = std::size_t{header_.width} * channels();
    if (header_.bit_depth == 16) {
        samples.sixteen = true;
        samples.u16.resize(count);
        // 16-bit rows take two bytes per sample, stored in host byte order in the u16 vector.
        auto ok = read_rows(reinterpret_cast<std::uint8_t*>(samples.u16.data()), row_samples * 2, false);
        if (!ok) return std::unexpected(ok.error());
    } else {
        samples.u8.resize(count);
        auto ok = read_rows(samples.u8.data(), row_samples, false);
        if (!ok) return std::unexpected(ok.error());
    }
    return samples;
}

}  // namespace velmora::codec::detail
