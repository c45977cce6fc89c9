/*
 * Checks three stage-record helpers: the letterbox content rectangle as fractions of the padded
 * target, tile frame ids built from a parent id and a tile index that clamp at UINT64_MAX, and the
 * bounded AbandonedParents set that forgets its oldest entry once it holds kCapacity ids.
 */
#include "velmora/vision-pipeline/orchestrator/stage_records.hpp"

#include <gtest/gtest.h>

namespace velmora::vision_pipeline {
namespace {

TEST(StageRecords, LetterboxContentRectangle) {
    struct Case {
        std::uint64_t W, H, w, h;
        std::array<float, 4> want;
    };
    // Second case: 1920x1080 fitted to width 640 is 360 high, leaving (640 − 360) / 2 = 140 rows
    // above, so top = 140/640 = 0.21875 and bottom = 500/640 = 0.78125.
    const Case cases[] = {
        {640, 640, 640, 480, {0.0f, 0.125f, 1.0f, 0.875f}},
        {640, 640, 1920, 1080, {0.0f, 0.21875f, 1.0f, 0.78125f}},
        // 360.5 rounds up to 361, top 139
        {640, 640, 1280, 721, {0.0f, 139.0f / 640.0f, 1.0f, 500.0f / 640.0f}},
        {640, 640, 480, 640, {0.125f, 0.0f, 0.875f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(letterbox_content(c.W, c.H, c.w, c.h), c.want);
    }
}

TEST(StageRecords, TileFrameIdsSaturate) {
    EXPECT_EQ(tile_frame_id(7, 0), 700000u);
    EXPECT_EQ(tile_frame_id(7, 5), 700005u);
    // The id is parent × 100000 + tile, as 7 → 700000 and 700005 show; here the product plus 99999
    // would pass UINT64_MAX, so the result clamps instead of wrapping.
    EXPECT_EQ(tile_frame_id(UINT64_MAX / 100000, 99999), UINT64_MAX);
    EXPECT_EQ(tile_frame_id(UINT64_MAX, 0), UINT64_MAX);
}

TEST(StageRecords, AbandonedParentsForgetsTheOldestPast4096) {
    AbandonedParents set;
    for (std::uint64_t id = 0; id < AbandonedParents::kCapacity; ++id) EXPECT_TRUE(set.mark(id));
    EXPECT_FALSE(set.mark(5));  // already present: nothing changes, and the loss is not counted again
    EXPECT_EQ(set.size(), AbandonedParents::kCapacity);
    EXPECT_TRUE(set.contains(0));
    // Marking a new id when the set is full evicts the oldest id, 0, and keeps the size at
    // kCapacity.
    set.mark(100000);
    EXPECT_FALSE(set.contains(0));
    EXPECT_TRUE(set.contains(1));
    EXPECT_TRUE(set.contains(100000));
    EXPECT_EQ(set.size(), AbandonedParents::kCapacity);
}

}  // namespace
}  // namespace velmora::vision_pipeline
