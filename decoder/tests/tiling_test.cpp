// Merging the detections of a tiled frame.

#include "velmora/decoder/tiling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::decoder {
namespace {

// Builds a detection from corners as given; the label defaults to 0.
DetectBox det(float x1, float y1, float x2, float y2, float score, std::uint64_t label = 0) {
    return DetectBox{BoundingBox{x1, y1, x2, y2}, score, label};
}

// A tile of a 1280 x 960 frame whose boxes scale by 640 x 480 before the offset; four tiles per
// frame unless count says otherwise.
TilePlacement tile(std::uint64_t index, float ox, float oy, std::uint64_t count = 4) {
    TilePlacement p;
    p.tile_index = index;
    p.tile_count = count;
    p.offset_x = ox;
    p.offset_y = oy;
    p.scale_x = 640.0f;
    p.scale_y = 480.0f;
    p.image_width = 1280.0f;
    p.image_height = 960.0f;
    return p;
}

TEST(TileMerge, AcceptsEachTileOnce) {
    TileMerger m = TileMerger::for_frame(tile(0, 0, 0));
    EXPECT_TRUE(add_tile_detections(m, {det(0, 0, 0.5f, 0.5f, 0.9f)}, tile(0, 0, 0)));
    EXPECT_FALSE(add_tile_detections(m, {det(0, 0, 0.5f, 0.5f, 0.9f)}, tile(0, 0, 0)));  // again
    EXPECT_FALSE(add_tile_detections(m, {det(0, 0, 1, 1, 0.9f)}, tile(1, 640, 0, 3)));   // count differs
    EXPECT_FALSE(add_tile_detections(m, {det(0, 0, 1, 1, 0.9f)}, tile(4, 640, 0)));      // out of range
    EXPECT_EQ(m.accepted_tiles, 1u);
    ASSERT_EQ(m.detections.size(), 1u);
    // Tile coordinates are scaled and then offset: 0.5 * 640 + 0 = 320 and 0.5 * 480 + 0 = 240.
    EXPECT_EQ(m.detections[0].bbox, (BoundingBox{0, 0, 320, 240}));
    const auto out = merge_tile_detections(m);
    ASSERT_EQ(out.size(), 1u);
    // Merging divides by the image size: 320 / 1280 and 240 / 960 both give 0.25.
    EXPECT_EQ(out[0].bbox, (BoundingBox{0, 0, 0.25f, 0.25f}));
    // A zero, negative, infinite or NaN image width makes the merge return nothing instead of
    // dividing by it.
    for (const float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        TileMerger b = m;
        b.image_width = bad;
        EXPECT_TRUE(merge_tile_detections(b).empty());
    }
}

TEST(TileMerge, GreedyGroups) {
    struct Case {
        const char* label;
        std::vector<DetectBox> input;
        TileMergeConfig config;
        std::vector<DetectBox> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Default settings measure overlap by intersection over the smaller box; each other config
    // changes one setting.
    TileMergeConfig ios;
    TileMergeConfig iou;
    iou.use_ios = false;
    TileMergeConfig agnostic;
    agnostic.class_agnostic = true;
    TileMergeConfig floor3;
    floor3.score_threshold = 0.3f;
    TileMergeConfig none;
    none.max_det = 0;
    // The inner box covers 4 of its own 4 units, an IoS of 1, but only 4 of 100 by IoU, 0.04. A
    // group takes the union of its boxes and the anchor's score and label. In the chain, A–B IoU
    // is 70 / 130 ≈ 0.54 and A–C is 40 / 160 = 0.25; members are tested against the anchor only,
    // so C anchors alone.
    const std::vector<Case> cases = {
        {"a box inside a larger one joins it", {det(0, 0, 10, 10, 0.6f), det(2, 2, 4, 4, 0.9f)}, ios,
         {det(0, 0, 10, 10, 0.9f)}},
        {"by IoU the small box stays apart", {det(0, 0, 10, 10, 0.6f), det(2, 2, 4, 4, 0.9f)}, iou,
         {det(2, 2, 4, 4, 0.9f), det(0, 0, 10, 10, 0.6f)}},
        {"other labels stay apart", {det(0, 0, 10, 10, 0.6f, 1), det(2, 2, 4, 4, 0.9f, 2)}, ios,
         {det(2, 2, 4, 4, 0.9f, 2), det(0, 0, 10, 10, 0.6f, 1)}},
        {"class-agnostic joins other labels", {det(0, 0, 10, 10, 0.6f, 1), det(2, 2, 4, 4, 0.9f, 2)}, agnostic,
         {det(0, 0, 10, 10, 0.9f, 2)}},
        // A overlaps B, B overlaps C, A does not overlap C: C anchors its own group.
        {"chains do not propagate", {det(0, 0, 10, 10, 0.9f), det(3, 0, 13, 10, 0.8f), det(6, 0, 16, 10, 0.7f)}, iou,
         {det(0, 0, 13, 10, 0.9f), det(6, 0, 16, 10, 0.7f)}},
        {"an inverted box comes out corner-ordered", {det(10, 10, 0, 0, 0.5f)}, ios, {det(0, 0, 10, 10, 0.5f)}},
        {"+NaN anchors first", {det(0, 0, 1, 1, 0.9f), det(5, 5, 6, 6, nan)}, ios,
         {det(5, 5, 6, 6, nan), det(0, 0, 1, 1, 0.9f)}},
        {"score floor keeps the equal score", {det(0, 0, 1, 1, 0.29f), det(5, 5, 6, 6, 0.3f)}, floor3,
         {det(5, 5, 6, 6, 0.3f)}},
        {"max_det 0", {det(0, 0, 1, 1, 0.9f)}, none, {}},
    };
    for (const Case& c : cases) {
        const auto got = merge_cross_tile_boxes(c.input, c.config);
        ASSERT_EQ(got.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bbox, c.expected[i].bbox) << c.label;
            EXPECT_EQ(got[i].label, c.expected[i].label) << c.label;
            // NaN never equals itself, so a NaN score is checked only by its place in the order.
            if (!std::isnan(c.expected[i].score)) {
                EXPECT_EQ(got[i].score, c.expected[i].score) << c.label;
            }
        }
    }
    // Equal scores: the one collected first anchors.
    const auto tie = merge_cross_tile_boxes({det(0, 0, 10, 10, 0.5f, 3), det(0, 0, 10, 10, 0.5f, 3)}, ios);
    EXPECT_EQ(tie.size(), 1u);
}

TEST(TileMerge, ContentRegionMapping) {
    TilePlacement p = tile(0, 100, 0);
    p.scale_x = 200;
    p.content_region = ContentRegion{0.25f, 0.0f, 0.75f, 1.0f};
    // The content region spans x 0.25 to 0.75. Coordinates are put in corner order, clamped to the
    // region and stretched to the full tile, so 0.1 and 0.9 become 0 and 1, giving 100 and 100 +
    // 200 = 300. Meanwhile 0.5 maps to 0.5, giving 200.
    const auto out = tile_boxes_to_image({det(0.9f, 0, 0.1f, 1, 1), det(0.5f, 0, 0.5f, 1, 1)}, p);
    EXPECT_EQ(out[0].bbox.xmin, 100.0f);
    EXPECT_EQ(out[0].bbox.xmax, 300.0f);
    EXPECT_EQ(out[1].bbox.xmin, 200.0f);
}

}  // namespace
}  // namespace velmora::decoder
