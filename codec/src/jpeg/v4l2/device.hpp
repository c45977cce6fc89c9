#pragma once

// Discovery of a V4L2 memory-to-memory JPEG decoder among the video device nodes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::codec::v4l2 {

enum class V4l2PlaneMode : std::uint8_t { MultiPlanar = 0, SinglePlanar = 1 };

std::string_view plane_mode_name(V4l2PlaneMode mode) noexcept;

/// A discovered decoder. The descriptor belongs to whoever holds the device (closed through the
/// operation table when the decoder releases it).
struct V4l2JpegDevice {
    std::string path;
    int fd = -1;
    V4l2PlaneMode plane_mode = V4l2PlaneMode::MultiPlanar;
};

/// The number of a "video<N>" node name (an optional '+', decimal digits fitting 32 bits), or none.
std::optional<std::uint32_t> video_node_number(std::string_view name) noexcept;

/// Looks for the decoder: VELMORA_CODEC_V4L2_DEVICE as the only candidate when set, else every
/// "video<N>" node of the device directory by ascending N. Never fails; none when nothing qualifies
/// or VELMORA_DISABLE_V4L2 is set.
std::optional<V4l2JpegDevice> find_v4l2_jpeg_device();

}  // namespace velmora::codec::v4l2
