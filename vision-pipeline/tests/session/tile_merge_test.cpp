/*
 * Tests merge_tile_step and SessionTileMerge. They collect the detections and stage timings of one
 * parent image's tiles into a TileMergeState entry keyed by parent frame id, and return a
 * TileMergeResult once every tile index has arrived. AbandonedParents is shared between the test
 * and the state; once a parent is marked, the next step drops its entry and later tiles never
 * recreate it. quarter, tile_measurement and one_box build the inputs that the fixture's add
 * helper feeds to merge_tile_step.
 */
#include "velmora/vision-pipeline/session/tile_merge.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::vision_pipeline {
namespace {

using Clock = std::chrono::steady_clock;

// Tile `index` of a 2 × 2 plan over a 200 × 100 image; each tile covers one quarter.
SahiTileInfo quarter(std::uint64_t parent, std::uint64_t index, std::uint64_t count = 4,
                     std::optional<Clock::time_point> start = std::nullopt) {
    // Only the tile given a start carries parent_start; the tests pass it on one tile or on none.
    SahiTileInfo t;
    t.parent_start = start;
    t.parent_frame_id = parent;
    t.position.tile_index = index;
    t.position.tile_count = count;
    // Worked example, index 3: offset_x = (3 % 2) × 100 = 100 and offset_y = (3 / 2 % 2) × 50 =
    // 50, the bottom-right quarter. Index 9 still yields an offset, though it is out of range for
    // count 4.
    t.position.offset_x = static_cast<float>(index % 2) * 100.0f;
    t.position.offset_y = static_cast<float>(index / 2 % 2) * 50.0f;
    t.position.scale_x = 100.0f;
    t.position.scale_y = 50.0f;
    t.position.image_width = 200.0f;
    t.position.image_height = 100.0f;
    t.overlap = 0.25f;
    return t;
}

FrameMeasurement tile_measurement(std::uint64_t arrival_ns, std::uint64_t stage_us) {
    FrameMeasurement m;
    m.arrival_ns = arrival_ns;
    // The stage timestamp equals the arrival time, so tests can read the order in which tiles
    // arrived.
    m.stages.push_back(StageTiming{PipelineStage(StageKind::Inference), stage_us, arrival_ns, {}, {}});
    return m;
}

// One detection in the middle of the tile (tile coordinates 0 to 1).
std::vector<decoder::DetectBox> one_box(std::uint64_t label) {
    // In quarter 0 this box spans image x 25..75 of 200. Each quarter puts it in its own place, so
    // four quarters give four separate boxes.
    return {decoder::DetectBox{{0.25f, 0.25f, 0.75f, 0.75f}, 0.9f, label}};
}

class TileMergeTest : public ::testing::Test {
protected:
    // Held by the fixture so tests can mark parents while state keeps using the same set.
    std::shared_ptr<AbandonedParents> abandoned = std::make_shared<AbandonedParents>();
    TileMergeState state{abandoned};

    // Every tile of parent p is named img_p.jpg with a 200 × 100 image. label lets a test tag each
    // detection with its parent.
    std::optional<TileMergeResult> add(const SahiTileInfo& t, std::uint64_t arrival_ns = 0, std::uint64_t stage_us = 10,
                                       std::uint64_t label = 0) {
        return merge_tile_step(state, t, one_box(label), "img_" + std::to_string(t.parent_frame_id) + ".jpg", {200, 100},
                               tile_measurement(arrival_ns, stage_us));
    }
};

TEST_F(TileMergeTest, FourTilesCompleteTheirParent) {
    const auto start = Clock::now();
    // Tiles arrive in the order 2, 0, 3, 1, and the result appears only when the fourth distinct
    // index arrives.
    EXPECT_FALSE(add(quarter(7, 2), 300).has_value());
    EXPECT_FALSE(add(quarter(7, 0, 4, start), 100).has_value());
    EXPECT_FALSE(add(quarter(7, 3), 400).has_value());
    auto done = add(quarter(7, 1), 200);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->sahi_tiles, 4u);
    EXPECT_FLOAT_EQ(done->sahi_overlap, 0.25f);
    EXPECT_EQ(done->image_name, "img_7.jpg");
    EXPECT_EQ(done->image_size, (std::pair<std::uint32_t, std::uint32_t>{200, 100}));
    EXPECT_EQ(done->detections.size(), 4u);  // four separate boxes, one per quarter
    for (const auto& d : done->detections) {
        EXPECT_GE(d.bbox.xmin, 0.0f);
        EXPECT_LE(d.bbox.xmax, 1.0f);  // normalised to the image
    }
    const auto& m = done->measurement;
    EXPECT_EQ(m.frame_id, 7u);
    EXPECT_TRUE(m.is_tiled);
    EXPECT_EQ(m.stages.size(), 4u);
    // Stages are kept in arrival order, so the first belongs to tile 2 at 300.
    EXPECT_EQ(m.stages[0].timestamp_ns, 300u);  // arrival order
    // 4 tiles × 10 µs.
    EXPECT_EQ(m.stages_sum_us, 40u);
    // 100 is both tile 0's arrival and the earliest one.
    EXPECT_EQ(m.arrival_ns, 100u);
    EXPECT_FALSE(m.inference_phases.has_value());
    EXPECT_GE(done->sahi_e2e_ms, 0.0);
    EXPECT_GE(done->sahi_merge_ms, 0.0);
    // The wall time in ms, converted to whole µs by truncation.
    EXPECT_EQ(m.total_us, static_cast<std::uint64_t>(std::trunc(done->sahi_e2e_ms * 1000.0)));
    // A completed parent leaves no entry behind.
    EXPECT_TRUE(state.entries.empty());
}

TEST_F(TileMergeTest, WithoutStartInstantAndWithParallelTiles) {
    // No tile carried the start instant: no wall time, no coverage.
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(add(quarter(1, i, 4)).has_value());
    auto no_start = add(quarter(1, 3, 4));
    ASSERT_TRUE(no_start.has_value());
    EXPECT_EQ(no_start->sahi_e2e_ms, 0.0);
    EXPECT_EQ(no_start->measurement.total_us, 0u);
    EXPECT_EQ(no_start->measurement.coverage_pct, 0.0);
    EXPECT_EQ(no_start->measurement.unmeasured_us, 0u);

    // Tiles that ran in parallel: their stage times add up past the wall time (10 ms and more).
    const auto start = Clock::now() - std::chrono::milliseconds(10);
    // Each tile reports 50,000,000 µs (50 s) against about 10 ms of wall time. Coverage therefore
    // exceeds 1, and the unmeasured time stays at zero rather than going negative.
    EXPECT_FALSE(add(quarter(2, 0, 2, start), 0, 50'000'000).has_value());
    auto parallel = add(quarter(2, 1, 2), 0, 50'000'000);
    ASSERT_TRUE(parallel.has_value());
    EXPECT_GT(parallel->measurement.coverage_pct, 1.0);
    EXPECT_EQ(parallel->measurement.unmeasured_us, 0u);
    EXPECT_EQ(parallel->sahi_tiles, 2u);
}

TEST_F(TileMergeTest, RepeatedTilesWaitForTheAbandonMark) {
    EXPECT_FALSE(add(quarter(5, 0)).has_value());
    EXPECT_FALSE(add(quarter(5, 1)).has_value());
    EXPECT_FALSE(add(quarter(5, 2)).has_value());
    // The repeated index is not counted as a tile, but its stage still joins the entry. Five
    // stages are kept in all while only 3 tiles are accepted.
    EXPECT_FALSE(add(quarter(5, 2)).has_value());  // repeated: refused, its timings kept
    EXPECT_FALSE(add(quarter(5, 9)).has_value());  // out of range: refused
    ASSERT_EQ(state.entries.count(5), 1u);
    EXPECT_EQ(state.entries.at(5).stages.size(), 5u);
    EXPECT_EQ(state.entries.at(5).merger.accepted_tiles, 3u);

    abandoned->mark(5);
    // The purge happens on the step for any parent, not only on a tile of the abandoned one.
    EXPECT_FALSE(add(quarter(6, 0)).has_value());  // any tile purges the abandoned parent
    EXPECT_EQ(state.entries.count(5), 0u);
    EXPECT_EQ(state.entries.count(6), 1u);
}

TEST_F(TileMergeTest, AbandonedParentsDropTheirLaterTiles) {
    EXPECT_FALSE(add(quarter(3, 0)).has_value());
    EXPECT_FALSE(add(quarter(3, 1)).has_value());
    abandoned->mark(3);
    // This tile both purges parent 3 and is itself dropped.
    EXPECT_FALSE(add(quarter(3, 2)).has_value());
    EXPECT_TRUE(state.entries.empty());
    EXPECT_FALSE(add(quarter(3, 3)).has_value());  // never completes, never re-created
    EXPECT_TRUE(state.entries.empty());
}

TEST_F(TileMergeTest, InterleavedParentsCompleteIndependently) {
    std::vector<std::uint64_t> completed;
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> order{{10, 0}, {11, 0}, {11, 1}, {10, 1}, {11, 2},
                                                                     {10, 2}, {10, 3}, {11, 3}};
    for (const auto& [parent, index] : order) {
        // The label is set to the parent id, so a detection that leaked into the wrong parent
        // would fail the label check.
        if (auto r = add(quarter(parent, index), 0, 10, parent)) {
            completed.push_back(r->measurement.frame_id);
            EXPECT_EQ(r->image_name, "img_" + std::to_string(parent) + ".jpg");
            for (const auto& d : r->detections) EXPECT_EQ(d.label, parent);
        }
    }
    // Parent 10 gets its fourth tile before parent 11 does, so it completes first.
    EXPECT_EQ(completed, (std::vector<std::uint64_t>{10, 11}));
}

TEST_F(TileMergeTest, PipelineStepReadsTheTileRecord) {
    // The step the mask thread drives: tile rectangles in image pixels, the start on tile 0.
    SessionTileMerge step(abandoned);
    std::optional<TileMergeResult> done;
    for (std::uint64_t i = 0; i < 2; ++i) {
        FrameContext tile;
        tile.frame_id = tile_frame_id(4, i);
        tile.image_name = "wide.jpg";
        tile.source_width = 200;
        tile.source_height = 100;
        TileInfo info;
        info.parent_frame_id = 4;
        // Two overlapping tiles: x 0..120 and 80..200.
        info.tile = image::TileRegion{i, 2, static_cast<float>(i) * 80.0f, 0.0f, 120.0f, 100.0f, 200.0f, 100.0f,
                                      false, {}};
        info.overlap = 0.2f;
        // The start is set only on tile 0, 5 ms in the past, so the merged wall time is positive.
        if (i == 0) info.tiling_start = Clock::now() - std::chrono::milliseconds(5);
        tile.tiling = info;
        // One object in the overlap, seen by both tiles: x 72..120 in tile 0, 80..128 in tile 1.
        std::vector<decoder::DetectBox> boxes{
            decoder::DetectBox{{i == 0 ? 0.6f : 0.0f, 0.2f, i == 0 ? 1.0f : 0.4f, 0.8f}, 0.8f, 2}};
        done = step.merge_tile(tile, std::move(boxes), tile_measurement(100 * i, 7));
        EXPECT_EQ(done.has_value(), i == 1);
    }
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->image_name, "wide.jpg");
    EXPECT_EQ(done->image_size, (std::pair<std::uint32_t, std::uint32_t>{200, 100}));
    EXPECT_EQ(done->sahi_tiles, 2u);
    EXPECT_FLOAT_EQ(done->sahi_overlap, 0.2f);
    EXPECT_GT(done->sahi_e2e_ms, 0.0);
    ASSERT_EQ(done->detections.size(), 1u);  // merged across the tile border
    // The two boxes of the same label merge into their union: x 72..128 pixels, that is 0.36..0.64
    // of the 200-pixel width.
    EXPECT_NEAR(done->detections[0].bbox.xmin, 72.0f / 200.0f, 1e-6);
    EXPECT_NEAR(done->detections[0].bbox.xmax, 128.0f / 200.0f, 1e-6);
    EXPECT_NEAR(done->detections[0].bbox.ymin, 0.2f, 1e-6);
}

}  // namespace
}  // namespace velmora::vision_pipeline
