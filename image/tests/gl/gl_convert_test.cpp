// Conversions on the GPU (Mesa llvmpipe) against OpenCV and the CPU back-end.

#include <iostream>
#include <opencv2/imgproc.hpp>

#include "gl_test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/image/cpu_converter.hpp"

namespace velmora::image::testing {
namespace {

// Wraps the vector's bytes as an h-by-w image of c 8-bit channels without copying, then clones it,
// so the returned matrix owns its data and the const_cast never leads to a write into the vector.
cv::Mat as_mat(const std::vector<std::uint8_t>& bytes, int w, int h, int c) {
    return cv::Mat(h, w, CV_8UC(c), const_cast<std::uint8_t*>(bytes.data())).clone();
}

// Builds the reference letterbox with OpenCV: a bilinear resize of the whole source into the
// picture rectangle r, then constant borders out to dw by dh. The bottom and right borders take
// whatever is left, e.g. 640 - (140 + 360) = 140 rows below a 360-row picture that starts at row
// 140.
std::vector<std::uint8_t> opencv_letterbox(const std::vector<std::uint8_t>& src, int sw, int sh, int c,
                                           int dw, int dh, const Rect& r, std::uint8_t fill) {
    cv::Mat resized;
    cv::resize(as_mat(src, sw, sh, c), resized, cv::Size(int(r.width), int(r.height)), 0, 0,
               cv::INTER_LINEAR);
    cv::Mat out;
    // Four-channel pads get alpha 255, matching the Rgba8 fill that the converters are given.
    cv::Scalar colour = c == 4 ? cv::Scalar(fill, fill, fill, 255) : cv::Scalar(fill, fill, fill);
    cv::copyMakeBorder(resized, out, int(r.top), dh - int(r.top + r.height), int(r.left),
                       dw - int(r.left + r.width), cv::BORDER_CONSTANT, colour);
    // copyMakeBorder yields a continuous matrix, so total() * elemSize() bytes are exactly the
    // tightly packed rows.
    return std::vector<std::uint8_t>(out.data, out.data + out.total() * out.elemSize());
}

// Reference output from the CPU back-end into a memory tensor of element type t. A failure is an
// EXPECT, not an ASSERT, so the unconverted destination bytes are still returned and the caller's
// diff then fails too.
std::vector<std::uint8_t> cpu_convert(const TensorDyn& src, std::uint64_t w, std::uint64_t h, PixelFormat f,
                                      ElementType t, Rotation rot, Flip flip, const Crop& crop) {
    CPUConverter cpu;
    TensorDyn dst = image(w, h, f, TensorMemory::Mem, t);
    auto r = cpu.convert(src, dst, rot, flip, crop);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return read_bytes(dst);
}

class GlLetterbox : public ::testing::TestWithParam<PixelFormat> {};

TEST_P(GlLetterbox, MatchesOpenCvAndTheCpuBackEnd) {
    PixelFormat f = GetParam();
    int c = static_cast<int>(channels(f));
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = image(1920, 1080, f);
    auto pattern = smooth_pattern(1920, 1080, c);
    write_bytes(src, pattern);
    // No crop rectangle but a fill colour: the whole source is letterboxed into the destination
    // with grey 114 bars.
    Crop crop{std::nullopt, Rgba8{114, 114, 114, 255}};

    TensorDyn dst = image(640, 640, f);
    auto r = gl->convert(src, dst, Rotation::None, Flip::None, crop);
    ASSERT_TRUE(r) << r.error().debug();
    auto out = read_bytes(dst);
    // 1920x1080 scaled by 640/1920 fits as 640x360; centred vertically it starts at row (640 -
    // 360) / 2 = 140.
    const Rect picture{0, 140, 640, 360};
    Diff vs_cv = diff(out, opencv_letterbox(pattern, 1920, 1080, c, 640, 640, picture, 114));
    EXPECT_LE(vs_cv.max, 1);
    Diff vs_cpu = diff(out, cpu_convert(src, 640, 640, f, ElementType::U8, Rotation::None, Flip::None, crop));
    EXPECT_LE(vs_cpu.max, 1) << "mean " << vs_cpu.mean;
    std::cout << "letterbox vs OpenCV max " << vs_cv.max << " mean " << vs_cv.mean << "; vs CPU max "
              << vs_cpu.max << " mean " << vs_cpu.mean << "\n";
    // The first 140 rows are pure pad: 114 in every colour byte and 255 in each alpha byte of
    // RGBA.
    for (std::size_t i = 0; i < 140u * 640u * c; ++i) {
        std::uint8_t want = (c == 4 && i % 4 == 3) ? 255 : 114;
        ASSERT_EQ(out[i], want) << i;
    }

    // i8: the colour bytes are the u8 bytes with the top bit flipped, alpha kept; the pad is 242.
    TensorDyn dst8 = image(640, 640, f, TensorMemory::Mem, ElementType::I8);
    r = gl->convert(src, dst8, Rotation::None, Flip::None, crop);
    ASSERT_TRUE(r) << r.error().debug();
    auto out8 = read_bytes(dst8);
    // Checked against the u8 result rather than a fresh reference, so any difference lies in the
    // i8 encoding alone.
    for (std::size_t i = 0; i < out.size(); ++i) {
        bool alpha = c == 4 && i % 4 == 3;
        ASSERT_EQ(out8[i], alpha ? out[i] : (out[i] ^ 0x80)) << i;
    }
    // Byte 0 lies in the top pad, and 114 ^ 0x80 = 242.
    EXPECT_EQ(out8[0], 242);
}

INSTANTIATE_TEST_SUITE_P(Formats, GlLetterbox, ::testing::Values(PixelFormat::Rgb, PixelFormat::Rgba),
                         [](const auto& info) { return std::string(tensor::pixel_format_name(info.param)); });

TEST(GlConvert, CropStaysCloseToTheCpuBackEnd) {
    auto gl = make_converter();
    ASSERT_TRUE(gl);
    TensorDyn src = image(1920, 1080, PixelFormat::Rgba);
    write_bytes(src, smooth_pattern(1920, 1080, 4));
    // A 1280x720 window at 200,100 with no fill colour, drawn into a square destination; the
    // tolerances below are looser than the letterbox ones.
    Crop crop{Rect{200, 100, 1280, 720}, std::nullopt};
    TensorDyn dst = image(640, 640, PixelFormat::Rgba);
    // Captures log spans around the conversion so its source feed and the engine's lowering can be
    // checked.
    log::ScopedCapture capture;
    auto r = gl->convert(src, dst, Rotation::None, Flip::None, crop);
    ASSERT_TRUE(r) << r.error().debug();
    // Exactly one conversion span is expected, and a memory source must be reported as fed by
    // upload.
    auto spans = capture->closed_spans("image.convert.gl");
    ASSERT_EQ(spans.size(), 1u);
    ASSERT_NE(spans[0].field("src_feed"), nullptr);
    EXPECT_EQ(spans[0].field("src_feed")->to_string(), "upload");
    auto engine = capture->closed_spans("image.convert.gl.engine");
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0].field("lowering")->to_string(), "TextureMem");
    Diff d = diff(read_bytes(dst), cpu_convert(src, 640, 640, PixelFormat::Rgba, ElementType::U8,
                                               Rotation::None, Flip::None, crop));
    std::cout << "crop vs CPU max " << d.max << " mean " << d.mean << "\n";
    EXPECT_LE(d.max, 4);
    EXPECT_LE(d.mean, 0.5);
}

}  // namespace
}  // namespace velmora::image::testing
