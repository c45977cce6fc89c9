/*
 * Exercises the stage-timing layer from raw trace slices up to the per-stage summary. Name tables
 * map slice names to canonical and coarse stages, and coarse windows, trimming and overlap
 * statistics turn slices into per-stage intervals. Parallelism hints come from a configured
 * ParsedTrace and, together with overlap statistics, decide each stage's effective parallelism.
 * summarize_stage_timing then combines frame rows with optional windows and hints into throughput,
 * bottleneck and warning output, using inputs built by configured_trace and frames.
 */
#include "velmora/metrics/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::metrics {
namespace {

// Nanoseconds per millisecond, for trace timestamps and phase durations.
constexpr std::uint64_t kMs = 1'000'000;

TEST(StageTiming, StageNameTables) {
    struct Case {
        const char* slice;
        std::optional<std::string_view> canonical;
        std::optional<std::string_view> coarse;
    };
    // Lookups are case-sensitive ("Capture" maps to nothing), and a name may have only a canonical
    // or only a coarse stage, as mask_decode and resize show.
    const std::vector<Case> cases = {
        {"postprocess", std::nullopt, "postprocess"}, {"mask_encode", std::nullopt, "postprocess"},
        {"mask_decode", "materialize_masks", std::nullopt}, {"resize", std::nullopt, "preprocess"},
        {"color_convert", std::nullopt, "preprocess"}, {"image_decode", "capture", "capture"},
        {"nms", "model_decode", "postprocess"}, {"infer_wait", "inference", "inference"},
        {"Capture", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonical_stage_name(c.slice), c.canonical) << c.slice;
        EXPECT_EQ(coarse_stage_name(c.slice), c.coarse) << c.slice;
    }
}

TEST(StageTiming, CoarseWindowsSpanTheirSlicesPerFrame) {
    ParsedTrace t;
    // Frame 7's infer_submit and copy_from_device slices merge into one inference window from the
    // earliest start, 90, to the latest end, 260. The slice without a frame id and mask_decode,
    // which has no coarse stage, add nothing. Windows come out ordered by frame and then by start.
    t.stage_slices = {
        {7, "infer_submit", 100, 150}, {7, "copy_from_device", 200, 260}, {7, "infer_submit", 90, 120},
        {std::nullopt, "infer_submit", 0, 1000}, {3, "preprocess", 10, 20}, {3, "capture", 0, 10},
        {7, "mask_decode", 0, 5},
    };
    const auto w = coarse_stage_totals(t);
    ASSERT_EQ(w.size(), 3U);
    EXPECT_EQ(w[0], (CoarseStageWindow{3, "capture", 0, 10}));
    EXPECT_EQ(w[1], (CoarseStageWindow{3, "preprocess", 10, 20}));
    EXPECT_EQ(w[2], (CoarseStageWindow{7, "inference", 90, 260}));
}

TEST(StageTiming, TrimmingKeepsSmallGroupsWhole) {
    auto group = [](const char* name, int n) {
        std::vector<NamedInterval> v;
        // Pushes unit intervals with descending starts n-1 down to 0, so an ascending result shows
        // the output is reordered.
        for (int i = n - 1; i >= 0; --i) v.push_back({name, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i + 1)});
        return v;
    };
    auto a = group("a", 19);
    auto b = group("b", 20);
    a.insert(a.end(), b.begin(), b.end());
    const auto out = trim_stage_slices(a);
    std::vector<std::uint64_t> b_starts;
    std::size_t a_count = 0;
    for (const auto& iv : out) {
        if (iv.name == "a") ++a_count;
        else b_starts.push_back(iv.start_ns);
    }
    EXPECT_EQ(a_count, 19U);
    // Twenty intervals lose five from each end, keeping starts 5 to 14 in ascending order, while
    // the group of 19 stays whole.
    EXPECT_EQ(b_starts, (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(StageTiming, OverlapStatistics) {
    struct Case {
        std::vector<NamedInterval> intervals;
        OverlapStats expected;
    };
    // Intervals are half-open: touching ends give a peak of 1. In the second case the summed
    // length 15 over busy time 10 gives 1.5, and in the last the busy time 20 over the span 0 to
    // 30 gives 20/30.
    const std::vector<Case> cases = {
        {{{"s", 0, 5}, {"s", 5, 10}}, {1, 1.0, 2, 1.0}},
        {{{"s", 0, 10}, {"s", 5, 10}}, {2, 1.5, 2, 1.0}},
        {{{"s", 7, 7}}, {1, 1.0, 1, 1.0}},  // zero length counts as 1 ns
        {{{"s", 0, 10}, {"s", 20, 30}}, {1, 1.0, 2, 20.0 / 30.0}},
    };
    for (const Case& c : cases) {
        const auto m = overlap_stats_by_stage(c.intervals);
        ASSERT_EQ(m.size(), 1U);
        EXPECT_EQ(m.at("s"), c.expected);
    }
}

ParsedTrace configured_trace(std::string basis, std::uint32_t inflight_cap) {
    ParsedTrace t;
    t.timing_basis = std::move(basis);
    t.preprocess_depth = 2;
    t.pipeline_slots = 3;
    t.postprocess_depth = 4;
    t.inflight_cap = inflight_cap;
    // Device-isolated hints average the 4 ms and 6 ms compute phases to compute_ms 5.0 and leave
    // the 100 ms wait out.
    t.inference_phases = {{1, "compute", 4 * kMs}, {2, "trt.compute", 6 * kMs}, {3, "wait", 100 * kMs}};
    return t;
}

TEST(StageTiming, ParallelismHintsAndEffectiveParallelism) {
    const auto opaque = stage_parallelism_hints(configured_trace("opaque", 2));
    EXPECT_FALSE(opaque.compute_ms.has_value());
    EXPECT_EQ(opaque.timing_basis_kind, TimingBasisKind::Opaque);
    const auto device = stage_parallelism_hints(configured_trace("device-isolated", 2));
    EXPECT_EQ(device.compute_ms, 5.0);
    EXPECT_EQ(device.workers, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"preprocess", 2}, {"inference", 3}, {"postprocess", 4}}));

    // A measured overlap of 3.4 is capped by the in-flight cap 2 and passes through when the cap
    // is 0. A stage without overlap data falls back to its configured worker count, or to 1
    // without hints.
    std::map<std::string, OverlapStats> overlap = {{"inference", {4, 3.4, 10, 1.0}}};
    EXPECT_EQ(stage_effective_parallelism("inference", &device, overlap),
              std::pair(ParallelismBasis::MeasuredOverlap, 2.0));
    const auto uncapped = stage_parallelism_hints(configured_trace("device-isolated", 0));
    EXPECT_EQ(stage_effective_parallelism("inference", &uncapped, overlap),
              std::pair(ParallelismBasis::MeasuredOverlap, 3.4));
    EXPECT_EQ(stage_effective_parallelism("postprocess", &device, overlap),
              std::pair(ParallelismBasis::AssumedLinear, 4.0));
    EXPECT_EQ(stage_effective_parallelism("capture", nullptr, {}), std::pair(ParallelismBasis::AssumedLinear, 1.0));
}

// Each row carries a total of capture plus inference, an emit time of i·emit_step_ns, a distinct
// image name img<i> and two stage durations.
std::vector<FrameTimingRow> frames(int n, double capture_ms, double inference_ms, std::uint64_t emit_step_ns) {
    std::vector<FrameTimingRow> rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back({capture_ms + inference_ms, static_cast<std::uint64_t>(i) * emit_step_ns, "img" + std::to_string(i),
                        {{"capture", capture_ms}, {"inference", inference_ms}}});
    }
    return rows;
}

TEST(StageTiming, SummaryDropsWarmupFramesAndFindsTheBottleneck) {
    auto rows = frames(15, 10.0, 20.0, 0);
    rows[0].stages[0].second = 1000.0;  // a warm-up frame, dropped with 15 frames
    // A repeated row of one image merges; its later different value is ignored.
    rows.push_back({1.0, std::nullopt, "img14", {{"capture", 999.0}, {"postprocess", std::nullopt}}});
    const auto s = summarize_stage_timing(rows, nullptr, nullptr);
    // With 15 distinct images five frames are cut, leaving 10 whose capture mean is exactly 10; at
    // 14 frames nothing is cut. Throughput is 1000 / mean_ms, so 10 ms gives 100 FPS and 20 ms
    // gives 50, which makes inference the bottleneck.
    EXPECT_EQ(s.frame_count, 10U);
    ASSERT_EQ(s.stages.size(), 2U);  // "postprocess" has no value: no row
    EXPECT_EQ(s.stages[0].name, "capture");
    EXPECT_EQ(s.stages[0].mean_ms, 10.0);
    EXPECT_EQ(s.stages[0].throughput_fps, 100.0);
    EXPECT_EQ(s.stages[1].throughput_fps, 50.0);
    EXPECT_TRUE(s.stages[1].is_bottleneck);
    EXPECT_EQ(s.bottleneck_stage, "inference");
    EXPECT_EQ(s.compute_bottleneck_stage, "inference");
    EXPECT_FALSE(s.capture_bound);
    ASSERT_TRUE(s.latency_summary.has_value());
    EXPECT_EQ(s.latency_summary->mean, 30.0);
    EXPECT_FALSE(s.realized_fps.has_value());  // equal emit times
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_FALSE(s.stages[0].utilization.has_value());

    EXPECT_EQ(summarize_stage_timing(frames(14, 10.0, 20.0, 0), nullptr, nullptr).frame_count, 14U);
    // Empty input yields an empty summary rather than an error.
    const auto empty = summarize_stage_timing({}, nullptr, nullptr);
    EXPECT_TRUE(empty.stages.empty());
    EXPECT_FALSE(empty.bottleneck_stage.has_value());
    EXPECT_FALSE(empty.capture_bound);
}

TEST(StageTiming, RealisedRateAgainstStageCapacity) {
    struct Case {
        double capture_ms;  // capacity 1000 / capture_ms
        bool warns;
    };
    // Realised 33 FPS: emit times 1/33 s apart.
    const std::uint64_t step = 30'303'031;  // just under 33 FPS
    // Against capacity 30 the realised 33 is 10% over and gives no warning; against 29 it is about
    // 14% over and warns, so the tolerance lies between. Utilization stays 1.0 in both cases, and
    // capture is the bottleneck while the compute bottleneck skips it.
    for (const Case& c : {Case{1000.0 / 30.0, false}, Case{1000.0 / 29.0, true}}) {
        const auto s = summarize_stage_timing(frames(5, c.capture_ms, 1.0, step), nullptr, nullptr);
        ASSERT_TRUE(s.realized_fps.has_value());
        EXPECT_NEAR(*s.realized_fps, 33.0, 0.01);
        EXPECT_EQ(s.stages[0].utilization, 1.0);
        EXPECT_EQ(s.warnings.size(), c.warns ? 1U : 0U);
        EXPECT_EQ(s.bottleneck_stage, "capture");
        EXPECT_TRUE(s.capture_bound);
        EXPECT_EQ(s.compute_bottleneck_stage, "inference");
        if (c.warns) {
            EXPECT_EQ(s.warnings[0], "realized 33.0 FPS exceeds capture capacity 29.0 FPS (basis=assumed_linear) — "
                                     "timing channels disagree");
        }
    }
}

TEST(StageTiming, CoreComputeAndWindowsDecideTheBasis) {
    // Overlapping capture windows give capture a measured basis. Host-isolated hints make
    // inference use core compute, so its mean is the 5 ms phase average and its throughput is 1000
    // / 5 = 200.
    const auto hints = stage_parallelism_hints(configured_trace("host-isolated", 2));
    const std::vector<NamedInterval> windows = {{"capture", 0, 10 * kMs}, {"capture", 5 * kMs, 15 * kMs}};
    const auto s = summarize_stage_timing(frames(3, 10.0, 20.0, 0), &windows, &hints);
    ASSERT_EQ(s.stages.size(), 2U);
    EXPECT_EQ(s.stages[0].basis, ParallelismBasis::MeasuredOverlap);
    EXPECT_EQ(s.stages[1].basis, ParallelismBasis::CoreCompute);
    EXPECT_TRUE(s.stages[1].compute_bound);
    EXPECT_EQ(s.stages[1].mean_ms, 5.0);
    EXPECT_EQ(s.stages[1].throughput_fps, 200.0);
    EXPECT_TRUE(s.warnings.empty());

    const std::vector<NamedInterval> none;
    const auto opaque = stage_parallelism_hints(configured_trace("opaque", 2));
    // With empty windows and opaque hints, parallelism stays a configured guess and two warnings
    // are produced.
    const auto g = summarize_stage_timing(frames(3, 10.0, 20.0, 0), &none, &opaque);
    ASSERT_EQ(g.warnings.size(), 2U);
    EXPECT_EQ(g.warnings[0],
              "stage capture: assumed_linear (no execution windows — parallelism is a configured guess, not measured)");
    EXPECT_EQ(g.stages[1].parallelism, 3U);  // the pipeline slots
    EXPECT_EQ(g.stages[1].effective_parallelism, 3.0);
}

TEST(StageTiming, ZeroMeanGivesInfiniteThroughput) {
    // 1000 / 0 gives infinite throughput, which is never the minimum, so inference stays the
    // bottleneck.
    const auto s = summarize_stage_timing(frames(2, 0.0, 10.0, 0), nullptr, nullptr);
    EXPECT_TRUE(std::isinf(s.stages[0].throughput_fps));
    EXPECT_EQ(s.bottleneck_stage, "inference");
}

TEST(StageTiming, TiledSummary) {
    EXPECT_FALSE(summarize_frame_timings({{10, 1, 1, 1, 1, 0, 0.2F}}).has_value());
    const auto s = summarize_frame_timings(
        {{10, 1, 1, 1, 1, 0, 0.9F}, {100, 4, 8, 16, 24, 4, 0.2F}, {50, 2, 4, 8, 12, 2, 0.3F}});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->image_count, 2U);
    EXPECT_EQ(s->overlap, 0.2F);
    EXPECT_EQ(s->tiles_per_image.mean, 3.0);
    EXPECT_EQ(s->avg_tile_inference_ms.mean, 4.0);
    EXPECT_EQ(s->avg_tile_postprocess_ms.max, 6.0);
    EXPECT_EQ(s->merge_ms.sum, 6.0);
}

}  // namespace
}  // namespace velmora::metrics
