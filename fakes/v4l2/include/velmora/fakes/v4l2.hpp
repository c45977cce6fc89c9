#pragma once

// A stand-in for V4L2 video device nodes, for tests. While a `FakeV4l2` lives, the codec's V4L2
// operation table points at it: its nodes sit in a temporary device directory, and a node opened
// from there answers the ioctls of a stateful memory-to-memory JPEG decoder (or of a camera or an
// encoder), mmap of its OUTPUT buffer and poll. With a buffer on both queues it decodes the OUTPUT
// bytes with libturbojpeg (accurate DCT) into the CAPTURE DMA-BUF as NV12 (4:2:2 chroma rows dropped),
// GREY or YUV3, at 16-aligned CAPTURE geometry. Other paths and descriptors reach the real calls.
// Only one FakeV4l2 may be alive at a time.

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::fakes {

enum class V4l2NodeKind : std::uint8_t {
    Camera,               // capture only, no M2M
    Encoder,              // M2M, OUTPUT formats without JPEG
    SinglePlanarDecoder,  // M2M JPEG decoder, single-planar API
    Decoder,              // M2M JPEG decoder, multi-planar API
};

struct V4l2Node {
    std::string name;  // entry of the device directory, "video10"
    V4l2NodeKind kind = V4l2NodeKind::Decoder;
};

/// Behaviours of the decoder nodes; may be changed while the fake lives.
struct V4l2Knobs {
    bool never_answers = false;             // nothing is decoded; poll reports nothing at once
    bool stale_geometry = false;            // CAPTURE keeps the previous image's geometry
    bool limited_range = false;             // CAPTURE colorimetry: SMPTE 170M, limited range
    bool yuv3_only = false;                 // a 4:4:4 JPEG stays YUV3 when NV12 is asked for
    bool two_planes = false;                // CAPTURE is NM12 with two planes whatever is asked
    bool refuse_stride = false;             // CAPTURE bytesperline stays the driver's own
    std::uint32_t output_buffer_bytes = 0;  // OUTPUT buffer length (0: the sizeimage asked, page-rounded)
    std::uint32_t capture_sizeimage = 0;    // reported CAPTURE sizeimage (0: the true one)
};

struct FakeV4l2Config {
    std::vector<V4l2Node> nodes;
    /// Further directory entries that are no device (names such as "video-1" or "video").
    std::vector<std::string> other_entries;
    V4l2Knobs knobs;
};

class FakeV4l2 {
  public:
    explicit FakeV4l2(FakeV4l2Config config);
    ~FakeV4l2();
    FakeV4l2(const FakeV4l2&) = delete;
    FakeV4l2& operator=(const FakeV4l2&) = delete;

    /// The device directory the codec lists.
    std::string dir() const;
    /// The full path of a node.
    std::string path(const std::string& name) const;
    V4l2Knobs& knobs();
    /// Makes the next `times` ioctls logged as `call` (for example "STREAMON OUTPUT") fail with `error`.
    void fail(const std::string& call, int error, int times = 1);

    /// Every call so far: "open video10", "close video10", "QUERYCAP", "ENUM_FMT 0", "S_FMT OUTPUT",
    /// "G_FMT CAPTURE", "REQBUFS OUTPUT 1", "QUERYBUF OUTPUT", "mmap", "munmap", "STREAMON OUTPUT",
    /// "QBUF OUTPUT", "QBUF CAPTURE", "DQBUF CAPTURE", "SUBSCRIBE_EVENT", "DQEVENT", "poll"; a failed
    /// ioctl gets " -> ERRNO" appended. The sizeimage asked by S_FMT OUTPUT follows it (" 2097152").
    std::vector<std::string> log() const;
    void clear_log();
    /// The bytes of the last OUTPUT buffer queued.
    std::vector<std::uint8_t> last_output() const;
};

}  // namespace velmora::fakes
