/*
 * Finds a V4L2 memory-to-memory JPEG decoder. find_v4l2_jpeg_device gets candidates from
 * list_candidates: either the single path in VELMORA_CODEC_V4L2_DEVICE, or the videoN nodes of the
 * ops' device directory sorted by N. It opens each node and asks qualify whether it is a streaming
 * M2M node offering JPEG or MJPEG input. The first accepted node is returned with its descriptor
 * still open; rejected descriptors are closed. All opens, closes and ioctls go through v4l2_ops().
 */
#include "jpeg/v4l2/device.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "jpeg/v4l2/ops.hpp"
#include "velmora/codec/codec.hpp"
#include "velmora/common/log.hpp"

namespace velmora::codec::v4l2 {
namespace {

constexpr const char* kTarget = "velmora_codec::jpeg::v4l2::device";
// Equal to V4L2_PIX_FMT_JPEG and V4L2_PIX_FMT_MJPEG, as the static_assert below checks.
constexpr std::uint32_t kFourccJpeg = 0x4745504Au;
constexpr std::uint32_t kFourccMjpg = 0x47504A4Du;
constexpr std::uint32_t kMaxFormatIndex = 64;

// Pins the ioctl request codes and struct sizes that these calls rely on.
static_assert(VIDIOC_QUERYCAP == 0x80685600ul && sizeof(v4l2_capability) == 104);
static_assert(VIDIOC_ENUM_FMT == 0xC0405602ul && sizeof(v4l2_fmtdesc) == 64);
static_assert(V4L2_PIX_FMT_JPEG == kFourccJpeg && V4L2_PIX_FMT_MJPEG == kFourccMjpg);

struct Candidate {
    std::string path;
    std::uint32_t number = 0;
};

std::vector<Candidate> list_candidates() {
    std::vector<Candidate> out;
    if (const char* given = std::getenv("VELMORA_CODEC_V4L2_DEVICE")) {
        // A given path is used alone, with number 0, and no directory is scanned.
        out.push_back({given, 0});
        return out;
    }
    const std::string dir = v4l2_ops().device_dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        // Only names accepted by video_node_number are listed, so other entries such as "." or
        // non-video nodes are skipped.
        if (auto n = video_node_number(e->d_name)) out.push_back({dir + "/" + e->d_name, *n});
    }
    ::closedir(d);
    // Sorting by number puts video2 before video10. The stable sort keeps readdir order for equal
    // numbers, such as "video1" and "video+1".
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.number < b.number; });
    return out;
}

std::uint32_t effective_caps(const v4l2_capability& cap) {
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node rather than the whole
    // device.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool offers_jpeg(int fd, std::uint32_t output_type) {
    // Enumerates the output-queue (compressed input) formats up to index 64. A failing ioctl, as
    // happens past the last format, ends the search with false.
    for (std::uint32_t i = 0; i < kMaxFormatIndex; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = output_type;
        if (v4l2_ops().ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) return false;
        if (desc.pixelformat == kFourccJpeg || desc.pixelformat == kFourccMjpg) return true;
    }
    return false;
}

// The plane mode when the open node is a streaming M2M JPEG decoder.
std::optional<V4l2PlaneMode> qualify(int fd) {
    v4l2_capability cap{};
    if (v4l2_ops().ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return std::nullopt;
    const std::uint32_t caps = effective_caps(cap);
    if (!(caps & V4L2_CAP_STREAMING)) return std::nullopt;
    V4l2PlaneMode mode;
    std::uint32_t output_type;
    // Multi-planar is chosen when a node reports both M2M flags.
    if (caps & V4L2_CAP_VIDEO_M2M_MPLANE) {
        mode = V4l2PlaneMode::MultiPlanar;
        output_type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    } else if (caps & V4L2_CAP_VIDEO_M2M) {
        mode = V4l2PlaneMode::SinglePlanar;
        output_type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    } else {
        return std::nullopt;
    }
    if (!offers_jpeg(fd, output_type)) return std::nullopt;
    return mode;
}

}  // namespace

std::string_view plane_mode_name(V4l2PlaneMode mode) noexcept {
    return mode == V4l2PlaneMode::MultiPlanar ? "MultiPlanar" : "SinglePlanar";
}

std::optional<std::uint32_t> video_node_number(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "video";
    // Accepts "video", an optional '+', then digits only: "video12" gives 12, while "video",
    // "video1a" and "video-1" give nothing. from_chars rejects values too large for 32 bits.
    if (!name.starts_with(kPrefix)) return std::nullopt;
    std::string_view digits = name.substr(kPrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::optional<V4l2JpegDevice> find_v4l2_jpeg_device() {
    if (env_flag("VELMORA_DISABLE_V4L2")) {
        VELMORA_DEBUG(kTarget, "v4l2 jpeg decode disabled via {}", "VELMORA_DISABLE_V4L2");
        return std::nullopt;
    }
    for (const Candidate& c : list_candidates()) {
        // O_CLOEXEC keeps the descriptor from being inherited across exec.
        const int fd = v4l2_ops().open(c.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        if (auto mode = qualify(fd)) {
            VELMORA_INFO(kTarget, "v4l2 jpeg decoder discovered at {} ({})", c.path, plane_mode_name(*mode));
            return V4l2JpegDevice{c.path, fd, *mode};
        }
        v4l2_ops().close(fd);
    }
    VELMORA_DEBUG(kTarget, "no v4l2 jpeg decoder found; using cpu decoder");
    return std::nullopt;
}

}  // namespace velmora::codec::v4l2
