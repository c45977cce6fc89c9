#include "velmora/metrics/occupancy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmora::metrics {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(Occupancy, OneWindowAgainstTwoWorkers) {
    const auto o = stage_occupancy({{"capture", 0, 10 * kMs}}, 2);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(*o, (StageOccupancy{2, 1.0, 1, 0.0, 0.0, 0.5, {0.0, 1.0}}));
    EXPECT_FALSE(stage_occupancy({}, 2).has_value());
}

TEST(Occupancy, OverlappingWindowsAndTouchingWindows) {
    const auto o = stage_occupancy({{"p", 0, 10 * kMs}, {"p", 5 * kMs, 15 * kMs}}, 1);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->mean_active, 1.3333);
    EXPECT_EQ(o->peak_active, 2U);
    EXPECT_EQ(o->saturated_frac, 1.0);
    EXPECT_EQ(o->idle_worker_frac, -0.3333);
    EXPECT_EQ(o->histogram, (std::vector<double>{0.0, 0.6667, 0.3333}));
    EXPECT_EQ(stage_occupancy({{"p", 0, 5}, {"p", 5, 10}}, 1)->peak_active, 1U);
}

TEST(Occupancy, VerdictRules) {
    const std::vector<NamedInterval> overlapping = {{"preprocess", 0, 10 * kMs}, {"preprocess", 5 * kMs, 15 * kMs}};
    const std::vector<std::pair<std::string, std::uint32_t>> stages = {{"preprocess", 1}};
    const QueueStats decoded{"decoded", 4, 3.0, 4, 0.6, 0.0};
    auto rows = stage_concurrency_reports(overlapping, stages, {decoded});
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].verdict, OccupancyVerdict::UnderReserved);
    EXPECT_EQ(rows[0].queue, decoded);
    rows = stage_concurrency_reports(overlapping, stages, {});
    EXPECT_EQ(rows[0].verdict, OccupancyVerdict::Balanced);
    EXPECT_FALSE(rows[0].queue.has_value());

    // Idle half the time without a queue: over-reserved; inference is always serialised.
    rows = stage_concurrency_reports({{"capture", 0, 10 * kMs}, {"inference", 0, 10 * kMs}},
                                     {{"capture", 2}, {"inference", 8}}, {});
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].verdict, OccupancyVerdict::OverReserved);
    EXPECT_EQ(rows[1].verdict, OccupancyVerdict::Serialized);

    // The first queue row of a channel is used; a NaN never passes a test.
    const QueueStats first{"raw_output", 2, 0.0, 0, 0.0, std::numeric_limits<double>::quiet_NaN()};
    const QueueStats second{"raw_output", 2, 0.0, 0, 0.0, 1.0};
    rows = stage_concurrency_reports({{"model_decode", 0, 10 * kMs}}, {{"model_decode", 4}}, {first, second});
    EXPECT_EQ(rows[0].queue->capacity, 2U);
    EXPECT_TRUE(std::isnan(rows[0].queue->empty_frac));
    EXPECT_EQ(rows[0].verdict, OccupancyVerdict::Balanced);
}

TEST(Occupancy, ReportFromTrace) {
    ParsedTrace t;
    t.stage_slices = {{1, "postprocess", 0, 5}, {1, "mask_encode", 0, 5}};
    EXPECT_FALSE(concurrency_report_from_trace(t).has_value());

    // Without a configuration every reserved count is 0: saturated all the time, never idle.
    t.stage_slices = {{1, "copy_from_device", 0, 5}, {1, "preprocess", 0, 10}, {1, "infer_submit", 2, 4},
                      {1, "capture", 0, 3}};
    const auto r = concurrency_report_from_trace(t);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3U);
    EXPECT_EQ((*r)[0].stage, "capture");
    EXPECT_EQ((*r)[1].stage, "preprocess");
    EXPECT_EQ((*r)[2].stage, "inference");
    EXPECT_EQ((*r)[2].occupancy.peak_active, 2U);
    for (const auto& row : *r) {
        EXPECT_EQ(row.reserved, 0U);
        EXPECT_EQ(row.occupancy.saturated_frac, 1.0);
        EXPECT_EQ(row.occupancy.idle_worker_frac, 0.0);
    }

    // 25 windows: the middle 15 after sorting by start.
    ParsedTrace many;
    many.capture_depth = 1;
    for (std::uint64_t i = 0; i < 25; ++i) many.stage_slices.push_back({i, "capture", (24 - i) * 10, (24 - i) * 10 + 5});
    const auto m = concurrency_report_from_trace(many);
    ASSERT_TRUE(m.has_value());
    // Windows 5..19: span from 50 to 195, busy 75 of 145.
    EXPECT_EQ((*m)[0].occupancy.mean_active, std::nearbyint(75.0 / 145.0 * 10000) / 10000);
}

}  // namespace
}  // namespace velmora::metrics
