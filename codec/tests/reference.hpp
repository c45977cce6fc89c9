#pragma once

// libjpeg-turbo as the reference decoder: raw Y, Cb and Cr planes with the accurate integer
// DCT, no upsampling (tjDecompressToYUVPlanes, or jpeg_read_raw_data for sampling layouts the
// TurboJPEG API has no name for).

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::codec::testing {

struct RawPlanes {
    int width = 0;
    int height = 0;
    struct Plane {
        int width = 0;
        int height = 0;
        int h = 1;
        int v = 1;
        std::vector<std::uint8_t> samples;  // width * height, tightly packed
    };
    std::vector<Plane> planes;  // 1 or 3
};

/// The TurboJPEG planes (tjDecompressToYUVPlanes, TJFLAG_ACCURATEDCT); none when it refuses.
std::optional<RawPlanes> turbo_planes(const std::vector<std::uint8_t>& jpeg);
/// libjpeg's raw-data decode (islow DCT), planes cut to each component's real size.
std::optional<RawPlanes> libjpeg_raw_planes(const std::vector<std::uint8_t>& jpeg);

}  // namespace velmora::codec::testing
