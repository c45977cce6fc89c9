/*
 * Hands JPEG files to a V4L2 memory-to-memory decoder and returns the decoded picture in the
 * caller's tensor. `decode` opens the device on first use, then `prepare` reuses, reconfigures or
 * rebuilds a stream that keeps the OUTPUT (JPEG) buffer mapped. `collect` queues a CAPTURE dmabuf,
 * waits for the frame and dequeues both queues. The CAPTURE dmabuf is either the destination
 * itself (zero-copy) or a shared DMA scratch tensor that `copy_out` then copies into the
 * destination. Each failure is either counted or uncounted, and eight counted failures in a row
 * release the device for good. The stream, scratch, failure count and device state live in the
 * decoder and are changed only through these methods.
 */
#include "jpeg/v4l2/mod.hpp"

#include <fmt/format.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jpeg/v4l2/ops.hpp"
#include "velmora/common/log.hpp"
#include "velmora/tensor/error.hpp"

namespace velmora::codec::v4l2 {
namespace {

using tensor::PixelFormat;
using Unexpected = std::unexpected<std::variant<Failure, CodecError>>;

constexpr const char* kTarget = "velmora_codec::jpeg::v4l2";
// Consecutive counted failures after which the device is closed and never probed again.
constexpr std::uint32_t kFailureLimit = 8;
// OUTPUT sizes are rounded to whole pages of this size, e.g. a 5000-byte file needs 8192.
constexpr std::size_t kPage = 4096;
// Floor of 2 MiB for both the OUTPUT buffer's requested sizeimage and the CAPTURE scratch
// allocation.
constexpr std::size_t kMinOutput = 2097152;
// Row width of the Grey scratch image, so a byte count becomes a row count by dividing by 4096 and
// rounding up.
constexpr std::uint64_t kScratchWidth = 4096;
constexpr std::uint32_t kCapture = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
constexpr std::uint32_t kOutput = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
// These fourcc literals are tied to the header's pixel-format constants by the static_asserts
// below.
constexpr std::uint32_t kFourccYuv3 = 0x33565559u;
constexpr std::uint32_t kFourccGrey = 0x59455247u;
constexpr std::uint32_t kFourccNv12 = 0x3231564Eu;
constexpr std::uint32_t kFourccNm12 = 0x32314D4Eu;

// Pins the header's request codes and constants to fixed values, so a differing kernel header
// stops the build instead of sending other requests.
static_assert(VIDIOC_G_FMT == 0xC0D05604ul && VIDIOC_S_FMT == 0xC0D05605ul);
static_assert(VIDIOC_REQBUFS == 0xC0145608ul && VIDIOC_QUERYBUF == 0xC0585609ul);
static_assert(VIDIOC_QBUF == 0xC058560Ful && VIDIOC_DQBUF == 0xC0585611ul);
static_assert(VIDIOC_STREAMON == 0x40045612ul && VIDIOC_STREAMOFF == 0x40045613ul);
static_assert(VIDIOC_DQEVENT == 0x80885659ul && VIDIOC_SUBSCRIBE_EVENT == 0x4020565Aul);
static_assert(V4L2_PIX_FMT_YUV24 == kFourccYuv3 && V4L2_PIX_FMT_GREY == kFourccGrey);
static_assert(V4L2_PIX_FMT_NV12 == kFourccNv12 && V4L2_PIX_FMT_NV12M == kFourccNm12);
static_assert(kCapture == 9 && kOutput == 10 && V4L2_COLORSPACE_JPEG == 7 && V4L2_EVENT_SOURCE_CHANGE == 5);

// Error text is the errno name followed by its strerror message.
std::string os_error(int e) { return fmt::format("{}: {}", tensor::errno_name(e), std::strerror(e)); }

// 0 or the errno of the failed call.
int xioctl(int fd, unsigned long request, void* arg) {
    // A failed call that left errno at 0 is still reported as failed, using EIO, so callers can
    // test the result for nonzero.
    return v4l2_ops().ioctl(fd, request, arg) == 0 ? 0 : (errno ? errno : EIO);
}

// A counted failure adds to the consecutive-failure limit; an uncounted one falls back without
// moving toward disabling the device.
Failure counted(std::string m) { return {std::move(m), true}; }
Failure uncounted(std::string m) { return {std::move(m), false}; }

// Reads the four bytes low byte first and shows any non-printable byte as '?', e.g. 0x00434241
// gives "ABC?".
std::string fourcc_text(std::uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        s.push_back(c >= 33 && c <= 126 ? c : '?');
    }
    return s;
}

// Both the single-plane and the multi-plane NV12 codes map to one kind; any other code has no kind
// and is refused by the caller.
std::optional<CaptureKind> kind_of(std::uint32_t fourcc) {
    if (fourcc == kFourccNv12 || fourcc == kFourccNm12) return CaptureKind::Nv12;
    if (fourcc == kFourccYuv3) return CaptureKind::Yuv444;
    if (fourcc == kFourccGrey) return CaptureKind::Grey;
    return std::nullopt;
}

std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

// True when n more bytes fit in `out` after offset `at`.
bool appended_fits(std::span<std::uint8_t> out, std::size_t at, std::size_t n) {
    return n <= out.size() - at;
}

// The trimmed length, or none when the segment walk stops before the scan.
std::optional<std::size_t> trim_segments(std::span<const std::uint8_t> f, std::span<std::uint8_t> out) {
    // The input needs at least the SOI marker (0xFF 0xD8) plus one more marker, and `out` must
    // hold the SOI that is copied first.
    if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8 || out.size() < 2) return std::nullopt;
    out[0] = 0xFF;
    out[1] = 0xD8;
    std::size_t at = 2;
    std::size_t pos = 2;
    // Each pass needs four bytes: the marker pair and the two-byte segment length.
    while (f.size() - pos >= 4) {
        const std::uint8_t marker = f[pos + 1];
        // A byte that is not 0xFF, TEM, RST0–RST7, SOI, EOI or fill bytes stop the walk, and the
        // caller then copies the file unchanged.
        if (f[pos] != 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9) || marker == 0xFF) break;
        // At SOS the scan and everything after it are copied in one piece, since entropy-coded
        // data has no segment lengths to walk.
        if (marker == 0xDA) {
            const std::size_t rest = f.size() - pos;
            if (!appended_fits(out, at, rest)) break;
            std::memcpy(out.data() + at, f.data() + pos, rest);
            return at + rest;
        }
        // The big-endian length counts itself but not the marker, so a segment spans n + 2 bytes;
        // e.g. FF E0 00 10 gives n = 16 and an 18-byte segment.
        const std::size_t n = (std::size_t{f[pos + 2]} << 8) | f[pos + 3];
        // A length below 2, or one that runs past the end of the file, ends the walk.
        if (n < 2 || n + 2 > f.size() - pos) break;
        // APP1–APP13, APP15 and COM segments are skipped, and everything else, APP0 included, is
        // copied in order.
        const bool dropped = (marker >= 0xE1 && marker <= 0xED) || marker == 0xEF || marker == 0xFE;
        if (!dropped) {
            if (!appended_fits(out, at, n + 2)) break;
            std::memcpy(out.data() + at, f.data() + pos, n + 2);
            at += n + 2;
        }
        pos += n + 2;
    }
    return std::nullopt;
}

// Zeroed format for the multi-planar CAPTURE queue, ready for G_FMT or to be filled for S_FMT.
v4l2_format capture_format() {
    v4l2_format f{};
    f.type = kCapture;
    return f;
}

// A CAPTURE format request of one plane with the colour fields of `current`.
v4l2_format capture_request(const v4l2_format& current, std::uint32_t fourcc) {
    // Copies the size and colorimetry from the driver's current format, so only the pixel format
    // and the plane count change.
    v4l2_format f = capture_format();
    const auto& c = current.fmt.pix_mp;
    auto& p = f.fmt.pix_mp;
    p.width = c.width;
    p.height = c.height;
    p.pixelformat = fourcc;
    p.field = V4L2_FIELD_NONE;
    p.num_planes = 1;
    p.colorspace = c.colorspace;
    p.ycbcr_enc = c.ycbcr_enc;
    p.quantization = c.quantization;
    p.xfer_func = c.xfer_func;
    return f;
}

bool is_nv12(std::uint32_t fourcc) { return fourcc == kFourccNv12 || fourcc == kFourccNm12; }

void copy_rows(std::uint8_t* dst, std::uint64_t dst_stride, const std::uint8_t* src, std::uint64_t src_stride,
               std::uint64_t rows, std::uint64_t bytes) {
    // Copies `rows` rows of `bytes` bytes each between buffers whose row pitches differ.
    for (std::uint64_t y = 0; y < rows; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, bytes);
}

// Splits packed Y,Cb,Cr triples (source pitch b) into a luma plane of h rows at stride s, followed
// by an interleaved CbCr plane whose rows are 2*s apart.
void deinterleave_yuv444_to_nv24(const std::uint8_t* src, std::uint64_t b, std::uint8_t* dst, std::uint64_t w,
                                 std::uint64_t h, std::uint64_t s) {
    std::uint8_t* uv_plane = dst + h * s;
    for (std::uint64_t y = 0; y < h; ++y) {
        const std::uint8_t* in = src + y * b;
        std::uint8_t* luma = dst + y * s;
        std::uint8_t* uv = uv_plane + y * 2 * s;
        for (std::uint64_t x = 0; x < w; ++x) {
            luma[x] = in[3 * x];
            uv[2 * x] = in[3 * x + 1];
            uv[2 * x + 1] = in[3 * x + 2];
        }
    }
}

// The end of the last scratch byte the copy of `c` reads.
std::uint64_t scratch_read_end(const CaptureDescription& c, std::uint64_t w, std::uint64_t h) {
    const std::uint64_t b = c.bytesperline;
    switch (c.kind) {
        case CaptureKind::Grey:
            // The last row is read only up to its used bytes, not its full bytesperline, so a
            // tight final row still fits.
            return (h - 1) * b + w;
        case CaptureKind::Yuv444:
            return (h - 1) * b + 3 * w;
        case CaptureKind::Nv12:
            break;
    }
    // NV12 chroma starts after the driver's full luma plane (bytesperline × format height) and has
    // ceil(h/2) rows of w rounded up to even. E.g. w=101, h=51, b=128, height 64: 8192 + 25·128 +
    // 102 = 11494.
    const std::uint64_t chroma_rows = std::max<std::uint64_t>(1, (h + 1) / 2);
    return b * c.height + (chroma_rows - 1) * b + (w + (w & 1));
}

std::expected<void, Failure> check_layout(const CaptureDescription& c, std::size_t scratch, std::uint64_t w,
                                          std::uint64_t h) {
    const std::uint64_t row = c.kind == CaptureKind::Yuv444 ? 3 * w : w;
    // The layout fits only when the image is non-empty, no taller than the driver's plane, rows
    // are wide enough, and every byte the copy reads lies inside the scratch buffer.
    const bool fits =
        w > 0 && h > 0 && h <= c.height && c.bytesperline >= row && scratch_read_end(c, w, h) <= scratch;
    if (fits) return {};
    // Counted, so a driver that keeps reporting layouts that do not fit eventually disables the
    // decoder.
    return std::unexpected(
        counted(fmt::format("capture layout {}x{} (bytesperline {}) exceeds scratch ({} bytes)", w, c.height,
                            c.bytesperline, scratch)));
}

}  // namespace

// Falls back to a verbatim copy when the segment walk gives up. It returns none only when that
// copy does not fit either.
std::optional<std::size_t> trim_jpeg_into(std::span<const std::uint8_t> file, std::span<std::uint8_t> out) {
    if (auto n = trim_segments(file, out)) return n;
    if (file.size() > out.size()) return std::nullopt;
    std::memcpy(out.data(), file.data(), file.size());
    return file.size();
}

std::expected<ImageInfo, std::variant<Failure, CodecError>> copy_out(const CaptureDescription& capture,
                                                                     std::span<const std::uint8_t> scratch,
                                                                     tensor::Tensor<std::uint8_t>& dst,
                                                                     PixelFormat format, std::uint64_t w,
                                                                     std::uint64_t h, std::uint64_t s) {
    // Indexed by CaptureKind, so this order must follow the enum's values.
    static constexpr const char* kNames[] = {"yuv24_to_nv24", "grey", "nv12"};
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.v4l2_copy_out",
                       ::velmora::log::field("kind", kNames[static_cast<int>(capture.kind)]));
    // The image format comes from what the hardware produced: 4:4:4 becomes Nv24, greyscale stays
    // Grey, and 4:2:0 stays Nv12.
    PixelFormat out_format = PixelFormat::Nv24;
    if (capture.kind == CaptureKind::Grey) out_format = PixelFormat::Grey;
    if (capture.kind == CaptureKind::Nv12) out_format = PixelFormat::Nv12;
    // Packed 4:4:4 can only be written as Nv24; any other requested format is an uncounted
    // fallback.
    if (capture.kind == CaptureKind::Yuv444 && format != PixelFormat::Nv24) {
        return Unexpected(uncounted(fmt::format("4:4:4 YUV3 capture but output format is {} (expected Nv24)",
                                                tensor::pixel_format_name(format))));
    }
    if (auto ok = check_layout(capture, scratch.size(), w, h); !ok) return Unexpected(ok.error());
    // When the picture differs from the requested format, e.g. a greyscale JPEG decoded for an
    // Nv12 request, the destination is reshaped to w×h in the produced format before it is
    // written.
    if (out_format != format) {
        if (auto ok = dst.reconfigure_image(w, h, out_format); !ok) {
            return Unexpected(CodecError::from_tensor(std::move(ok).error()));
        }
    }
    auto map = dst.map_write();
    if (!map) return Unexpected(CodecError::from_tensor(std::move(map).error()));
    std::uint8_t* out = map->as_mut_slice().data();
    const std::uint64_t b = capture.bytesperline;
    if (capture.kind == CaptureKind::Yuv444) {
        deinterleave_yuv444_to_nv24(scratch.data(), b, out, w, h, s);
    } else {
        // Luma is copied, or Grey as a whole, as h rows of w bytes from pitch b to stride s.
        copy_rows(out, s, scratch.data(), b, h, w);
        if (capture.kind == CaptureKind::Nv12) {
            const std::uint64_t rows = std::max<std::uint64_t>(1, (h + 1) / 2);
            // NV12 chroma is placed at h*s in the destination, read from after the driver's
            // full-height luma plane, for ceil(h/2) rows of w rounded up to even.
            copy_rows(out + h * s, s, scratch.data() + b * capture.height, b, rows, w + (w & 1));
        }
    }
    // The image is reported in the format actually written, which may differ from the requested
    // one.
    return ImageInfo{w, h, s, 0, out_format, false, std::nullopt};
}

// One decode call's arguments plus values derived from them, passed to each step of the stream
// handling.
struct V4l2JpegDecoder::Request {
    std::span<const std::uint8_t> file;
    tensor::Tensor<std::uint8_t>& dst;
    PixelFormat format;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t row_stride;
    bool dst_is_dma;
    std::uint64_t dst_size;
    // E.g. a 3,000,000-byte file needs 3,002,368.
    std::size_t output_needed;  // the file length rounded up to whole pages
};

// Only an open device holds a descriptor, mappings and queued buffers that need releasing.
V4l2JpegDecoder::~V4l2JpegDecoder() {
    if (state_ == State::DeviceOpen) release_device();
}

std::expected<HwDecodeOutcome, CodecError> V4l2JpegDecoder::decode(std::span<const std::uint8_t> file,
                                                                   tensor::Tensor<std::uint8_t>& dst,
                                                                   PixelFormat format, std::uint64_t width,
                                                                   std::uint64_t height,
                                                                   std::uint64_t row_stride) {
    // The device is probed once; when none is found the decoder stays in NoDevice and every later
    // call declines.
    if (state_ == State::NotProbed) {
        auto found = find_v4l2_jpeg_device();
        state_ = found ? State::DeviceOpen : State::NoDevice;
        if (found) device_ = std::move(*found);
    }
    // Only the multi-planar API is driven here, so a single-planar device is declined, not failed.
    if (state_ == State::NoDevice || device_.plane_mode == V4l2PlaneMode::SinglePlanar) {
        return HwDecodeOutcome::declined();
    }
    const bool dma = dst.memory() == tensor::TensorMemory::Dma;
    const Request r{
        file, dst, format, width, height, row_stride, dma, dst.byte_size(), round_up(file.size(), kPage)};
    // Starts as the "no DMA" fallback, which is what remains when the hardware path is skipped.
    std::expected<ImageInfo, std::variant<Failure, CodecError>> result =
        Unexpected(uncounted("hardware decode requires DMA buffers (dma_heap unavailable)"));
    // After a scratch allocation has failed, a non-DMA destination cannot be decoded, so the
    // device is left alone. A DMA destination can still try, because zero-copy needs no scratch.
    if (dma || !dma_unavailable_) {
        if (auto ok = prepare(r); !ok) {
            result = Unexpected(std::move(ok).error());
        } else {
            result = collect(r);
        }
    }
    // Any success resets the consecutive-failure count.
    if (result) {
        failures_ = 0;
        return HwDecodeOutcome::decoded(*result);
    }
    // Tensor or codec errors go back to the caller as errors. They do not tear down the stream or
    // count toward the limit.
    if (auto* error = std::get_if<CodecError>(&result.error())) return std::unexpected(std::move(*error));
    Failure failure = std::get<Failure>(std::move(result.error()));
    // After any fallback the stream is discarded, so the next call starts from a clean rebuild.
    teardown_stream();
    // Uncounted failures leave the count unchanged, and the check keeps it from wrapping.
    if (failure.counted && failures_ < UINT32_MAX) ++failures_;
    if (failures_ >= kFailureLimit) {
        VELMORA_WARN(kTarget, "v4l2 jpeg decoder disabled after {} consecutive failures", failures_);
        release_device();
        state_ = State::NoDevice;
    }
    // Falling back hands the failure text to the caller, which decodes the file another way.
    return HwDecodeOutcome::fell_back(std::move(failure.message));
}

// Makes the device ready to decode this request, changing as little of the current stream as it
// can.
V4l2JpegDecoder::Step V4l2JpegDecoder::prepare(const Request& r) {
    if (stream_) {
        const Stream& s = *stream_;
        // The stream can be reused as-is when size and format match and the mapped OUTPUT buffer
        // can hold this file.
        const bool same = s.width == r.width && s.height == r.height && s.format == r.format;
        // Scratch capture works for any destination. A zero-copy stream was negotiated for the
        // earlier destination's stride, so it fits only a DMA destination with that same stride.
        const bool capture_fits = s.capture.uses_scratch || (r.dst_is_dma && r.row_stride == s.row_stride);
        if (same && s.output_length >= r.output_needed && capture_fits) return queue_jpeg(r);
    }
    // A missing stream or an OUTPUT buffer that is too small needs a full rebuild. Otherwise only
    // the CAPTURE side is renegotiated, and the OUTPUT mapping is kept.
    if (!stream_ || stream_->output_length < r.output_needed) return rebuild_stream(r);
    auto reconf = reconfigure_capture(r);
    if (reconf) return reconf;
    const auto* failure = std::get_if<Failure>(&reconf.error());
    // Only a counted reconfigure failure is retried as a rebuild. Uncounted failures, such as an
    // unsupported format or colorimetry, would fail the same way again.
    if (!failure || !failure->counted) return reconf;
    VELMORA_DEBUG(kTarget, "v4l2: reconfigure failed ({}); rebuilding stream", failure->message);
    return rebuild_stream(r);
}

namespace {

// Always queues buffer 0, the only OUTPUT buffer that is requested, with `bytes` of JPEG data in
// its one plane.
int queue_output(int fd, std::uint32_t bytes) {
    v4l2_plane plane{};
    plane.bytesused = bytes;
    v4l2_buffer buf{};
    buf.index = 0;
    buf.type = kOutput;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.m.planes = &plane;
    buf.length = 1;
    return xioctl(fd, VIDIOC_QBUF, &buf);
}

// Copies the file into the OUTPUT buffer and queues it; the error text names the call.
std::expected<void, Failure> trim_and_queue(int fd, std::span<const std::uint8_t> file, std::uint8_t* output,
                                            std::size_t length, const char* label) {
    auto written = trim_jpeg_into(file, {output, length});
    if (!written) {
        return std::unexpected(
            counted(fmt::format("JPEG ({} bytes) exceeds OUTPUT buffer ({} bytes)", file.size(), length)));
    }
    // The byte count fits 32 bits because the trimmed length never exceeds the mapped buffer
    // length, which came from a 32-bit plane length.
    if (int e = queue_output(fd, static_cast<std::uint32_t>(*written))) {
        return std::unexpected(counted(fmt::format("{}: {}", label, os_error(e))));
    }
    return {};
}

// A count of 0 frees the queue's buffers, and the driver needs that before the format can change.
int request_buffers(int fd, std::uint32_t type, std::uint32_t memory, std::uint32_t count) {
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = type;
    req.memory = memory;
    return xioctl(fd, VIDIOC_REQBUFS, &req);
}

int stream_switch(int fd, unsigned long request, std::uint32_t type) {
    // STREAMON and STREAMOFF take a pointer to an int that holds the buffer type.
    int t = static_cast<int>(type);
    return xioctl(fd, request, &t);
}

// Stops both queues, unmaps the OUTPUT buffer and frees both queues' buffers; failures ignored.
void stop_queues(int fd, std::uint8_t* output, std::size_t length) {
    // CAPTURE is stopped before OUTPUT. REQBUFS 0 follows STREAMOFF and the unmap, because buffers
    // that are still mapped or streaming cannot be freed.
    stream_switch(fd, VIDIOC_STREAMOFF, kCapture);
    stream_switch(fd, VIDIOC_STREAMOFF, kOutput);
    if (output) v4l2_ops().munmap(output, length);
    request_buffers(fd, kCapture, V4L2_MEMORY_DMABUF, 0);
    request_buffers(fd, kOutput, V4L2_MEMORY_MMAP, 0);
}

}  // namespace

// Fast path for an unchanged stream: the OUTPUT buffer left free by the last `collect` is refilled
// and queued again.
V4l2JpegDecoder::Step V4l2JpegDecoder::queue_jpeg(const Request& r) {
    if (!stream_) return Unexpected(counted("no stream"));
    if (auto ok = trim_and_queue(device_.fd, r.file, stream_->output, stream_->output_length, "QBUF OUTPUT");
        !ok) {
        return Unexpected(ok.error());
    }
    return {};
}

// Builds a stream from scratch: output format, one mapped OUTPUT buffer, the first JPEG queued so
// the driver can parse its header, then the CAPTURE side chosen from what the driver reports.
V4l2JpegDecoder::Step V4l2JpegDecoder::rebuild_stream(const Request& r) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.v4l2_rebuild",
                       ::velmora::log::field("w", r.width), ::velmora::log::field("h", r.height));
    // Any earlier stream is fully stopped first, so S_FMT on OUTPUT meets idle queues.
    teardown_stream();
    const int fd = device_.fd;
    auto fail = [](const char* what, int e) {
        return Unexpected(counted(fmt::format("{}: {}", what, os_error(e))));
    };
    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_SOURCE_CHANGE;
    // Subscribing before the first JPEG is queued keeps the driver's source-change event from
    // being missed.
    if (int e = xioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub)) return fail("SUBSCRIBE_EVENT", e);
    v4l2_format out{};
    out.type = kOutput;
    out.fmt.pix_mp.width = static_cast<std::uint32_t>(r.width);
    out.fmt.pix_mp.height = static_cast<std::uint32_t>(r.height);
    out.fmt.pix_mp.pixelformat = V4L2_PIX_FMT_JPEG;
    out.fmt.pix_mp.field = V4L2_FIELD_NONE;
    out.fmt.pix_mp.num_planes = 1;
    // The requested JPEG buffer size is the page-rounded file length, at least 2 MiB, so later,
    // larger files can usually reuse the buffer. The driver may choose a different size, which is
    // why QUERYBUF is asked below.
    out.fmt.pix_mp.plane_fmt[0].sizeimage = static_cast<std::uint32_t>(std::max(r.output_needed, kMinOutput));
    if (int e = xioctl(fd, VIDIOC_S_FMT, &out)) return fail("S_FMT OUTPUT", e);
    // From here on a failure frees what was started, so that the next S_FMT finds the queues idle.
    std::uint8_t* mapping = nullptr;
    std::size_t length = 0;
    // These capture `mapping` and `length` by reference, so a failure after the mmap also unmaps
    // the buffer.
    auto abandon = [&](Failure f) {
        stop_queues(fd, mapping, length);
        return Unexpected(std::move(f));
    };
    auto abandon_os = [&](const char* what, int e) {
        return abandon(counted(fmt::format("{}: {}", what, os_error(e))));
    };
    if (int e = request_buffers(fd, kOutput, V4L2_MEMORY_MMAP, 1)) return abandon_os("REQBUFS OUTPUT", e);
    v4l2_plane plane{};
    v4l2_buffer buf{};
    buf.type = kOutput;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.m.planes = &plane;
    buf.length = 1;
    if (int e = xioctl(fd, VIDIOC_QUERYBUF, &buf)) return abandon_os("QUERYBUF OUTPUT", e);
    // A zero-length plane cannot be mapped, so it is reported as EINVAL.
    if (plane.length == 0) return abandon_os("mmap OUTPUT", EINVAL);
    void* m =
        v4l2_ops().mmap(nullptr, plane.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, plane.m.mem_offset);
    if (m == MAP_FAILED) return abandon_os("mmap OUTPUT", errno ? errno : EINVAL);
    mapping = static_cast<std::uint8_t*>(m);
    length = plane.length;
    if (int e = stream_switch(fd, VIDIOC_STREAMON, kOutput)) return abandon_os("STREAMON OUTPUT", e);
    // The first JPEG has to be queued before the CAPTURE format is read, because the driver learns
    // the picture's size and subsampling from it.
    if (auto ok = trim_and_queue(fd, r.file, mapping, length, "QBUF OUTPUT"); !ok) return abandon(ok.error());
    wait_source_change();
    auto capture = setup_capture(r);
    if (!capture) return abandon(capture.error());
    // Ownership of the mapping passes to the stream here, and teardown_stream unmaps it from then
    // on.
    stream_ = Stream{mapping, length, r.width, r.height, r.format, r.row_stride, *capture};
    return {};
}

// Renegotiates only the CAPTURE queue for a new size, format or destination, while the mapped
// OUTPUT buffer and its streaming state are kept.
V4l2JpegDecoder::Step V4l2JpegDecoder::reconfigure_capture(const Request& r) {
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.v4l2_reconfigure",
                       ::velmora::log::field("w", r.width), ::velmora::log::field("h", r.height));
    if (!stream_) return Unexpected(counted("no stream to reconfigure"));
    const int fd = device_.fd;
    auto fail = [](const char* what, int e) {
        return Unexpected(counted(fmt::format("{}: {}", what, os_error(e))));
    };
    // CAPTURE must be stopped and its buffers freed before its format can be set again.
    if (int e = stream_switch(fd, VIDIOC_STREAMOFF, kCapture)) return fail("STREAMOFF CAPTURE (reconf)", e);
    if (int e = request_buffers(fd, kCapture, V4L2_MEMORY_DMABUF, 0))
        return fail("REQBUFS CAPTURE 0 (reconf)", e);
    if (auto ok = trim_and_queue(fd, r.file, stream_->output, stream_->output_length, "QBUF OUTPUT (reconf)");
        !ok) {
        return Unexpected(ok.error());
    }
    wait_source_change();
    auto capture = setup_capture(r);
    if (!capture) return Unexpected(capture.error());
    // The stream's record is updated only after the new CAPTURE side is running, so a failure
    // leaves the old description in place.
    stream_->width = r.width;
    stream_->height = r.height;
    stream_->format = r.format;
    stream_->row_stride = r.row_stride;
    stream_->capture = *capture;
    return {};
}

// Gives the driver up to 200 ms to signal the source change after a JPEG is queued, then drains at
// most 16 pending events without blocking. Timeouts and errors are ignored, and setup_capture then
// reads whatever format the driver reports.
void V4l2JpegDecoder::wait_source_change() {
    pollfd p{device_.fd, POLLPRI, 0};
    v4l2_ops().poll(&p, 1, 200);
    for (int i = 0; i < 16; ++i) {
        p.revents = 0;
        if (v4l2_ops().poll(&p, 1, 0) <= 0 || !(p.revents & POLLPRI)) return;
        v4l2_event ev{};
        // Stops once the event just dequeued says no more are pending.
        if (xioctl(device_.fd, VIDIOC_DQEVENT, &ev) != 0 || ev.pending == 0) return;
    }
}

// Keeps a single DMA scratch buffer that only grows. A request that fits the current one reuses
// it.
std::expected<void, Failure> V4l2JpegDecoder::ensure_scratch(std::uint32_t sizeimage) {
    if (scratch_ && scratch_->byte_size() >= sizeimage) return {};
    scratch_.reset();
    // Allocates 1.5 times the driver's size with a floor of 2 MiB, so small growth does not
    // reallocate each time. E.g. sizeimage 1,000,000 gives 1,500,000, raised to 2,097,152, which
    // is 512 rows of 4096.
    const std::uint64_t size = std::max<std::uint64_t>(std::uint64_t{sizeimage} + sizeimage / 2, kMinOutput);
    const std::uint64_t rows = (size + kScratchWidth - 1) / kScratchWidth;
    auto made = tensor::Tensor<std::uint8_t>::image(kScratchWidth, rows, PixelFormat::Grey,
                                                    tensor::TensorMemory::Dma);
    if (!made) {
        VELMORA_DEBUG(kTarget, "v4l2: no DMA scratch ({}); hardware decode unavailable",
                      made.error().display());
        // Remembered by decode, which then skips the hardware for non-DMA destinations. The
        // failure is uncounted.
        dma_unavailable_ = true;
        return std::unexpected(uncounted("hardware decode requires DMA buffers (dma_heap unavailable)"));
    }
    VELMORA_DEBUG(kTarget, "v4l2: capture scratch dmabuf allocated ({} bytes)", made->byte_size());
    scratch_ = std::move(*made);
    return {};
}

namespace {

// The CAPTURE queue always takes one DMABUF buffer, and the dmabuf itself is attached at QBUF time
// in collect.
std::expected<void, Failure> start_capture(int fd, const char* reqbufs_label) {
    if (int e = request_buffers(fd, kCapture, V4L2_MEMORY_DMABUF, 1)) {
        return std::unexpected(counted(fmt::format("{}: {}", reqbufs_label, os_error(e))));
    }
    if (int e = stream_switch(fd, VIDIOC_STREAMON, kCapture)) {
        return std::unexpected(counted(fmt::format("STREAMON CAPTURE: {}", os_error(e))));
    }
    return {};
}

// The kind is read from the driver's current CAPTURE pixel format; one without a kind is an
// uncounted failure.
std::expected<CaptureKind, Failure> checked_kind(const v4l2_format& f) {
    if (auto kind = kind_of(f.fmt.pix_mp.pixelformat)) return *kind;
    return std::unexpected(
        uncounted(fmt::format("capture format {} unsupported", fourcc_text(f.fmt.pix_mp.pixelformat))));
}

// Asks for NV12 when a 4:4:4 picture is wanted as NV12; keeps the current format otherwise.
void negotiate_nv12(int fd, v4l2_format& current, CaptureKind& kind) {
    // S_FMT's own result is ignored: G_FMT afterwards shows what the driver really chose.
    v4l2_format req = capture_request(current, kFourccNv12);
    xioctl(fd, VIDIOC_S_FMT, &req);
    v4l2_format got = capture_format();
    if (xioctl(fd, VIDIOC_G_FMT, &got) != 0) return;
    const std::uint32_t code = got.fmt.pix_mp.pixelformat;
    if (is_nv12(code)) {
        VELMORA_DEBUG(kTarget, "v4l2: negotiated 4:4:4 CAPTURE from YUV3 to NV12 (hardware 4:4:4→4:2:0)");
        // The format and kind are switched only when the driver actually moved to NV12. Otherwise
        // the YUV3 path deinterleaves to Nv24 later.
        current = got;
        kind = CaptureKind::Nv12;
    } else if (code == kFourccYuv3 || code == kFourccGrey) {
        VELMORA_DEBUG(kTarget, "v4l2: driver kept {} for 4:4:4 JPEG — will deinterleave to NV24",
                      fourcc_text(code));
    }
}

// Asks the driver to decode straight into the destination at its stride; none when it declines
// (the current format is then set back).
std::optional<std::expected<CaptureDescription, Failure>> try_zero_copy(
    int fd, const v4l2_format& current, CaptureKind kind, PixelFormat format, std::uint64_t width,
    std::uint64_t height, std::uint64_t row_stride, std::uint64_t dst_size) {
    // Asks for the destination's own layout: its row stride as bytesperline, and a size of height
    // × stride for Grey or 1.5 × height × stride for NV12. E.g. height 1088, stride 1920, NV12:
    // 1632 × 1920 = 3,133,440.
    const bool nv12 = format == PixelFormat::Nv12;
    v4l2_format req = capture_request(current, nv12 ? kFourccNv12 : kFourccGrey);
    const std::uint64_t ch = current.fmt.pix_mp.height;
    req.fmt.pix_mp.plane_fmt[0].bytesperline = static_cast<std::uint32_t>(row_stride);
    req.fmt.pix_mp.plane_fmt[0].sizeimage =
        static_cast<std::uint32_t>((nv12 ? ch + ch / 2 : ch) * row_stride);
    xioctl(fd, VIDIOC_S_FMT, &req);
    v4l2_format got = capture_format();
    if (int e = xioctl(fd, VIDIOC_G_FMT, &got)) {
        return std::unexpected(counted(fmt::format("G_FMT CAPTURE (zc): {}", os_error(e))));
    }
    const auto& g = got.fmt.pix_mp;
    // Accepted only if the driver echoes the format, a single plane, the exact image size and
    // stride, and a sizeimage the destination can hold. Anything short of that means the decode
    // cannot land directly in the destination.
    const bool accepted = g.pixelformat == req.fmt.pix_mp.pixelformat && g.num_planes == 1 &&
                          g.width == width && g.height == height &&
                          g.plane_fmt[0].bytesperline == row_stride && g.plane_fmt[0].sizeimage <= dst_size;
    if (accepted) {
        if (auto ok = start_capture(fd, "REQBUFS CAPTURE (dmabuf)"); !ok) return std::unexpected(ok.error());
        return CaptureDescription{g.height, g.plane_fmt[0].bytesperline, kind, false};
    }
    // Setting back the earlier format lets the scratch path go on from the state the driver
    // reported before.
    v4l2_format restore = current;
    xioctl(fd, VIDIOC_S_FMT, &restore);
    return std::nullopt;
}

}  // namespace

std::expected<CaptureDescription, Failure> V4l2JpegDecoder::setup_capture(const Request& r) {
    const int fd = device_.fd;
    v4l2_format current = capture_format();
    // Run after the source change, so this reflects the JPEG just queued.
    if (int e = xioctl(fd, VIDIOC_G_FMT, &current)) {
        return std::unexpected(counted(fmt::format("G_FMT CAPTURE: {}", os_error(e))));
    }
    const auto& cur = current.fmt.pix_mp;
    // A CAPTURE size smaller than the image means the driver has not yet taken up this JPEG's
    // header.
    if (cur.width < r.width || cur.height < r.height) {
        return std::unexpected(counted(fmt::format("stale CAPTURE geometry {}x{} for {}x{} image", cur.width,
                                                   cur.height, r.width, r.height)));
    }
    auto kind = checked_kind(current);
    if (!kind) return std::unexpected(kind.error());
    // Colorimetry passes when the colorspace is the JPEG one, or when both encoding and
    // quantization are 1 or below. Anything else is uncounted, since retrying cannot change it.
    const bool colour_ok =
        cur.colorspace == V4L2_COLORSPACE_JPEG || (cur.ycbcr_enc <= 1 && cur.quantization <= 1);
    if (!colour_ok) {
        return std::unexpected(
            uncounted(fmt::format("capture colorimetry (cs={}, enc={}, quant={}) not BT.601 full-range",
                                  cur.colorspace, cur.ycbcr_enc, cur.quantization)));
    }
    if (r.format == PixelFormat::Nv12 && *kind == CaptureKind::Yuv444) negotiate_nv12(fd, current, *kind);

    // Zero-copy is tried only for a DMA destination in Nv12 or Grey, a non-4:4:4 capture, and
    // sizes that are multiples of 16. Otherwise decoding goes through scratch.
    const bool zero_copy = r.dst_is_dma && (r.format == PixelFormat::Nv12 || r.format == PixelFormat::Grey) &&
                           *kind != CaptureKind::Yuv444 && r.width % 16 == 0 && r.height % 16 == 0;
    if (zero_copy) {
        auto direct =
            try_zero_copy(fd, current, *kind, r.format, r.width, r.height, r.row_stride, r.dst_size);
        // An error from the attempt is returned as-is, while a refusal ("none") falls through to
        // the scratch path.
        if (direct) return *direct;
    }
    // Scratch is attached as a single dmabuf plane, so a multi-plane format is swapped for
    // single-plane NV12. If the driver keeps more than one plane, the failure is uncounted.
    if (current.fmt.pix_mp.num_planes > 1) {
        v4l2_format req = capture_request(current, kFourccNv12);
        xioctl(fd, VIDIOC_S_FMT, &req);
        v4l2_format got = capture_format();
        if (int e = xioctl(fd, VIDIOC_G_FMT, &got)) {
            return std::unexpected(counted(fmt::format("G_FMT CAPTURE (scratch): {}", os_error(e))));
        }
        if (got.fmt.pix_mp.num_planes > 1) {
            return std::unexpected(
                uncounted(fmt::format("driver insists on a {}-plane CAPTURE; single-plane DMABUF required",
                                      got.fmt.pix_mp.num_planes)));
        }
        current = got;
    }
    // The kind is read again because the format may have changed since the first check.
    kind = checked_kind(current);
    if (!kind) return std::unexpected(kind.error());
    if (auto ok = ensure_scratch(current.fmt.pix_mp.plane_fmt[0].sizeimage); !ok)
        return std::unexpected(ok.error());
    if (auto ok = start_capture(fd, "REQBUFS CAPTURE (scratch)"); !ok) return std::unexpected(ok.error());
    // Stores the driver's plane height and pitch, because copy_out locates NV12 chroma with them
    // and not with the image height.
    return CaptureDescription{current.fmt.pix_mp.height, current.fmt.pix_mp.plane_fmt[0].bytesperline, *kind,
                              true};
}

// Runs one decode on the queued JPEG and returns the image, already in the destination for
// zero-copy or copied out of scratch.
std::expected<ImageInfo, std::variant<Failure, CodecError>> V4l2JpegDecoder::collect(const Request& r) {
    const bool scratch = stream_ && stream_->capture.uses_scratch;
    VELMORA_SPAN_SCOPE(::velmora::log::Level::Trace, kTarget, "codec.decode_jpeg.v4l2_collect",
                       ::velmora::log::field("target", scratch ? "scratch" : "dst_dma"));
    if (!stream_) return Unexpected(counted("no stream"));
    if (scratch && !scratch_) return Unexpected(counted("capture scratch missing"));
    const tensor::Tensor<std::uint8_t>& buffer = scratch ? *scratch_ : r.dst;
    auto dmabuf = buffer.dmabuf();
    if (!dmabuf) return Unexpected(CodecError::from_tensor(std::move(dmabuf).error()));
    const char* which = scratch ? "scratch" : "dmabuf";
    const int fd = device_.fd;
    v4l2_plane plane{};
    plane.m.fd = *dmabuf;
    // The plane length is the whole tensor, which try_zero_copy and ensure_scratch checked against
    // the driver's sizeimage.
    plane.length = static_cast<std::uint32_t>(buffer.byte_size());
    v4l2_buffer buf{};
    buf.type = kCapture;
    buf.memory = V4L2_MEMORY_DMABUF;
    buf.m.planes = &plane;
    buf.length = 1;
    if (int e = xioctl(fd, VIDIOC_QBUF, &buf)) {
        return Unexpected(counted(fmt::format("QBUF CAPTURE ({}): {}", which, os_error(e))));
    }
    pollfd p{fd, POLLIN, 0};
    constexpr short kStandard = POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM |
                                POLLRDBAND | POLLWRNORM | POLLWRBAND;
    // Waits up to 2 s. A timeout, no readable frame, or revents bits outside the standard poll set
    // are all reported as a timeout and counted.
    if (v4l2_ops().poll(&p, 1, 2000) <= 0 || !(p.revents & POLLIN) || (p.revents & ~kStandard)) {
        return Unexpected(counted("CAPTURE decode timeout"));
    }
    v4l2_plane dq_plane{};
    v4l2_buffer dq{};
    dq.type = kCapture;
    dq.memory = V4L2_MEMORY_DMABUF;
    dq.m.planes = &dq_plane;
    dq.length = 1;
    if (int e = xioctl(fd, VIDIOC_DQBUF, &dq)) {
        return Unexpected(counted(fmt::format("DQBUF CAPTURE ({}): {}", which, os_error(e))));
    }
    // The same structs are cleared and reused to dequeue the consumed OUTPUT buffer, which leaves
    // it free for the next queue_jpeg.
    dq = {};
    dq_plane = {};
    dq.type = kOutput;
    dq.memory = V4L2_MEMORY_MMAP;
    dq.m.planes = &dq_plane;
    dq.length = 1;
    if (int e = xioctl(fd, VIDIOC_DQBUF, &dq))
        return Unexpected(counted(fmt::format("DQBUF OUTPUT: {}", os_error(e))));
    // In zero-copy mode the driver wrote the picture straight into the destination at its stride
    // in the requested format.
    if (!scratch) return ImageInfo{r.width, r.height, r.row_stride, 0, r.format, false, std::nullopt};
    auto map = scratch_->map_read();
    if (!map) return Unexpected(CodecError::from_tensor(std::move(map).error()));
    return copy_out(stream_->capture, map->as_slice(), r.dst, r.format, r.width, r.height, r.row_stride);
}

// Copies the stream record and clears it before stopping the queues, so stream_ is already empty
// when the driver calls run.
void V4l2JpegDecoder::teardown_stream() {
    if (!stream_) return;
    const Stream s = *stream_;
    stream_.reset();
    stop_queues(device_.fd, s.output, s.output_length);
}

// Descriptor and scratch are released together, since the scratch buffer is only used with this
// device.
void V4l2JpegDecoder::release_device() {
    teardown_stream();
    if (device_.fd >= 0) v4l2_ops().close(device_.fd);
    device_.fd = -1;
    scratch_.reset();
}

}  // namespace velmora::codec::v4l2
