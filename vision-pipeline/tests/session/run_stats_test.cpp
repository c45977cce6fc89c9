/*
 * Checks the run statistics helpers on small hand-built FrameMeasurements: latency summaries and
 * the quantile index rule, end-to-end latency from frame totals, per-stage grouping by stage and
 * number, frame rates over one-second windows, coverage over untiled frames, and the millisecond
 * summary of build_run_completion, which uses a truncating percentile index unlike quantile_index.
 */
#include "velmora/vision-pipeline/session/run_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::vision_pipeline {
namespace {

// Only arrival time and total latency are set; everything else keeps its default.
FrameMeasurement frame(std::uint64_t arrival_ns, std::uint64_t total_us) {
    FrameMeasurement m;
    m.arrival_ns = arrival_ns;
    m.total_us = total_us;
    return m;
}

FrameMeasurement staged(std::vector<std::pair<StageKind, std::uint64_t>> stages) {
    FrameMeasurement m;
    // Each timing carries only its stage and its microseconds.
    for (auto [kind, us] : stages) m.stages.push_back(StageTiming{PipelineStage(kind), us, 0, {}, {}});
    return m;
}

TEST(RunStats, LatencyStatsIndexRuleAndSpread) {
    const std::vector<std::uint64_t> one{7};
    const auto s1 = latency_stats(PipelineStage(StageKind::Capture), one);
    EXPECT_EQ(s1.count, 1u);
    EXPECT_DOUBLE_EQ(s1.mean, 7.0);
    EXPECT_DOUBLE_EQ(s1.median, 7.0);
    // A single sample gives a spread of 0.
    EXPECT_DOUBLE_EQ(s1.std_dev, 0.0);
    EXPECT_EQ(s1.min, 7u);
    EXPECT_EQ(s1.max, 7u);
    EXPECT_EQ(s1.p95, 7u);
    EXPECT_EQ(s1.p99, 7u);

    const std::vector<std::uint64_t> four{10, 20, 30, 40};
    const auto s4 = latency_stats(PipelineStage(StageKind::Inference), four);
    EXPECT_DOUBLE_EQ(s4.mean, 25.0);
    EXPECT_DOUBLE_EQ(s4.median, 30.0);  // index 1.5 rounds up to 2
    EXPECT_EQ(s4.p95, 40u);
    EXPECT_EQ(s4.p99, 40u);
    EXPECT_EQ(s4.min, 10u);
    EXPECT_EQ(s4.max, 40u);
    // Deviations from 25 are 15, 5, 5 and 15, whose squares sum to 500; dividing by n - 1 = 3
    // gives the sample variance.
    EXPECT_DOUBLE_EQ(s4.std_dev, std::sqrt(500.0 / 3.0));

    struct Case {
        std::size_t count;
        double q;
        std::size_t index;
    };
    // Every case fits rounding (count - 1) · q to the nearest index with halves going up: 9 · 0.95
    // = 8.55 gives 9, 3 · 0.5 = 1.5 gives 2, and 99 · 0.95 = 94.05 gives 94.
    for (const Case c : {Case{10, 0.95, 9}, Case{100, 0.99, 98}, Case{4, 0.5, 2}, Case{3, 0.5, 1},
                         Case{1, 0.99, 0}, Case{2, 0.5, 1}, Case{100, 0.95, 94}}) {
        EXPECT_EQ(quantile_index(c.count, c.q), c.index) << c.count << " " << c.q;
    }
}

TEST(RunStats, FrameLatencyIsTheSortedTotals) {
    const std::vector<FrameMeasurement> frames{frame(0, 30), frame(1, 10), frame(2, 20)};
    const auto s = frame_latency_stats(frames);
    // Totals are sorted regardless of arrival order, and the result is labelled EndToEnd.
    EXPECT_EQ(s.stage, PipelineStage(StageKind::EndToEnd));
    EXPECT_EQ(s.min, 10u);
    EXPECT_DOUBLE_EQ(s.median, 20.0);
    EXPECT_EQ(s.max, 30u);
}

TEST(RunStats, PerStageFollowsTheFirstFrame) {
    EXPECT_TRUE(per_stage_latency_stats({}).empty());
    const std::vector<FrameMeasurement> frames{
        staged({{StageKind::Capture, 5}, {StageKind::Inference, 100}}),
        staged({{StageKind::Inference, 300}, {StageKind::Nms, 9}, {StageKind::Capture, 7}}),
        staged({{StageKind::Capture, 6}, {StageKind::Inference, 200}, {StageKind::Nms, 8}}),
    };
    // Stages come from the first frame only, so Nms is left out, yet each stage is found wherever
    // it sits in later frames; Capture's 5, 7 and 6 sort to a median of 6.
    const auto s = per_stage_latency_stats(frames);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].stage, PipelineStage(StageKind::Capture));
    EXPECT_EQ(s[0].count, 3u);
    EXPECT_DOUBLE_EQ(s[0].median, 6.0);
    EXPECT_EQ(s[1].stage, PipelineStage(StageKind::Inference));
    EXPECT_EQ(s[1].min, 100u);
    EXPECT_EQ(s[1].max, 300u);

    // Numbered stages are separate keys per number.
    FrameMeasurement numbered;
    numbered.stages.push_back(StageTiming{PipelineStage(StageKind::Custom, 1), 4, 0, {}, {}});
    numbered.stages.push_back(StageTiming{PipelineStage(StageKind::Custom, 2), 8, 0, {}, {}});
    numbered.stages.push_back(StageTiming{PipelineStage(StageKind::Custom, 1), 6, 0, {}, {}});
    const std::vector<FrameMeasurement> one{numbered};
    // Within one frame the repeated Custom 1 contributes twice, and the keys keep first-seen
    // order.
    const auto n = per_stage_latency_stats(one);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].stage, PipelineStage(StageKind::Custom, 1));
    EXPECT_EQ(n[0].count, 2u);
    EXPECT_EQ(n[1].count, 1u);
}

// Frames arriving every `step_ms` up to (not including) `until_ms`, each taking `total_us`.
std::vector<FrameMeasurement> steady(std::uint64_t step_ms, std::uint64_t until_ms, std::uint64_t total_us) {
    std::vector<FrameMeasurement> out;
    for (std::uint64_t t = 0; t < until_ms; t += step_ms) out.push_back(frame(t * 1'000'000, total_us));
    return out;
}

TEST(RunStats, FpsWindows) {
    // A single frame gives default-constructed stats.
    EXPECT_EQ(fps_stats(std::vector<FrameMeasurement>{frame(0, 1000)}), FpsStats{});

    // Two frames 0.2 s apart, the last taking 0.1 s: one window of 0.3 s.
    const std::vector<FrameMeasurement> two{frame(0, 5), frame(200'000'000, 100'000)};
    const auto s2 = fps_stats(two);
    // The span runs from the first arrival to the last arrival plus its total: 0.2 + 0.1 = 0.3 s.
    EXPECT_DOUBLE_EQ(s2.mean, 2.0 / 0.3);
    EXPECT_DOUBLE_EQ(s2.min, 2.0 / 0.3);
    EXPECT_DOUBLE_EQ(s2.p99, 2.0 / 0.3);

    // 1.4 s: two windows, the second only 0.4 s long: every field is the overall rate.
    auto f14 = steady(100, 1400, 0);  // 14 frames, last arrives at 1.3 s
    f14.back().total_us = 100'000;    // ends at 1.4 s
    const auto s14 = fps_stats(f14);
    // 14 frames over 1.4 s is 10 frames per second.
    EXPECT_DOUBLE_EQ(s14.mean, 14.0 / 1.4);
    EXPECT_DOUBLE_EQ(s14.max, 14.0 / 1.4);

    // 2.3 s: three windows, the short last one (0.3 s) dropped; 10 frames in each full window.
    auto f23 = steady(100, 2300, 0);
    f23.back().total_us = 100'000;
    const auto s23 = fps_stats(f23);
    EXPECT_DOUBLE_EQ(s23.mean, 10.0);
    EXPECT_DOUBLE_EQ(s23.min, 10.0);
    EXPECT_DOUBLE_EQ(s23.max, 10.0);

    // A gap of more than a second leaves an empty window that lowers min and mean.
    std::vector<FrameMeasurement> gap{frame(0, 0), frame(100'000'000, 0), frame(2'100'000'000, 800'000)};
    // The last frame ends at 2.1 + 0.8 = 2.9 s, and the mean is (2 + 0 + 1) / 3 = 1.
    const auto sg = fps_stats(gap);  // span 2.9 s: windows [2, 0, 1]
    EXPECT_DOUBLE_EQ(sg.min, 0.0);
    EXPECT_DOUBLE_EQ(sg.max, 2.0);
    EXPECT_DOUBLE_EQ(sg.mean, 1.0);

    // End not after start.
    EXPECT_EQ(fps_stats(std::vector<FrameMeasurement>{frame(500, 0), frame(100, 0)}), FpsStats{});
}

TEST(RunStats, CoverageSummary) {
    // No frames gives zeros; only tiled frames give a mean and minimum of 1.0 with none counted
    // below.
    EXPECT_EQ(coverage_summary({}), (CoverageSummary{0.0, 0.0, 0}));
    FrameMeasurement tiled;
    tiled.is_tiled = true;
    tiled.coverage_pct = 0.5;
    EXPECT_EQ(coverage_summary(std::vector<FrameMeasurement>{tiled, tiled}), (CoverageSummary{1.0, 1.0, 0}));

    std::vector<FrameMeasurement> frames(4);
    frames[0].coverage_pct = 0.98;  // exactly 0.98 is not below
    frames[1].coverage_pct = 0.90;
    frames[2].coverage_pct = 1.10;
    frames[3] = tiled;  // not considered
    const auto c = coverage_summary(frames);
    EXPECT_DOUBLE_EQ(c.mean, (0.98 + 0.90 + 1.10) / 3.0);
    EXPECT_DOUBLE_EQ(c.min, 0.90);
    // Only 0.90 is below the 0.98 threshold; 1.10 still counts toward the mean and is not capped.
    EXPECT_EQ(c.frames_below, 1u);

    // A NaN is passed over by the minimum.
    frames[0].coverage_pct = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DOUBLE_EQ(coverage_summary(frames).min, 0.90);
}

TEST(RunStats, RunCompletion) {
    // No frames means no completion.
    EXPECT_FALSE(build_run_completion({}, {}, 0, 0, "t").has_value());

    // The skipped and total counts pass through unchanged, as does the trace path.
    const auto one = build_run_completion(std::vector<FrameMeasurement>{frame(123, 1500)}, {}, 2, 3, "out/trace.pftrace");
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->iterations, 1u);
    for (const double v : {one->mean_ms, one->min_ms, one->max_ms, one->p95_ms, one->p99_ms, one->total_time_ms}) {
        // One frame of 1500 us puts every millisecond figure, total time included, at 1.5.
        EXPECT_DOUBLE_EQ(v, 1.5);
    }
    EXPECT_EQ(one->skipped_frames, 2u);
    EXPECT_EQ(one->total_frames, 3u);
    EXPECT_EQ(one->trace_path, "out/trace.pftrace");

    // Truncated n × q index: ten frames put p95 at the largest value, 100 frames at index 95 and 99.
    std::vector<FrameMeasurement> ten;
    for (std::uint64_t i = 0; i < 10; ++i) ten.push_back(frame(i * 1'000'000, (10 - i) * 1000));
    const FpsStats fps{1, 2, 3, 4, 5};
    const auto c10 = build_run_completion(ten, fps, 0, 10, "t");
    // Latencies of 1 to 10 ms sorted: 10 · 0.95 = 9.5 truncates to index 9, the 10 ms value, and
    // the mean is 5.5.
    EXPECT_DOUBLE_EQ(c10->p95_ms, 10.0);
    EXPECT_DOUBLE_EQ(c10->p99_ms, 10.0);
    EXPECT_DOUBLE_EQ(c10->mean_ms, 5.5);
    EXPECT_DOUBLE_EQ(c10->total_time_ms, 9.0);
    // The FPS stats passed in are copied into the completion.
    EXPECT_EQ(c10->fps, fps);

    std::vector<FrameMeasurement> hundred;
    for (std::uint64_t i = 0; i < 100; ++i) hundred.push_back(frame(0, i * 1000));
    const auto c100 = build_run_completion(hundred, {}, 0, 100, "t");
    // Latencies are i ms for i from 0 to 99, so index 95 holds 95 ms; all arrivals at 0 give a
    // total time of 0.
    EXPECT_DOUBLE_EQ(c100->p95_ms, 95.0);
    EXPECT_DOUBLE_EQ(c100->p99_ms, 99.0);
    EXPECT_DOUBLE_EQ(c100->total_time_ms, 0.0);
}

}  // namespace
}  // namespace velmora::vision_pipeline
