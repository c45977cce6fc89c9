/*
 * Simulates a V4L2 memory-to-memory JPEG decoder by swapping the codec's V4L2 operation table for
 * functions that recognise descriptors opened on the fake's node files and pass every other path
 * or descriptor to the real system call. Each recognised open gets an eventfd as its descriptor
 * and a Context in the global State. fake_ioctl checks each named request against the injected
 * faults, then hands it to node_ioctl and logs it. Queueing a JPEG on OUTPUT parses its header and
 * raises a source-change event, and once both queues stream with a buffer each, try_decode writes
 * the picture into the CAPTURE DMA-BUF. Every fake_* operation takes State's mutex, and the
 * FakeV4l2 constructor must run before any of them.
 */
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "jpeg/v4l2/ops.hpp"
#include "velmora/fakes/v4l2.hpp"
#include "velmora/tensor/error.hpp"

namespace velmora::fakes {
namespace {

namespace fs = std::filesystem;
using codec::v4l2::V4l2Ops;

// The CAPTURE format as reported to the caller: 16-aligned geometry, the chosen pixel format, and
// a plane count of 1, or 2 when the two_planes knob forces NM12.
struct Capture {
    std::uint32_t width = 0, height = 0, pixelformat = 0, bytesperline = 0, sizeimage = 0, planes = 1;
};

// One open descriptor of a node: its own decoding context, as a real M2M device gives each open.
struct Context {
    std::string name;
    V4l2NodeKind kind = V4l2NodeKind::Decoder;
    // The sizeimage from S_FMT OUTPUT. It stays 0 until then, and REQBUFS OUTPUT refuses a nonzero
    // count while it is 0.
    std::uint32_t output_sizeimage = 0;
    // Either 0 or 1, whatever count REQBUFS asked for; the same holds for capture_buffers.
    std::uint32_t output_buffers = 0;
    // The anonymous mapping handed out by fake_mmap. A non-null value blocks REQBUFS OUTPUT 0 with
    // EBUSY until munmap clears it.
    std::uint8_t* output_map = nullptr;
    std::size_t output_length = 0;
    bool output_streaming = false, capture_streaming = false;
    std::uint32_t capture_buffers = 0;
    // A copy of the queued OUTPUT bytes, taken at QBUF time, so later writes to the mapping do not
    // change what gets decoded.
    std::optional<std::vector<std::uint8_t>> output_queued;
    // The fake's own duplicate of the caller's DMA-BUF descriptor; -1 while no CAPTURE buffer is
    // queued.
    int capture_fd = -1;
    std::size_t capture_length = 0;
    // decoded makes CAPTURE dequeueable and poll report POLLIN. output_done makes OUTPUT
    // dequeueable. event_pending feeds DQEVENT and POLLPRI.
    bool decoded = false, output_done = false, event_pending = false, subscribed = false;
    // jpeg_subsamp stays -1 until a header parses, and G_FMT CAPTURE and S_FMT CAPTURE answer
    // EINVAL while it does.
    int jpeg_w = 0, jpeg_h = 0, jpeg_subsamp = -1;
    Capture cap;
};

// Shared by all fake operations and guarded by mu. The helpers below assume the caller already
// holds it.
struct State {
    std::mutex mu;
    FakeV4l2Config config;
    fs::path dir;
    std::map<int, Context> open;
    std::vector<std::string> log;
    std::vector<std::uint8_t> last_output;
    // Keyed by the full logged call name, so an S_FMT OUTPUT fault must include its sizeimage, as
    // in "S_FMT OUTPUT 2097152".
    std::map<std::string, std::pair<int, int>> faults;  // call → (errno, times)
    V4l2Ops ops;
};

State* g_state = nullptr;

// Rounds up to a multiple of 16, for example 1000 → 1015 / 16 = 63 → 1008, and 17 → 32.
std::uint32_t align16(int v) { return static_cast<std::uint32_t>((v + 15) / 16 * 16); }

// Any buffer type other than multi-planar CAPTURE is named OUTPUT in the log.
const char* queue_name(std::uint32_t type) {
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ? "CAPTURE" : "OUTPUT";
}

// GREY and YUV3 are one plane of bytesperline × height bytes. Anything else is counted as NV12,
// with half as much again for chroma: 1008 × 752 gives 1137024.
std::uint32_t sizeimage_of(const Capture& c) {
    if (c.pixelformat == V4L2_PIX_FMT_GREY || c.pixelformat == V4L2_PIX_FMT_YUV24)
        return c.bytesperline * c.height;
    return c.bytesperline * c.height * 3 / 2;
}

// Fills in the layout for the already-set width and height. bytesperline is raised to the minimum
// row size, which is 3 × width for YUV3 and width otherwise. With refuse_stride the minimum is
// always used, so a width of 1008 gives 3024 for YUV3 even if 4096 was asked.
void set_layout(Context& c, std::uint32_t pixelformat, std::uint32_t bytesperline) {
    const V4l2Knobs& k = g_state->config.knobs;
    c.cap.pixelformat = k.two_planes ? V4L2_PIX_FMT_NV12M : pixelformat;
    c.cap.planes = k.two_planes ? 2 : 1;
    const std::uint32_t min = (c.cap.pixelformat == V4L2_PIX_FMT_YUV24 ? 3 : 1) * c.cap.width;
    c.cap.bytesperline = (k.refuse_stride || bytesperline < min) ? min : bytesperline;
    c.cap.sizeimage = k.capture_sizeimage ? k.capture_sizeimage : sizeimage_of(c.cap);
}

// The format the fake prefers for each chroma subsampling. Every subsampling except gray and 4:4:4
// maps to NV12, and for 4:2:2 that means write_capture drops chroma rows.
std::uint32_t native_format(int subsamp) {
    if (subsamp == TJSAMP_GRAY) return V4L2_PIX_FMT_GREY;
    if (subsamp == TJSAMP_444) return V4L2_PIX_FMT_YUV24;
    return V4L2_PIX_FMT_NV12;
}

// A newly queued JPEG: parse its header and, while CAPTURE is idle, raise the source change.
void parse_output(Context& c) {
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, sub = 0, cs = 0;
    const auto& bytes = *c.output_queued;
    const bool ok = tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hh, &sub, &cs) == 0;
    tjDestroy(h);
    // A header that fails to parse changes nothing and raises no event. While CAPTURE streams, the
    // format and event are left alone, but try_decode can still run.
    if (!ok || c.capture_streaming) return;
    // stale_geometry keeps the old aligned size only after a first picture has been seen (jpeg_w >
    // 0). The new picture's real size is still stored and decoded, and put clips whatever falls
    // outside the buffer.
    const bool stale = g_state->config.knobs.stale_geometry && c.jpeg_w > 0;
    if (!stale) {
        c.cap.width = align16(w);
        c.cap.height = align16(hh);
    }
    c.jpeg_w = w;
    c.jpeg_h = hh;
    c.jpeg_subsamp = sub;
    // Passing bytesperline 0 resets the stride to the minimum for the new width. Any stride chosen
    // earlier by S_FMT CAPTURE is therefore lost on each new source change.
    set_layout(c, native_format(sub), 0);
    c.event_pending = true;
}

struct Planes {
    std::vector<std::vector<std::uint8_t>> data;
    int w[3] = {0, 0, 0};
    int h[3] = {0, 0, 0};
};

// Decodes into separate unpadded planes sized by libturbojpeg for the subsampling. For 4:2:0 at
// 1000×750, chroma is 500×375. Returns nullopt when decompression fails.
std::optional<Planes> decode_planes(const std::vector<std::uint8_t>& jpeg, int w, int h, int sub) {
    Planes p;
    const int n = sub == TJSAMP_GRAY ? 1 : 3;
    p.data.resize(n);
    unsigned char* ptrs[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < n; ++i) {
        p.w[i] = tjPlaneWidth(i, w, sub);
        p.h[i] = tjPlaneHeight(i, h, sub);
        p.data[i].resize(static_cast<std::size_t>(p.w[i]) * p.h[i]);
        ptrs[i] = p.data[i].data();
    }
    tjhandle t = tjInitDecompress();
    const int rc =
        tjDecompressToYUVPlanes(t, jpeg.data(), jpeg.size(), ptrs, w, nullptr, h, TJFLAG_ACCURATEDCT);
    tjDestroy(t);
    if (rc != 0) return std::nullopt;
    return p;
}

// The one writer into the caller's buffer. Any offset at or past length is dropped silently.
void put(std::uint8_t* out, std::size_t length, std::size_t at, std::uint8_t v) {
    if (at < length) out[at] = v;
}

// Writes the picture in the CAPTURE layout, never past the buffer.
void write_capture(const Context& c, const Planes& p, std::uint8_t* out, std::size_t len) {
    // Only the JPEG's own width and height are written. The alignment padding beyond them is left
    // as the buffer held it.
    const std::size_t b = c.cap.bytesperline;
    const int w = c.jpeg_w, h = c.jpeg_h;
    if (c.cap.pixelformat == V4L2_PIX_FMT_YUV24) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t at = y * b + 3 * x;
                put(out, len, at, p.data[0][y * p.w[0] + x]);
                for (int i = 1; i < 3 && p.data.size() == 3; ++i) {
                    // Scales each row and column into the chroma plane, so for 4:4:4 the index is
                    // y and x unchanged. For 4:2:0 at h = 750 with p.h = 375, row 101 reads chroma
                    // row 50.
                    put(out, len, at + i, p.data[i][(y * p.h[i] / h) * p.w[i] + x * p.w[i] / w]);
                }
            }
        }
        return;
    }
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) put(out, len, y * b + x, p.data[0][y * p.w[0] + x]);
    }
    // GREY stops after luma, as does a gray JPEG forced into NV12 or NM12, whose only plane is
    // luma.
    if (c.cap.pixelformat == V4L2_PIX_FMT_GREY || p.data.size() < 3) return;
    // NV12 chroma has ceil(h/2) rows of ceil(w/2) interleaved U and V pairs. For h = 5 this gives
    // rows = 3.
    const int rows = (h + 1) / 2, cols = (w + 1) / 2;
    // Chroma starts after the full aligned luma height, not the JPEG height. For 1008×752 it
    // starts at 758016.
    const std::size_t base = b * c.cap.height;
    for (int i = 0; i < rows; ++i) {
        // When the source chroma is taller than the NV12 chroma, as with 4:2:2 or 4:4:4, only even
        // source rows are kept. For h = 5 with p.h[1] = 5, rows 0, 2 and 4 are read. For 4:2:0,
        // p.h[1] equals rows and the row index is used as is.
        const int sy = p.h[1] > rows ? std::min(2 * i, p.h[1] - 1) : i;
        for (int x = 0; x < cols; ++x) {
            const int sx = p.w[1] > cols ? std::min(2 * x, p.w[1] - 1) : x;
            put(out, len, base + i * b + 2 * x, p.data[1][sy * p.w[1] + sx]);
            put(out, len, base + i * b + 2 * x + 1, p.data[2][sy * p.w[2] + sx]);
        }
    }
}

// Runs after each QBUF and STREAMON. It acts only when a JPEG and a DMA-BUF are both queued and
// both queues stream, and only once per CAPTURE buffer.
void try_decode(Context& c) {
    if (!c.output_queued || c.capture_fd < 0 || !c.output_streaming || !c.capture_streaming) return;
    if (g_state->config.knobs.never_answers || c.decoded) return;
    auto planes = decode_planes(*c.output_queued, c.jpeg_w, c.jpeg_h, c.jpeg_subsamp);
    // The DMA-BUF is mapped shared for each decode, so the pixels reach the caller's buffer.
    void* m = ::mmap(nullptr, c.capture_length, PROT_READ | PROT_WRITE, MAP_SHARED, c.capture_fd, 0);
    if (m != MAP_FAILED) {
        if (planes) write_capture(c, *planes, static_cast<std::uint8_t*>(m), c.capture_length);
        ::munmap(m, c.capture_length);
    }
    // Both flags are set even when decoding or mapping failed. Both queues then complete, and the
    // CAPTURE bytes stay as they were.
    c.decoded = true;
    c.output_done = true;
}

// Closing the duplicate and clearing decoded returns CAPTURE to empty, so poll stops reporting
// POLLIN.
void drop_capture(Context& c) {
    if (c.capture_fd >= 0) ::close(c.capture_fd);
    c.capture_fd = -1;
    c.decoded = false;
}

void fill_format(const Context& c, v4l2_format& f) {
    auto& p = f.fmt.pix_mp;
    p = {};
    p.width = c.cap.width;
    p.height = c.cap.height;
    p.pixelformat = c.cap.pixelformat;
    p.field = V4L2_FIELD_NONE;
    p.num_planes = static_cast<std::uint8_t>(c.cap.planes);
    p.plane_fmt[0].bytesperline = c.cap.bytesperline;
    // With two planes, the capture_sizeimage knob is not used: luma is bytesperline × height and
    // chroma is half that.
    p.plane_fmt[0].sizeimage = c.cap.planes == 2 ? c.cap.bytesperline * c.cap.height : c.cap.sizeimage;
    if (c.cap.planes == 2) {
        p.plane_fmt[1].bytesperline = c.cap.bytesperline;
        p.plane_fmt[1].sizeimage = c.cap.bytesperline * c.cap.height / 2;
    }
    const bool limited = g_state->config.knobs.limited_range;
    p.colorspace = limited ? V4L2_COLORSPACE_SMPTE170M : V4L2_COLORSPACE_JPEG;
    p.ycbcr_enc = V4L2_YCBCR_ENC_601;
    p.quantization = limited ? V4L2_QUANTIZATION_LIM_RANGE : V4L2_QUANTIZATION_FULL_RANGE;
}

// Accepts the asked format only if it is the native one, or NV12 for a 4:4:4 JPEG when yuv3_only
// is off. Otherwise the current format stays: a 4:2:0 JPEG asked for GREY remains NV12.
void set_capture(Context& c, const v4l2_format& f) {
    const std::uint32_t want = f.fmt.pix_mp.pixelformat;
    const std::uint32_t native = native_format(c.jpeg_subsamp);
    std::uint32_t pf = c.cap.pixelformat;
    const bool nv12_for_444 =
        native == V4L2_PIX_FMT_YUV24 && want == V4L2_PIX_FMT_NV12 && !g_state->config.knobs.yuv3_only;
    if (want == native || nv12_for_444) pf = want;
    set_layout(c, pf, f.fmt.pix_mp.plane_fmt[0].bytesperline);
}

std::string ioctl_name(unsigned long req, void* arg) {
    auto typed = [&](const char* n, std::uint32_t type) { return std::string(n) + " " + queue_name(type); };
    switch (req) {
        case VIDIOC_QUERYCAP:
            return "QUERYCAP";
        case VIDIOC_ENUM_FMT:
            // The arg pointer is read according to the request, so the log name for every listed
            // call depends on the caller passing the matching structure.
            return "ENUM_FMT " + std::to_string(static_cast<v4l2_fmtdesc*>(arg)->index);
        case VIDIOC_G_FMT:
            return typed("G_FMT", static_cast<v4l2_format*>(arg)->type);
        case VIDIOC_S_FMT:
            return typed("S_FMT", static_cast<v4l2_format*>(arg)->type);
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            return typed("REQBUFS", r->type) + " " + std::to_string(r->count);
        }
        case VIDIOC_QUERYBUF:
            return typed("QUERYBUF", static_cast<v4l2_buffer*>(arg)->type);
        case VIDIOC_QBUF:
            return typed("QBUF", static_cast<v4l2_buffer*>(arg)->type);
        case VIDIOC_DQBUF:
            return typed("DQBUF", static_cast<v4l2_buffer*>(arg)->type);
        case VIDIOC_STREAMON:
            return typed("STREAMON", static_cast<std::uint32_t>(*static_cast<int*>(arg)));
        case VIDIOC_STREAMOFF:
            return typed("STREAMOFF", static_cast<std::uint32_t>(*static_cast<int*>(arg)));
        case VIDIOC_SUBSCRIBE_EVENT:
            return "SUBSCRIBE_EVENT";
        case VIDIOC_DQEVENT:
            return "DQEVENT";
        default:
            return "ioctl " + std::to_string(req);
    }
}

int querycap(const Context& c, v4l2_capability& cap) {
    cap = {};
    std::uint32_t caps = V4L2_CAP_STREAMING;
    switch (c.kind) {
        case V4l2NodeKind::Camera:
            caps |= V4L2_CAP_VIDEO_CAPTURE;
            break;
        case V4l2NodeKind::SinglePlanarDecoder:
            caps |= V4L2_CAP_VIDEO_M2M;
            break;
        case V4l2NodeKind::Encoder:
        case V4l2NodeKind::Decoder:
            caps |= V4L2_CAP_VIDEO_M2M_MPLANE;
            break;
    }
    // Setting V4L2_CAP_DEVICE_CAPS tells the caller to read device_caps, which holds the same
    // bits.
    cap.capabilities = caps | V4L2_CAP_DEVICE_CAPS;
    cap.device_caps = caps;
    return 0;
}

int enum_fmt(const Context& c, v4l2_fmtdesc& d) {
    const bool single = c.kind == V4l2NodeKind::SinglePlanarDecoder;
    const std::uint32_t type = single ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    // A Camera, or a buffer type that does not match the node's API, ends enumeration at once. An
    // index past the list does the same, as the V4L2 enumeration end.
    if (c.kind == V4l2NodeKind::Camera || d.type != type) return EINVAL;
    const std::vector<std::uint32_t> formats =
        c.kind == V4l2NodeKind::Encoder ? std::vector<std::uint32_t>{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV}
                                        : std::vector<std::uint32_t>{V4L2_PIX_FMT_JPEG};
    if (d.index >= formats.size()) return EINVAL;
    d.pixelformat = formats[d.index];
    return 0;
}

int qbuf(Context& c, v4l2_buffer& b) {
    // Only one-plane multi-planar buffers at index 0 are accepted, since each queue holds a single
    // buffer.
    if (b.length != 1 || !b.m.planes || b.index != 0) return EINVAL;
    if (b.type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        const std::uint32_t used = b.m.planes[0].bytesused;
        // An OUTPUT buffer cannot be queued before mmap, or twice before its dequeue, or with
        // bytesused beyond the mapped length.
        if (!c.output_map || c.output_queued || used > c.output_length) return EINVAL;
        c.output_queued.emplace(c.output_map, c.output_map + used);
        g_state->last_output = *c.output_queued;
        c.output_done = false;
        parse_output(c);
    } else {
        if (c.capture_buffers == 0 || c.capture_fd >= 0) return EINVAL;
        // The caller's DMA-BUF descriptor is duplicated with close-on-exec, so the caller may
        // close its own copy at once. The fake closes the duplicate on DQBUF, STREAMOFF, REQBUFS
        // 0, close or destruction.
        c.capture_fd = ::fcntl(b.m.planes[0].m.fd, F_DUPFD_CLOEXEC, 0);
        if (c.capture_fd < 0) return EBADF;
        c.capture_length = b.m.planes[0].length;
        c.decoded = false;
    }
    try_decode(c);
    return 0;
}

int dqbuf(Context& c, const v4l2_buffer& b) {
    if (b.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        // EAGAIN stands for the non-blocking "not ready yet" result until try_decode has run.
        if (!c.decoded) return EAGAIN;
        drop_capture(c);
        return 0;
    }
    if (!c.output_done) return EAGAIN;
    c.output_queued.reset();
    c.output_done = false;
    return 0;
}

int reqbufs(Context& c, const v4l2_requestbuffers& r) {
    if (r.type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        if (r.memory != V4L2_MEMORY_MMAP) return EINVAL;
        // A nonzero count is recorded as exactly one buffer, and r.count is not written back.
        if (r.count == 0 && c.output_map) return EBUSY;  // buffers still mapped
        if (r.count > 0 && c.output_sizeimage == 0) return EINVAL;
        c.output_buffers = r.count ? 1 : 0;
        // Releasing OUTPUT also stops its stream and discards any queued JPEG.
        if (r.count == 0) c.output_streaming = false, c.output_queued.reset();
        return 0;
    }
    if (r.memory != V4L2_MEMORY_DMABUF) return EINVAL;
    c.capture_buffers = r.count ? 1 : 0;
    if (r.count == 0) c.capture_streaming = false, drop_capture(c);
    return 0;
}

// STREAMON needs buffers requested on that queue. STREAMOFF discards that queue's buffer without
// touching the other queue, so a decode still waits for both to stream again.
int stream(Context& c, bool on, std::uint32_t type) {
    if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        if (on && c.output_buffers == 0) return EINVAL;
        c.output_streaming = on;
        if (!on) c.output_queued.reset(), c.output_done = false;
    } else {
        if (on && c.capture_buffers == 0) return EINVAL;
        c.capture_streaming = on;
        if (!on) drop_capture(c);
    }
    if (on) try_decode(c);
    return 0;
}

int node_ioctl(Context& c, unsigned long req, void* arg) {
    // QUERYCAP and ENUM_FMT answer for every kind, but the remaining requests serve only the
    // multi-planar Decoder. Camera, Encoder and SinglePlanarDecoder nodes get ENOTTY for them.
    const bool decoder = c.kind == V4l2NodeKind::Decoder;
    switch (req) {
        case VIDIOC_QUERYCAP:
            return querycap(c, *static_cast<v4l2_capability*>(arg));
        case VIDIOC_ENUM_FMT:
            return enum_fmt(c, *static_cast<v4l2_fmtdesc*>(arg));
        default:
            break;
    }
    if (!decoder) return ENOTTY;
    switch (req) {
        case VIDIOC_SUBSCRIBE_EVENT:
            // Any subscription is accepted regardless of event type. It only gates POLLPRI in
            // poll; DQEVENT works without it.
            c.subscribed = true;
            return 0;
        case VIDIOC_DQEVENT: {
            if (!c.event_pending) return ENOENT;
            auto* e = static_cast<v4l2_event*>(arg);
            *e = {};
            e->type = V4L2_EVENT_SOURCE_CHANGE;
            c.event_pending = false;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
                // The OUTPUT format is fixed once buffers exist. Releasing them with REQBUFS 0
                // allows a new sizeimage.
                if (c.output_buffers) return EBUSY;
                c.output_sizeimage = f->fmt.pix_mp.plane_fmt[0].sizeimage;
                return 0;
            }
            // EBUSY takes precedence once CAPTURE buffers exist. Otherwise EINVAL is returned
            // until a JPEG header has been parsed.
            if (c.jpeg_subsamp < 0 || c.capture_buffers) return c.capture_buffers ? EBUSY : EINVAL;
            set_capture(c, *f);
            fill_format(c, *f);
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || c.jpeg_subsamp < 0) return EINVAL;
            fill_format(c, *f);
            return 0;
        }
        case VIDIOC_REQBUFS:
            return reqbufs(c, *static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->type != V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE || !c.output_buffers || !b->m.planes)
                return EINVAL;
            const std::uint32_t given = g_state->config.knobs.output_buffer_bytes;
            // Rounds the asked sizeimage up to whole 4096-byte pages: 1000000 becomes 1003520,
            // while 2097152 stays as it is. Setting output_buffer_bytes overrides this.
            b->m.planes[0].length = given ? given : (c.output_sizeimage + 4095) / 4096 * 4096;
            b->m.planes[0].m.mem_offset = 0;
            return 0;
        }
        case VIDIOC_QBUF:
            return qbuf(c, *static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dqbuf(c, *static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
            return stream(c, true, static_cast<std::uint32_t>(*static_cast<int*>(arg)));
        case VIDIOC_STREAMOFF:
            return stream(c, false, static_cast<std::uint32_t>(*static_cast<int*>(arg)));
        default:
            return ENOTTY;
    }
}

// Callers must hold State's mutex.
void log_line(std::string s) { g_state->log.push_back(std::move(s)); }

int fake_open(const char* path, int flags) {
    std::lock_guard lock(g_state->mu);
    const fs::path p(path);
    // Only exact node names directly inside the fake directory are intercepted. other_entries and
    // any other path go to the real open.
    if (p.parent_path() == g_state->dir) {
        for (const V4l2Node& n : g_state->config.nodes) {
            if (n.name != p.filename().string()) continue;
            // An eventfd gives a real, closable descriptor number that no other open can reuse
            // while it lives. The flags argument is ignored for it.
            const int fd = ::eventfd(0, EFD_CLOEXEC);
            log_line("open " + n.name);
            Context c;
            c.name = n.name;
            c.kind = n.kind;
            g_state->open.emplace(fd, std::move(c));
            return fd;
        }
    }
    return ::open(path, flags);
}

int fake_close(int fd) {
    std::lock_guard lock(g_state->mu);
    auto it = g_state->open.find(fd);
    if (it != g_state->open.end()) {
        log_line("close " + it->second.name);
        drop_capture(it->second);
        g_state->open.erase(it);
    }
    return ::close(fd);
}

int fake_ioctl(int fd, unsigned long req, void* arg) {
    std::lock_guard lock(g_state->mu);
    auto it = g_state->open.find(fd);
    if (it == g_state->open.end()) return ::ioctl(fd, req, arg);
    std::string name = ioctl_name(req, arg);
    // The sizeimage is appended before the fault lookup, so faults and log lines for S_FMT OUTPUT
    // both carry it.
    if (req == VIDIOC_S_FMT && static_cast<v4l2_format*>(arg)->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        name += " " + std::to_string(static_cast<v4l2_format*>(arg)->fmt.pix_mp.plane_fmt[0].sizeimage);
    }
    int e = 0;
    auto fault = g_state->faults.find(name);
    // An injected fault skips node_ioctl entirely, so the context is left unchanged. An entry
    // counted down to 0 stays in the map but no longer fires.
    if (fault != g_state->faults.end() && fault->second.second > 0) {
        e = fault->second.first;
        --fault->second.second;
    } else {
        e = node_ioctl(it->second, req, arg);
    }
    log_line(e ? name + " -> " + std::string(tensor::errno_name(e)) : name);
    if (e == 0) return 0;
    errno = e;
    return -1;
}

void* fake_mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
    std::lock_guard lock(g_state->mu);
    auto it = g_state->open.find(fd);
    if (it == g_state->open.end()) return ::mmap(addr, len, prot, flags, fd, off);
    log_line("mmap");
    // addr, prot, flags and off are ignored: a private anonymous mapping of the asked length
    // stands for the OUTPUT buffer. A second mmap replaces the recorded map.
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return m;
    it->second.output_map = static_cast<std::uint8_t*>(m);
    it->second.output_length = len;
    return m;
}

int fake_munmap(void* addr, std::size_t len) {
    std::lock_guard lock(g_state->mu);
    // Clearing the recorded map re-enables REQBUFS OUTPUT 0. The unmap itself still goes to the
    // real call for every address.
    for (auto& [fd, c] : g_state->open) {
        if (c.output_map == addr) {
            log_line("munmap");
            c.output_map = nullptr;
            c.output_length = 0;
        }
    }
    return ::munmap(addr, len);
}

int fake_poll(struct pollfd* fds, nfds_t n, int timeout) {
    std::unique_lock lock(g_state->mu);
    // Only a single descriptor is simulated. Anything else is passed to the real poll.
    if (n != 1) return ::poll(fds, n, timeout);
    auto it = g_state->open.find(fds[0].fd);
    if (it == g_state->open.end()) {
        lock.unlock();
        return ::poll(fds, n, timeout);
    }
    log_line("poll");
    const Context& c = it->second;
    short ready = 0;
    // The answer is computed immediately, whatever the timeout. With never_answers, poll therefore
    // returns 0 at once instead of waiting.
    if (c.event_pending && c.subscribed) ready |= POLLPRI;
    if (c.decoded) ready |= POLLIN;
    fds[0].revents = static_cast<short>(ready & fds[0].events);
    return fds[0].revents ? 1 : 0;
}

}  // namespace

FakeV4l2::FakeV4l2(FakeV4l2Config config) {
    // State is global because the codec's ops table holds plain function pointers with no context
    // argument.
    if (g_state) throw std::logic_error("one FakeV4l2 at a time");
    g_state = new State;
    g_state->config = std::move(config);
    char templ[] = "/tmp/velmora-fake-v4l2-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp");
    g_state->dir = templ;
    // Each node and extra entry is a one-byte file, so the codec's directory listing finds them.
    // Only node names are intercepted by fake_open.
    for (const V4l2Node& n : g_state->config.nodes) std::ofstream(g_state->dir / n.name).put('\0');
    for (const std::string& n : g_state->config.other_entries) std::ofstream(g_state->dir / n).put('\0');
    g_state->ops = V4l2Ops{nullptr, fake_open, fake_close, fake_ioctl, fake_mmap, fake_munmap, fake_poll};
    // The ops table keeps a raw pointer to the directory name. A static string keeps it valid
    // beyond State, and it is overwritten by each new fake.
    static std::string dir_text;
    dir_text = g_state->dir.string();
    g_state->ops.device_dir = dir_text.c_str();
    codec::v4l2::set_v4l2_ops_for_testing(&g_state->ops);
}

FakeV4l2::~FakeV4l2() {
    // The ops table is restored before State is freed, so that later codec calls go to the real
    // system calls and no longer reach State.
    codec::v4l2::set_v4l2_ops_for_testing(nullptr);
    for (auto& [fd, c] : g_state->open) drop_capture(c);
    std::error_code ec;
    // Removal errors are ignored through the error code, so the destructor never throws.
    fs::remove_all(g_state->dir, ec);
    delete g_state;
    g_state = nullptr;
}

std::string FakeV4l2::dir() const { return g_state->dir.string(); }
std::string FakeV4l2::path(const std::string& name) const { return (g_state->dir / name).string(); }
// Returned without taking the lock, so changes made while the codec runs on another thread are not
// synchronised.
V4l2Knobs& FakeV4l2::knobs() { return g_state->config.knobs; }

void FakeV4l2::fail(const std::string& call, int error, int times) {
    std::lock_guard lock(g_state->mu);
    // Replaces any count still pending for the same call name.
    g_state->faults[call] = {error, times};
}

std::vector<std::string> FakeV4l2::log() const {
    std::lock_guard lock(g_state->mu);
    return g_state->log;
}

void FakeV4l2::clear_log() {
    std::lock_guard lock(g_state->mu);
    g_state->log.clear();
}

std::vector<std::uint8_t> FakeV4l2::last_output() const {
    std::lock_guard lock(g_state->mu);
    return g_state->last_output;
}

}  // namespace velmora::fakes
