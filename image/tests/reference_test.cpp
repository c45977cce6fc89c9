// Kernel results against outside references: Pillow's bilinear resampling, a numpy model of the
// YCbCr relations and OpenCV's YUV conversions. Fixtures are written by tests/scripts/reference.py.

#include <gtest/gtest.h>

#include <map>

#include "test_util.hpp"
#include "velmora/image/crop.hpp"

namespace velmora::image::test {
namespace {

// Runs the fixture script once for the whole suite and keeps its folder and parsed manifest in
// static members. Each test then scans the shared manifest for its own record kind.
class Reference : public ::testing::Test {
protected:
    // The ASSERT macros return from this void function, so a failed script skips reading the
    // manifest.
    static void SetUpTestSuite() {
        dir_ = run_fixture_script("tests/scripts/reference.py");
        ASSERT_FALSE(dir_.empty()) << "fixture script failed";
        manifest_ = read_manifest(dir_);
        ASSERT_FALSE(manifest_.empty());
    }
    static std::string dir_;
    // One entry per non-blank manifest line, split on whitespace. Field 0 is the record kind and
    // field 1 the base name of the case's .in and .out files in dir_.
    static std::vector<std::vector<std::string>> manifest_;
};
std::string Reference::dir_;
std::vector<std::vector<std::string>> Reference::manifest_;

TEST_F(Reference, BilinearResizeWithinOneOfPillowAndStrideIndependent) {
    int cases = 0;
    for (const auto& m : manifest_) {
        if (m[0] != "resize") continue;
        ++cases;
        SCOPED_TRACE(m[1]);
        // Resize record layout: m[2] is the channel count, m[3..4] the source size, m[5..8] the
        // four box values and m[9..10] the destination size.
        std::size_t ch = std::stoul(m[2]);
        std::uint32_t sw = std::stoul(m[3]), sh = std::stoul(m[4]);
        detail::Resampler::Box box{std::stod(m[5]), std::stod(m[6]), std::stod(m[7]), std::stod(m[8])};
        std::uint32_t dw = std::stoul(m[9]), dh = std::stoul(m[10]);
        auto in = read_file(dir_ + "/" + m[1] + ".in");
        auto expect = read_file(dir_ + "/" + m[1] + ".out");
        // Fixtures are tightly packed, so a 3-channel 1920x1080 input must be 1920*1080*3 =
        // 6220800 bytes. Widening to size_t before multiplying keeps the product out of 32-bit
        // arithmetic.
        ASSERT_EQ(in.size(), std::size_t{sw} * sh * ch);
        ASSERT_EQ(expect.size(), std::size_t{dw} * dh * ch);

        detail::Resampler rs;
        std::vector<std::uint8_t> tight(expect.size(), 0);
        // This tight-stride result is within 1 per byte of Pillow, and it is the baseline for the
        // kernel-path and padding checks below.
        ASSERT_TRUE(rs.resize(in.data(), sw * ch, sw, sh, ch, box, tight.data(), dw * ch, Rect{0, 0, dw, dh}));
        EXPECT_LE(max_abs_diff(tight, expect), 1);

        // The scalar reference and the 256-bit kernels give the same bytes as the widest ones.
        for (bool scalar_only : {false, true}) {
            std::vector<std::uint8_t> other(expect.size(), 0);
            // Wide paths stay off in both passes, so the vector flag alone picks the 256-bit
            // kernels (on) or the scalar reference (off).
            detail::set_wide_vector_paths_for_tests(false);
            detail::set_vector_paths_for_tests(!scalar_only);
            auto ok = rs.resize(in.data(), sw * ch, sw, sh, ch, box, other.data(), dw * ch, Rect{0, 0, dw, dh});
            // The flags are restored before ASSERT_TRUE, because a failing assertion returns at
            // once and would leave later cases on the narrow paths.
            detail::set_vector_paths_for_tests(true);
            detail::set_wide_vector_paths_for_tests(true);
            ASSERT_TRUE(ok);
            EXPECT_EQ(other, tight) << (scalar_only ? "scalar" : "256-bit");
        }

        // Padded source and destination rows: the same pixels, and the padding is left alone.
        std::size_t spad = sw * ch + 13, dpad = dw * ch + 29;
        // Source padding is filled with 0xEE, so any read of it would show up as a mismatch
        // against tight. For example, ch=3 and sw=100 give spad=313.
        std::vector<std::uint8_t> src_padded(spad * sh, 0xEE);
        for (std::size_t r = 0; r < sh; ++r) std::copy_n(&in[r * sw * ch], sw * ch, &src_padded[r * spad]);
        std::vector<std::uint8_t> padded(dpad * dh, 0xAB);
        ASSERT_TRUE(rs.resize(src_padded.data(), spad, sw, sh, ch, box, padded.data(), dpad, Rect{0, 0, dw, dh}));
        // Each destination row is checked in two parts: the first dw*ch bytes against the tight
        // row, and the rest against the 0xAB fill.
        for (std::size_t r = 0; r < dh; ++r) {
            ASSERT_TRUE(std::equal(&padded[r * dpad], &padded[r * dpad] + dw * ch, &tight[r * dw * ch]));
            for (std::size_t b = dw * ch; b < dpad; ++b) ASSERT_EQ(padded[r * dpad + b], 0xAB);
        }
    }
    // Fails if the manifest yields fewer than 8 resize records.
    EXPECT_GE(cases, 8);
}

TEST_F(Reference, YuvToRgbMatchesFormulaAndOpenCv) {
    int cases = 0;
    for (const auto& m : manifest_) {
        if (m[0] != "yuv") continue;
        ++cases;
        SCOPED_TRACE(m[1]);
        // Maps manifest format names to kernel formats. at() throws on an unknown name, which
        // fails the test.
        static const std::map<std::string, Fmt> kFmts = {
            {"nv12", Fmt::Nv12}, {"nv16", Fmt::Nv16}, {"nv24", Fmt::Nv24}, {"yuyv", Fmt::Yuyv}, {"vyuy", Fmt::Vyuy}};
        Fmt fmt = kFmts.at(m[2]);
        // YUV record layout: m[2] is the format, m[3..4] the size, m[5] is "1" for full range,
        // m[6] is the matrix code and m[7] is this case's tolerance.
        std::uint64_t w = std::stoul(m[3]), h = std::stoul(m[4]);
        bool full = m[5] == "1";
        std::uint8_t matrix = static_cast<std::uint8_t>(std::stoul(m[6]));
        int tol = std::stoi(m[7]);
        Img src = make_img(fmt, w, h);
        src.bytes = read_file(dir_ + "/" + m[1] + ".in");
        // The input must fill exactly buffer_rows(fmt, h) rows at the natural stride chosen by
        // make_img.
        ASSERT_EQ(src.bytes.size(), buffer_rows(fmt, h) * src.stride);
        auto expect = read_file(dir_ + "/" + m[1] + ".out");

        detail::ColourInfo ci{full, matrix};
        auto settings = detail::make_settings(ci, ci, detail::ColourInfo{true, 0});
        Img rgb = make_img(Fmt::Rgb, w, h);
        ASSERT_TRUE(detail::convert_format(src.view(), rgb.view(), fmt, Fmt::Rgb, settings));
        EXPECT_LE(max_abs_diff(rgb.bytes, expect), tol);
        Img scalar = make_img(Fmt::Rgb, w, h);
        // Turning the vector paths off forces the scalar reference. They are restored before the
        // assertion for the same reason as in the resize test.
        detail::set_vector_paths_for_tests(false);
        auto ok = detail::convert_format(src.view(), scalar.view(), fmt, Fmt::Rgb, settings);
        detail::set_vector_paths_for_tests(true);
        ASSERT_TRUE(ok);
        EXPECT_EQ(scalar.bytes, rgb.bytes);  // the scalar reference and the vector kernels agree

        // A padded RGBA destination holds the same colours, alpha 255, padding untouched.
        Img rgba = make_img(Fmt::Rgba, w, h, w * 4 + 20, 0x5A);
        // The RGBA stride is w*4+20. For w=64 that is 276, so bytes 256..275 of each row must keep
        // the 0x5A fill.
        ASSERT_TRUE(detail::convert_format(src.view(), rgba.view(), fmt, Fmt::Rgba, settings));
        for (std::size_t r = 0; r < h; ++r) {
            for (std::size_t x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    // The RGB source is tightly packed, so pixel (r, x) starts at byte (r*w+x)*3.
                    ASSERT_EQ(rgba.bytes[r * rgba.stride + 4 * x + c], rgb.bytes[(r * w + x) * 3 + c]);
                }
                ASSERT_EQ(rgba.bytes[r * rgba.stride + 4 * x + 3], 255);
            }
            for (std::size_t b = w * 4; b < rgba.stride; ++b) ASSERT_EQ(rgba.bytes[r * rgba.stride + b], 0x5A);
        }
    }
    EXPECT_GE(cases, 30);
}


TEST_F(Reference, QuarterTurnsAndFlipsEqualNumpy) {
    // Keys are the names found in manifest fields m[2] (rotation) and m[3] (flip).
    static const std::map<std::string, Rotation> kRot = {{"none", Rotation::None},
                                                         {"cw90", Rotation::Clockwise90},
                                                         {"r180", Rotation::Rotate180},
                                                         {"ccw90", Rotation::CounterClockwise90}};
    static const std::map<std::string, Flip> kFlip = {
        {"none", Flip::None}, {"vertical", Flip::Vertical}, {"horizontal", Flip::Horizontal}};
    // Every rotate record reuses this one 64x48 RGB source. Only the destination size in m[4..5]
    // and the expected output vary.
    Img src = make_img(Fmt::Rgb, 64, 48);
    src.bytes = read_file(dir_ + "/rot.in");
    int cases = 0;
    for (const auto& m : manifest_) {
        if (m[0] != "rotate") continue;
        ++cases;
        SCOPED_TRACE(m[1]);
        std::uint64_t dw = std::stoul(m[4]), dh = std::stoul(m[5]);
        auto expect = read_file(dir_ + "/" + m[1] + ".out");
        // Checks a tight stride and 7 padding bytes. tight_rows strips the padding, so both must
        // equal the same expectation.
        for (std::size_t pad : {std::size_t{0}, std::size_t{7}}) {
            Img dst = make_img(Fmt::Rgb, dw, dh, dw * 3 + pad, 0xCD);
            detail::ResizeState state;
            ASSERT_TRUE(detail::resize_flip_rotate(state, src.view(), dst.view(), Fmt::Rgb, kRot.at(m[2]),
                                                   kFlip.at(m[3]), ResolvedCrop{}));
            EXPECT_EQ(tight_rows(dst, dw * 3, dh), expect);
        }
    }
    // Exactly 12 cases, as many as the 4 × 3 pairs of names in kRot and kFlip.
    EXPECT_EQ(cases, 12);
}

TEST_F(Reference, LetterboxBordersAndPictureMatchPillow) {
    // resize0 is Pillow's 1920x1080 -> 640x360: the picture area of a 640x640 letterbox.
    auto in = read_file(dir_ + "/resize0.in");
    auto expect = read_file(dir_ + "/resize0.out");
    Img src = make_img(Fmt::Rgb, 1920, 1080);
    src.bytes = in;
    // Fitting 1920x1080 into 640x640 scales by 1/3 to 640x360. Centring it leaves (640-360)/2 =
    // 140 border rows above and below, which the next assertion checks.
    auto crop = resolve_crop(Crop{{}, Rgba8{114, 114, 114, 255}}, 1920, 1080, 640, 640);
    ASSERT_TRUE(crop);
    ASSERT_EQ(crop->dst_rect, (Rect{0, 140, 640, 360}));
    std::vector<std::uint8_t> first;
    for (std::size_t pad : {std::size_t{0}, std::size_t{64}}) {
        // An RGB row of 640 pixels is 1920 bytes, so pad 64 gives a 1984-byte stride.
        Img dst = make_img(Fmt::Rgb, 640, 640, 1920 + pad, 0x33);
        detail::ResizeState state;
        ASSERT_TRUE(detail::resize_flip_rotate(state, src.view(), dst.view(), Fmt::Rgb, Rotation::None, Flip::None, *crop));
        // 0x72 is 114, the border grey checked below.
        ASSERT_TRUE(detail::fill_outside_rect(dst.view(), 0xff727272u, *crop->dst_rect));
        auto rows = tight_rows(dst, 1920, 640);
        for (std::size_t r = 0; r < 640; ++r) {
            // Rows 0..139 and 500..639 are border; rows 140..499 hold the picture.
            bool border = r < 140 || r >= 500;
            for (std::size_t b = 0; b < 1920 && border; ++b) ASSERT_EQ(rows[r * 1920 + b], 114) << r;
        }
        // The 360 picture rows are compared with Pillow's 640x360 output to within 1.
        std::vector<std::uint8_t> picture(rows.begin() + 140 * 1920, rows.begin() + 500 * 1920);
        EXPECT_LE(max_abs_diff(picture, expect), 1);
        if (pad == 0) {
            first = rows;
        } else {
            EXPECT_EQ(rows, first);  // padded rows give the same pixels as tight rows
            // Byte 1920 is the first padding byte of each row, and it must keep its 0x33 fill.
            for (std::size_t r = 0; r < 640; ++r) ASSERT_EQ(dst.bytes[r * dst.stride + 1920], 0x33);
        }
    }
}

}  // namespace
}  // namespace velmora::image::test
