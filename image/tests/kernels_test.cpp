// Kernel behaviours with exact expected bytes: the conversion table, encoders, layout kernels,
// geometry placement and the border fill.

#include <gtest/gtest.h>

#include <numeric>

#include "test_util.hpp"

namespace velmora::image::test {
namespace {

using detail::ConversionSettings;

ConversionSettings settings(bool full = false, std::uint8_t matrix = 0) {
    detail::ColourInfo ci{full, matrix};
    return detail::make_settings(ci, ci, ci);
}

TEST(ConvertFormat, RefusedPairsNameBothFormats) {
    struct Case {
        Fmt s, d;
        const char* text;
    };
    const Case cases[] = {
        {Fmt::Bgra, Fmt::Rgba, "Conversion from BGRA to RGBA"},
        {Fmt::Vyuy, Fmt::Yuyv, "Conversion from VYUY to YUYV"},
        {Fmt::Nv16, Fmt::Grey, "Conversion from NV16 to Y800"},
        {Fmt::Rgb, Fmt::Nv12, "Conversion from RGB to NV12"},
        {Fmt::Nv12, Fmt::Nv12, "Conversion from NV12 to NV12"},
        {Fmt::PlanarRgb, Fmt::PlanarRgb, "Conversion from PlanarRgb to PlanarRgb"},
        {Fmt::Rgba, Fmt::Vyuy, "Conversion from RGBA to VYUY"},
    };
    for (const auto& c : cases) {
        Img s = make_img(c.s, 4, 2), d = make_img(c.d, 4, 2);
        auto r = detail::convert_format(s.view(), d.view(), c.s, c.d, settings());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ImageError::Kind::NotSupported);
        EXPECT_EQ(r.error().payload(), c.text);
    }
}

TEST(ConvertFormat, CopySwapAndGreyPaths) {
    // Same-format copy of buffers of different sizes at the same stride is refused.
    Img a = make_img(Fmt::Rgb, 10, 10), b = make_img(Fmt::Rgb, 10, 10);
    b.bytes.resize(320);
    auto r = detail::convert_format(a.view(), b.view(), Fmt::Rgb, Fmt::Rgb, settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), "copy_image source/destination size mismatch: 300 vs 320 bytes");

    // Different strides copy row by row.
    Img s = make_img(Fmt::Rgb, 3, 2);
    std::iota(s.bytes.begin(), s.bytes.end(), 1);
    Img d = make_img(Fmt::Rgb, 3, 2, 16, 0xEE);
    ASSERT_TRUE(detail::convert_format(s.view(), d.view(), Fmt::Rgb, Fmt::Rgb, settings()));
    EXPECT_EQ(tight_rows(d, 9, 2), s.bytes);
    EXPECT_EQ(d.bytes[9], 0xEE);

    // Grey to BGRA: B = G = R = grey, alpha 255.
    Img g = make_img(Fmt::Grey, 2, 1);
    g.bytes = {7, 200};
    Img bgra = make_img(Fmt::Bgra, 2, 1);
    ASSERT_TRUE(detail::convert_format(g.view(), bgra.view(), Fmt::Grey, Fmt::Bgra, settings()));
    EXPECT_EQ(bgra.bytes, (std::vector<std::uint8_t>{7, 7, 7, 255, 200, 200, 200, 255}));

    // RGBA to BGRA copies then swaps; a trailing partial group is left as it was.
    Img rgba = make_img(Fmt::Rgba, 1, 1);
    rgba.bytes = {1, 2, 3, 4, 5, 6};
    Img out = make_img(Fmt::Bgra, 1, 1);
    out.bytes.assign(6, 0);
    ASSERT_TRUE(detail::convert_format(rgba.view(), out.view(), Fmt::Rgba, Fmt::Bgra, settings()));
    EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{3, 2, 1, 4, 5, 6}));

    // Planar RGB to RGBA writes alpha 255; planar RGBA to RGB drops the alpha plane.
    Img pl = make_img(Fmt::PlanarRgba, 2, 1);
    pl.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    Img rgb = make_img(Fmt::Rgb, 2, 1);
    ASSERT_TRUE(detail::convert_format(pl.view(), rgb.view(), Fmt::PlanarRgba, Fmt::Rgb, settings()));
    EXPECT_EQ(rgb.bytes, (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6}));
    Img pl3 = make_img(Fmt::PlanarRgb, 2, 1);
    pl3.bytes = {1, 2, 3, 4, 5, 6};
    Img rgba2 = make_img(Fmt::Rgba, 2, 1);
    ASSERT_TRUE(detail::convert_format(pl3.view(), rgba2.view(), Fmt::PlanarRgb, Fmt::Rgba, settings()));
    EXPECT_EQ(rgba2.bytes, (std::vector<std::uint8_t>{1, 3, 5, 255, 2, 4, 6, 255}));
}

TEST(Yuyv, EncoderAndSolidColourValues) {
    struct Case {
        bool limited;
        std::array<std::uint8_t, 3> rgb;
        std::array<std::uint8_t, 4> yuyv;
    };
    const Case cases[] = {
        {false, {0, 0, 0}, {0, 128, 0, 128}},
        {false, {255, 255, 255}, {255, 128, 255, 128}},
        {false, {0, 0, 255}, {29, 255, 29, 107}},
        {false, {255, 0, 0}, {76, 85, 76, 255}},
        {true, {255, 255, 255}, {235, 128, 235, 128}},
        {true, {0, 0, 0}, {16, 128, 16, 128}},
        {true, {0, 0, 255}, {0, 240, 0, 0}},  // only U is checked for limited blue
    };
    for (const auto& c : cases) {
        Img rgb = make_img(Fmt::Rgb, 2, 1);
        rgb.bytes = {c.rgb[0], c.rgb[1], c.rgb[2], c.rgb[0], c.rgb[1], c.rgb[2]};
        Img y = make_img(Fmt::Yuyv, 2, 1);
        ASSERT_TRUE(detail::convert_format(rgb.view(), y.view(), Fmt::Rgb, Fmt::Yuyv, settings(!c.limited)));
        if (c.limited && c.rgb[2] == 255 && c.rgb[0] == 0) {
            EXPECT_EQ(y.bytes[1], 240);
            continue;
        }
        EXPECT_EQ(y.bytes, std::vector<std::uint8_t>(c.yuyv.begin(), c.yuyv.end()));
        std::uint32_t color = c.rgb[0] | (c.rgb[1] << 8) | (c.rgb[2] << 16);
        std::uint32_t solid = detail::solid_color_to_yuyv(color, c.limited, 0);
        EXPECT_EQ(solid & 0xff, c.yuyv[0]);
    }
    for (std::uint8_t m = 0; m < 3; ++m) EXPECT_EQ(detail::solid_color_to_yuyv(0xffffff, true, m), 0x80eb80ebu);

    // Alpha never changes the encoding, and padded rows encode like tight ones.
    Img rgba = make_img(Fmt::Rgba, 4, 2);
    std::iota(rgba.bytes.begin(), rgba.bytes.end(), 10);
    Img tight = make_img(Fmt::Yuyv, 4, 2);
    ASSERT_TRUE(detail::convert_format(rgba.view(), tight.view(), Fmt::Rgba, Fmt::Yuyv, settings()));
    for (std::size_t i = 3; i < rgba.bytes.size(); i += 4) rgba.bytes[i] = 0;
    Img padded = make_img(Fmt::Yuyv, 4, 2, 12, 0xEE);
    ASSERT_TRUE(detail::convert_format(rgba.view(), padded.view(), Fmt::Rgba, Fmt::Yuyv, settings()));
    EXPECT_EQ(tight_rows(padded, 8, 2), tight.bytes);
    EXPECT_EQ(padded.bytes[8], 0xEE);
}

TEST(SemiPlanar, SeparateChromaPlaneUsesItsOwnStride) {
    // The same NV16 and NV12 pictures, contiguous and with a chroma plane of a wider stride.
    for (Fmt fmt : {Fmt::Nv16, Fmt::Nv12}) {
        std::uint64_t w = 6, h = 4;
        Img contiguous = make_img(fmt, w, h);
        for (std::size_t i = 0; i < contiguous.bytes.size(); ++i) contiguous.bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        std::size_t chroma_rows = fmt == Fmt::Nv12 ? 2 : 4;
        Img luma = make_img(Fmt::Grey, w, h, w);
        std::copy_n(contiguous.bytes.begin(), w * h, luma.bytes.begin());
        std::vector<std::uint8_t> chroma(chroma_rows * 16, 0);
        for (std::size_t r = 0; r < chroma_rows; ++r) {
            std::copy_n(contiguous.bytes.begin() + static_cast<std::ptrdiff_t>(w * h + r * w), w, chroma.begin() + static_cast<std::ptrdiff_t>(r * 16));
        }
        View split = luma.view();
        split.fmt = fmt;
        split.rows0 = h;
        split.chroma = Plane{chroma.data(), chroma.size(), 16};
        Img a = make_img(Fmt::Rgb, w, h), b = make_img(Fmt::Rgb, w, h);
        ASSERT_TRUE(detail::convert_format(contiguous.view(), a.view(), fmt, Fmt::Rgb, settings()));
        ASSERT_TRUE(detail::convert_format(split, b.view(), fmt, Fmt::Rgb, settings()));
        EXPECT_EQ(a.bytes, b.bytes) << detail::debug_name(fmt);
    }
    // A contiguous source shorter than its rows is refused by the split.
    Img short_nv16 = make_img(Fmt::Nv16, 4, 4);
    short_nv16.bytes.resize(20);
    Img rgb = make_img(Fmt::Rgb, 4, 4);
    auto r = detail::convert_format(short_nv16.view(), rgb.view(), Fmt::Nv16, Fmt::Rgb, settings());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(), "Nv16 source has 20 bytes but needs 32 (stride=4, h=4)");
}

TEST(SemiPlanar, VectorAndScalarPathsAgree) {
    // A 48-pixel row takes the 16-pixel vector path; a 15-pixel image of the same first columns
    // is converted one pixel at a time. Both must give the same bytes for every format and matrix.
    for (Fmt fmt : {Fmt::Nv12, Fmt::Nv16, Fmt::Nv24, Fmt::Yuyv, Fmt::Vyuy}) {
        for (bool full : {false, true}) {
            for (std::uint8_t m = 0; m < 3; ++m) {
                Img wide = make_img(fmt, 48, 4);
                for (std::size_t i = 0; i < wide.bytes.size(); ++i) wide.bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
                Img narrow = make_img(fmt, 15, 4, wide.stride);
                narrow.bytes = wide.bytes;
                Img a = make_img(Fmt::Rgb, 48, 4), b = make_img(Fmt::Rgb, 15, 4);
                auto s = settings(full, m);
                ASSERT_TRUE(detail::convert_format(wide.view(), a.view(), fmt, Fmt::Rgb, s));
                View nv = narrow.view();
                nv.rows0 = wide.rows0;
                ASSERT_TRUE(detail::convert_format(nv, b.view(), fmt, Fmt::Rgb, s));
                for (std::size_t r = 0; r < 4; ++r) {
                    for (std::size_t x = 0; x < 14; ++x) {  // the odd last pixel of a packed row differs by design
                        for (int c = 0; c < 3; ++c) {
                            ASSERT_EQ(a.bytes[(r * 48 + x) * 3 + c], b.bytes[(r * 15 + x) * 3 + c])
                                << detail::debug_name(fmt) << " " << r << "," << x;
                        }
                    }
                }
            }
        }
    }
}

TEST(Layout, PlanarPackingAndSplits) {
    // Grey into planar RGBA with map (0, 0, 0, fill).
    Img g = make_img(Fmt::Grey, 3, 2);
    g.bytes = {1, 2, 3, 4, 5, 6};
    Img p = make_img(Fmt::PlanarRgba, 3, 2);
    ASSERT_TRUE(detail::convert_format(g.view(), p.view(), Fmt::Grey, Fmt::PlanarRgba, settings()));
    EXPECT_EQ(p.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 255, 255,
                                                  255, 255, 255, 255}));
    // A source stride below the row length names the row and the stride.
    Img bad = make_img(Fmt::Rgb, 4, 2, 10);
    Img dst = make_img(Fmt::PlanarRgb, 4, 2);
    static constexpr int kMap[] = {0, 1, 2};
    auto r = detail::pack_to_planar(bad.view(), dst.view(), 3, kMap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().payload(),
              "pack_to_planar geometry exceeds buffers: src 20 (need 20), dst 24 (need 24), row 12 vs stride 10 (w=4, "
              "h=2, src_ch=3)");

    std::vector<std::uint8_t> buf(100);
    auto split = detail::split_semi_planar(buf, 10, 8, Fmt::Nv12);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().payload(), "Nv12 source has 100 bytes but needs 120 (stride=10, h=8)");
    auto nv16 = detail::split_nv16_destination(buf, 10, 8);
    ASSERT_FALSE(nv16);
    EXPECT_EQ(nv16.error().payload(), "Nv16 destination has 100 bytes but needs 160 (stride=10, combined_h=16)");
}

TEST(Layout, GreyAndPacked422Kernels) {
    struct Case {
        std::uint8_t in, out;
    };
    for (auto c : {Case{16, 0}, Case{235, 255}, Case{128, 130}, Case{0, 0}, Case{15, 0}, Case{236, 255}}) {
        EXPECT_EQ(detail::luma_limited_to_full(c.in), c.out) << int(c.in);
    }
    EXPECT_EQ(detail::luma_full_to_limited(0), 16);
    EXPECT_EQ(detail::luma_full_to_limited(255), 235);

    Img yuyv = make_img(Fmt::Yuyv, 4, 1);
    yuyv.bytes = {16, 90, 235, 91, 128, 92, 0, 93};
    Img grey = make_img(Fmt::Grey, 4, 1);
    ASSERT_TRUE(detail::yuv_to_grey(yuyv.view(), grey.view(), false));
    EXPECT_EQ(grey.bytes, (std::vector<std::uint8_t>{0, 255, 130, 0}));
    ASSERT_TRUE(detail::yuv_to_grey(yuyv.view(), grey.view(), true));
    EXPECT_EQ(grey.bytes, (std::vector<std::uint8_t>{16, 235, 128, 0}));

    // Grey to limited YUYV.
    Img g = make_img(Fmt::Grey, 2, 1);
    g.bytes = {0, 255};
    Img y = make_img(Fmt::Yuyv, 2, 1);
    ASSERT_TRUE(detail::grey_to_yuyv(g.view(), y.view(), false));
    EXPECT_EQ(y.bytes, (std::vector<std::uint8_t>{16, 128, 235, 128}));

    // YUYV of odd width into NV16 repeats the last U byte in the last V slot.
    Img odd = make_img(Fmt::Yuyv, 3, 1, 8);
    odd.bytes = {10, 20, 11, 21, 12, 22, 0, 0};
    Img nv16 = make_img(Fmt::Nv16, 3, 1);
    ASSERT_TRUE(detail::packed422_to_nv16(odd.view(), nv16.view()));
    EXPECT_EQ(nv16.bytes, (std::vector<std::uint8_t>{10, 11, 12, 0, 20, 21, 22, 22}));
}

TEST(ElementRoutines, SignedBiasTouchesColourBytesOnly) {
    std::vector<std::uint8_t> rgba(10, 0x10);
    detail::bias_to_signed(rgba, Fmt::Rgba);
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{0x90, 0x90, 0x90, 0x10, 0x90, 0x90, 0x90, 0x10, 0x10, 0x10}));

    // Planar RGBA in a buffer longer than its four planes: exactly the three colour planes flip.
    std::vector<std::uint8_t> planar(4 * 6 + 10, 0x01);
    detail::bias_to_signed(planar, Fmt::PlanarRgba, 6);
    for (std::size_t i = 0; i < planar.size(); ++i) EXPECT_EQ(planar[i], i < 18 ? 0x81 : 0x01) << i;

    // Every byte value, in runs long enough for the vector loops plus a tail, through every path:
    // exactly the quotient by 255.
    std::vector<std::uint8_t> all(256 * 3 + 5);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    for (int level = 0; level < 3; ++level) {
        std::vector<float> f(all.size(), -1.0f);
        detail::set_vector_paths_for_tests(level != 2);
        detail::set_wide_vector_paths_for_tests(level == 0);
        detail::bytes_to_unit_f32(all, f);
        detail::set_vector_paths_for_tests(true);
        detail::set_wide_vector_paths_for_tests(true);
        for (std::size_t i = 0; i < all.size(); ++i) {
            ASSERT_EQ(f[i], static_cast<float>(all[i]) / 255.0f) << "level " << level << " byte " << int(all[i]);
        }
    }

    std::vector<std::uint8_t> bytes = {0, 128, 255};
    std::vector<std::uint16_t> h(3);
    detail::bytes_to_unit_f16(bytes, h);
    EXPECT_EQ(h[0], 0x0000);
    EXPECT_EQ(h[1], 0x3804);  // 0.50196 -> nearest half 0.50195
    EXPECT_EQ(h[2], 0x3c00);

    auto c480 = detail::resolve_colorimetry({255, 255, 255, 255}, 480);
    EXPECT_EQ(c480, (std::array<std::uint8_t, 4>{1, 0, 3, 0}));
    auto c1080 = detail::resolve_colorimetry({255, 255, 255, 255}, 1080);
    EXPECT_EQ(c1080, (std::array<std::uint8_t, 4>{1, 1, 0, 0}));
}

// A 2x2 image of pixels A, B / C, D (one byte each) through the rotation and flip table.
TEST(Geometry, RotationFlipTable) {
    struct Case {
        std::uint64_t sw, sh;
        Rotation rot;
        Flip flip;
        std::vector<std::uint8_t> expect;  // destination rows
    };
    const std::uint8_t A = 1, B = 2, C = 3, D = 4;
    const Case cases[] = {
        {2, 1, Rotation::Clockwise90, Flip::None, {A, B}},
        {2, 1, Rotation::CounterClockwise90, Flip::None, {B, A}},
        {2, 1, Rotation::Clockwise90, Flip::Horizontal, {B, A}},
        {2, 1, Rotation::Clockwise90, Flip::Vertical, {A, B}},
        {2, 2, Rotation::Rotate180, Flip::None, {D, C, B, A}},
    };
    for (const auto& c : cases) {
        Img src = make_img(Fmt::Grey, c.sw, c.sh);
        src.bytes = c.sh == 1 ? std::vector<std::uint8_t>{A, B} : std::vector<std::uint8_t>{A, B, C, D};
        bool quarter = c.rot == Rotation::Clockwise90 || c.rot == Rotation::CounterClockwise90;
        Img dst = make_img(Fmt::Grey, quarter ? c.sh : c.sw, quarter ? c.sw : c.sh);
        detail::ResizeState state;
        ASSERT_TRUE(detail::resize_flip_rotate(state, src.view(), dst.view(), Fmt::Grey, c.rot, c.flip, ResolvedCrop{}));
        EXPECT_EQ(dst.bytes, c.expect) << int(c.rot) << " " << int(c.flip);
    }
    Img y = make_img(Fmt::Yuyv, 4, 4), d = make_img(Fmt::Yuyv, 2, 2);
    detail::ResizeState state;
    auto r = detail::resize_flip_rotate(state, y.view(), d.view(), Fmt::Yuyv, Rotation::None, Flip::None, ResolvedCrop{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "NotImplemented(\"Unsupported source image format\")");
}

TEST(Geometry, PlacementLandsInTargetForEveryRotationAndFlip) {
    // A uniform picture resized into a letterbox rectangle: exactly the rectangle holds it.
    Img src = make_img(Fmt::Rgb, 64, 48, 0, 200);
    const Rect target{4, 10, 50, 30};
    for (auto rot : {Rotation::None, Rotation::Clockwise90, Rotation::Rotate180, Rotation::CounterClockwise90}) {
        for (auto flip : {Flip::None, Flip::Vertical, Flip::Horizontal}) {
            Img dst = make_img(Fmt::Rgb, 60, 56, 60 * 3 + 8, 7);
            detail::ResizeState state;
            ResolvedCrop crop{{}, target, {}};
            ASSERT_TRUE(detail::resize_flip_rotate(state, src.view(), dst.view(), Fmt::Rgb, rot, flip, crop));
            bool turned = rot != Rotation::None || flip != Flip::None;
            for (std::size_t r = 0; r < 56; ++r) {
                for (std::size_t c = 0; c < 60; ++c) {
                    bool inside = r >= target.top && r < target.top + target.height && c >= target.left &&
                                  c < target.left + target.width;
                    std::uint8_t v = dst.bytes[r * dst.stride + c * 3];
                    // Outside: untouched without a turn, zeroed by the rotated temporary otherwise.
                    ASSERT_EQ(v, inside ? 200 : (turned ? 0 : 7)) << int(rot) << int(flip) << " " << r << "," << c;
                }
            }
        }
    }
    // 640x480 into 320x240 with a quarter turn and a vertical flip fills the destination.
    Img big = make_img(Fmt::Grey, 640, 480, 0, 9);
    Img small = make_img(Fmt::Grey, 320, 240);
    detail::ResizeState state;
    ASSERT_TRUE(detail::resize_flip_rotate(state, big.view(), small.view(), Fmt::Grey, Rotation::Clockwise90,
                                           Flip::Vertical, ResolvedCrop{}));
    EXPECT_EQ(small.bytes, std::vector<std::uint8_t>(320 * 240, 9));
}

TEST(Fill, BorderValuesPerFormat) {
    struct Case {
        std::uint32_t color;
        std::uint8_t grey;
    };
    for (auto c : {Case{0x727272, 114}, Case{0xffffff, 255}, Case{0x0000ff, 76}, Case{0x00ff00, 150},
                   Case{0xff0000, 29}}) {
        Img g = make_img(Fmt::Grey, 4, 1, 0, 1);
        ASSERT_TRUE(detail::fill_outside_rect(g.view(), c.color, Rect{1, 0, 2, 1}));
        EXPECT_EQ(g.bytes, (std::vector<std::uint8_t>{c.grey, 1, 1, c.grey}));
    }
    // Colour bytes go into BGRA borders in R, G, B, A order too.
    Img bgra = make_img(Fmt::Bgra, 2, 1);
    ASSERT_TRUE(detail::fill_outside_rect(bgra.view(), 0x04030201, Rect{1, 0, 1, 1}));
    EXPECT_EQ(bgra.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));

    // YUYV rectangle left 3, width 5 keeps pixels 2..7 on its rows.
    Img yuyv = make_img(Fmt::Yuyv, 12, 3, 0, 0xAA);
    ASSERT_TRUE(detail::fill_outside_rect(yuyv.view(), 0xffffff, Rect{3, 1, 5, 1}));
    for (std::size_t px = 0; px < 12; ++px) {
        bool kept = px >= 2 && px < 8;
        EXPECT_EQ(yuyv.bytes[24 + 2 * px], kept ? 0xAA : 235) << px;
        EXPECT_EQ(yuyv.bytes[2 * px], 235);
    }
    // NV16 with the same rectangle keeps chroma pairs 1 and 2 only.
    Img nv16 = make_img(Fmt::Nv16, 12, 3, 0, 0xAA);
    ASSERT_TRUE(detail::fill_outside_rect(nv16.view(), 0x0000ff, Rect{3, 1, 5, 1}));
    for (std::size_t pair = 0; pair < 6; ++pair) {
        bool kept = pair == 1 || pair == 2;
        EXPECT_EQ(nv16.bytes[36 + 12 + 2 * pair] == 0xAA, kept) << pair;
    }
    for (std::size_t px = 0; px < 12; ++px) {
        EXPECT_EQ(nv16.bytes[12 + px] == 0xAA, px >= 3 && px < 8) << px;  // luma keeps exactly the rectangle
    }

    // A full-width rectangle paints only the rows above and below.
    Img rgb = make_img(Fmt::Rgb, 2, 3, 0, 5);
    ASSERT_TRUE(detail::fill_outside_rect(rgb.view(), 0x030201, Rect{0, 1, 2, 1}));
    EXPECT_EQ(rgb.bytes, (std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 5, 5, 5, 5, 5, 5, 1, 2, 3, 1, 2, 3}));

    Img nv12 = make_img(Fmt::Nv12, 4, 2);
    auto r = detail::fill_outside_rect(nv12.view(), 0, Rect{0, 0, 1, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Internal(\"Found unexpected destination NV12\")");

    // Planar planes each take their colour byte; padded rows keep their padding.
    Img planar = make_img(Fmt::PlanarRgb, 2, 2, 3, 9);
    ASSERT_TRUE(detail::fill_outside_rect(planar.view(), 0x030201, Rect{0, 0, 1, 2}));
    EXPECT_EQ(planar.bytes, (std::vector<std::uint8_t>{9, 1, 9, 9, 1, 9, 9, 2, 9, 9, 2, 9, 9, 3, 9, 9, 3, 9}));
}

}  // namespace
}  // namespace velmora::image::test
