/*
 * Checks letterbox placement and refusals of resolve_crop and check_crop, the tile positions and
 * records of plan_tiles, and the exact text of ImageError's display and payload forms. The tables
 * pin concrete numbers, so any change to rounding or to message wording shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmora/image/crop.hpp"
#include "velmora/image/tiling.hpp"

namespace velmora::image {
namespace {

// Fill colour for the letterbox cases; each resolved crop must carry it back unchanged as
// fill_color.
constexpr Rgba8 kGrey{114, 114, 114, 255};

TEST(ResolveCrop, LetterboxPlacement) {
    struct Case {
        std::uint64_t sw, sh, dw, dh;
        std::optional<Rect> src;
        Rect expect;
    };
    // The fit scales the source to the destination and centres it: 1920×1080 into 640×640 scales
    // by 1/3 to 640×360 at top (640−360)/2 = 140; the 320×320 source crop fills 480×480 of a
    // 640×480 frame, 80 in from the left.
    const Case cases[] = {
        {1920, 1080, 640, 640, {}, {0, 140, 640, 360}},
        {640, 480, 640, 640, {}, {0, 80, 640, 480}},
        {480, 640, 640, 640, {}, {80, 0, 480, 640}},
        {1280, 720, 640, 360, {}, {0, 0, 640, 360}},
        {1000, 1, 10, 10, {}, {0, 4, 10, 1}},
        {640, 480, 640, 480, Rect{0, 0, 320, 320}, {80, 0, 480, 480}},
    };
    for (const auto& c : cases) {
        auto r = resolve_crop(Crop{c.src, kGrey}, c.sw, c.sh, c.dw, c.dh);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->dst_rect, c.expect) << debug_string(r->dst_rect);
        EXPECT_EQ(r->fill_color, kGrey);
        EXPECT_EQ(r->src_rect, c.src);
    }
    // Without a letterbox colour nothing is resolved, not even for a change of size.
    auto plain = resolve_crop(Crop{}, 10, 10, 20, 20);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, ResolvedCrop{});
}

TEST(ResolveCrop, InvalidRectanglesNameTheirSide) {
    auto src_bad = resolve_crop(Crop{Rect{0, 0, 700, 480}, {}}, 640, 480, 640, 640);
    ASSERT_FALSE(src_bad);
    EXPECT_EQ(src_bad.error().display(),
              "CropInvalid(\"Src crop invalid: Some(Rect { left: 0, top: 0, width: 700, height: 480 })\")");

    auto dst_zero = resolve_crop(Crop{{}, kGrey}, 640, 480, 0, 0);
    ASSERT_FALSE(dst_zero);
    EXPECT_EQ(dst_zero.error().payload(), "Dest crop invalid: Some(Rect { left: 0, top: 0, width: 1, height: 0 })");

    // The first rectangle is the source and the second the destination, but the message names Dest
    // first: 1+4 runs past the 4-row destination and 5+10 past the 10-wide source.
    auto both = check_crop(ResolvedCrop{Rect{5, 0, 10, 10}, Rect{0, 1, 4, 4}, {}}, 10, 10, 4, 4);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().payload(),
              "Dest and Src crop invalid: Some(Rect { left: 0, top: 1, width: 4, height: 4 }) "
              "Some(Rect { left: 5, top: 0, width: 10, height: 10 })");

    // A sum that overflows is out of range, not wrapped into range.
    auto huge = check_crop(ResolvedCrop{Rect{~0ull, 0, 2, 1}, {}, {}}, 10, 10, 1, 1);
    // With left at 2^64−1 and width 2 the wrapped sum is 1, which fits the 10-wide image, so only
    // an overflow check refuses it.
    EXPECT_FALSE(huge);
}

TEST(TilePlan, PositionsAndRecords) {
    struct Case {
        std::uint64_t extent, tile;
        float ratio;
        std::vector<std::uint64_t> expect;
    };
    std::vector<std::uint64_t> sixty_one(61);
    for (std::uint64_t i = 0; i < 61; ++i) sixty_one[i] = i;
    // 700 wide with ratio 0.999 clamps the step to 1, so every origin from 0 to 60 appears.
    const Case cases[] = {
        {1920, 640, 0.2f, {0, 427, 853, 1280}},
        {1080, 640, 0.2f, {0, 440}},
        {1300, 640, 0.0f, {0, 330, 660}},
        {1280, 640, 0.0f, {0, 640}},
        {641, 640, 0.0f, {0, 1}},
        {500, 640, 0.5f, {0}},
        {700, 640, 0.999f, sixty_one},
    };
    for (const auto& c : cases) EXPECT_EQ(tile_positions(c.extent, c.tile, c.ratio), c.expect) << c.extent;

    auto plan = plan_tiles(1920, 1080, TileConfig{640, 640, 0.2f, {}});
    ASSERT_TRUE(plan);
    // 1920 gives four columns and 1080 two rows, eight tiles; index 5 is row 1, column 1, hence x
    // 427 and y 440.
    ASSERT_EQ(plan->size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ((*plan)[i].index, i);
        EXPECT_EQ((*plan)[i].count, 8u);
        EXPECT_EQ((*plan)[i].width, 640.0f);
        EXPECT_FALSE((*plan)[i].letterboxed);
    }
    EXPECT_EQ((*plan)[5].x, 427.0f);
    EXPECT_EQ((*plan)[5].y, 440.0f);

    auto small = plan_tiles(500, 400, TileConfig{640, 640, 0.2f, kGrey});
    ASSERT_TRUE(small);
    ASSERT_EQ(small->size(), 1u);
    EXPECT_EQ((*small)[0].width, 500.0f);
    EXPECT_TRUE((*small)[0].letterboxed);
    // 500x400 fitted into 640x640: 640x512 at top 64.
    EXPECT_EQ((*small)[0].content, (std::array<float, 4>{0.0f, 0.1f, 1.0f, 0.9f}));
}

// The ratio prints in its shortest form, so 1.0f reads as 1 and -0.1f as -0.1.
TEST(TilePlan, RefusesBadConfig) {
    struct Case {
        float ratio;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "tiling overlap_ratio must be in [0.0, 1.0), got 1"},
        {-0.1f, "tiling overlap_ratio must be in [0.0, 1.0), got -0.1"},
        {std::numeric_limits<float>::quiet_NaN(), "tiling overlap_ratio must be in [0.0, 1.0), got NaN"},
    };
    for (const auto& c : cases) {
        auto r = plan_tiles(100, 100, TileConfig{64, 64, c.ratio, {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ImageError::Kind::CropInvalid);
        EXPECT_EQ(r.error().payload(), c.text);
    }
    auto zero = plan_tiles(100, 100, TileConfig{0, 64, 0.5f, {}});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().payload(), "tiling tile size must be non-zero");
}

// String payloads are quoted, with quotes, backslashes and newlines escaped; the Tensor payload
// and unit kinds are printed bare.
TEST(ImageErrorText, DebugForms) {
    EXPECT_EQ(ImageError::unit(ImageError::Kind::NoConverter).display(), "NoConverter");
    EXPECT_EQ(ImageError::forced_unavailable("unknown VELMORA_FORCE_BACKEND value: \" cpu\" (expected cpu)").display(),
              "ForcedBackendUnavailable(\"unknown VELMORA_FORCE_BACKEND value: \\\" cpu\\\" (expected cpu)\")");
    EXPECT_EQ(ImageError::tensor("InsufficientCapacity { needed: 4096, capacity: 1024 }").display(),
              "Tensor(InsufficientCapacity { needed: 4096, capacity: 1024 })");
    EXPECT_EQ(ImageError::not_supported("a\\b\nc").display(), "NotSupported(\"a\\\\b\\nc\")");
}

}  // namespace
}  // namespace velmora::image
