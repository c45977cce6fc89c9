// The run's timing inputs: basis names, the postprocess window made of two records, saturating
// ends, and the concurrency report of a run without frames.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "studio/run_timing.hpp"

namespace velmora::studio {
namespace {

namespace vp = velmora::vision_pipeline;
namespace m = velmora::metrics;
using vp::StageKind;

// The start is in nanoseconds but the duration in microseconds, so an end is start + 1000 ×
// duration.
vp::StageTiming timing(StageKind kind, std::uint64_t start_ns, std::uint64_t duration_us) {
    vp::StageTiming t;
    t.stage = vp::PipelineStage(kind);
    t.timestamp_ns = start_ns;
    t.duration_us = duration_us;
    return t;
}

vp::FrameMeasurement frame(std::vector<vp::StageTiming> stages) {
    vp::FrameMeasurement f;
    f.stages = std::move(stages);
    return f;
}

// Only exact names map to a kind: a trailing space, a capital letter or an empty text gives Other.
// Only the isolated bases keep compute_ms.
TEST(RunTopology, BasisIsNamedExactlyAndOnlyIsolatedBasesKeepTheComputeTime) {
    using Kind = m::TimingBasisKind;
    struct Case {
        const char* basis;
        Kind kind;
        bool compute;
    };
    const Case cases[] = {{"host-isolated", Kind::HostIsolated, true},
                          {"device-isolated", Kind::DeviceIsolated, true},
                          {"opaque", Kind::Opaque, false},
                          {"host-isolated ", Kind::Other, false},
                          {"Opaque", Kind::Other, false},
                          {"", Kind::Other, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.basis);
        vp::PipelineOutcome run;
        run.timing_basis = c.basis;
        run.inference_compute_avg_ms = 2.5;
        run.inflight_cap = 3;
        run.preprocess_depth = 2;
        run.pipeline_slots = 4;
        run.postprocess_depth = 5;
        const auto hints = runtime_topology_from_run(run);
        EXPECT_EQ(hints.timing_basis_kind, c.kind);
        EXPECT_EQ(hints.compute_ms.has_value(), c.compute);
        using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
        // inflight_cap becomes the inference cap; the preprocess, slot and postprocess depths
        // become workers in that order.
        EXPECT_EQ(hints.caps, (Pairs{{"inference", 3}}));
        EXPECT_EQ(hints.workers, (Pairs{{"preprocess", 2}, {"inference", 4}, {"postprocess", 5}}));
    }
}

TEST(ExecutionWindows, FirstRecordPerStageAndPostprocessSpansDecodeAndMasks) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Worked ends: capture 100 + 1×1000 = 1100 and inference 2000 + 2000 = 4000. Postprocess runs
    // from the Nms start at 4000 to the mask end 4500 + 1000 = 5500, and the empty frame adds
    // nothing.
    const std::vector<vp::FrameMeasurement> frames{
        // Two capture records: only the first counts; decode and masks overlap into one window.
        frame({timing(StageKind::Capture, 100, 1), timing(StageKind::Capture, 5000, 1),
               timing(StageKind::Inference, 2000, 2), timing(StageKind::MaskDecode, 4500, 1),
               timing(StageKind::Nms, 4000, 1)}),
        frame({}),
        // Masks only; an end past the largest value saturates.
        frame({timing(StageKind::MaskDecode, 10, 3), timing(StageKind::Preprocess, kMax - 10, 1)}),
        frame({timing(StageKind::Preprocess, 0, kMax)}),
    };
    // Windows come in stage order regardless of record order. kMax−10 plus 1000 and 0 plus kMax
    // microseconds both saturate at kMax, while 10 + 3000 gives 3010.
    const std::vector<m::NamedInterval> expected{{"capture", 100, 1100},     {"inference", 2000, 4000},
                                                 {"postprocess", 4000, 5500}, {"preprocess", kMax - 10, kMax},
                                                 {"postprocess", 10, 3010},   {"preprocess", 0, kMax}};
    EXPECT_EQ(execution_windows_from_run(frames), expected);
    // No frames give no windows.
    EXPECT_TRUE(execution_windows_from_run({}).empty());
}

// Without measurements the report is absent even though depths are set. With frames there is one
// row per stage that has windows (only capture and inference here), and `reserved` comes from
// capture_depth and inflight_cap.
TEST(StageQueueTimings, AbsentWithoutFramesAndOneRowPerStageWithWindows) {
    vp::PipelineOutcome run;
    run.capture_depth = 2;
    run.inflight_cap = 1;
    EXPECT_FALSE(stage_queue_timings_from_run(run).has_value());
    run.measurements = {frame({timing(StageKind::Capture, 0, 10), timing(StageKind::Inference, 10'000, 5)}),
                        frame({timing(StageKind::Capture, 10'000, 10), timing(StageKind::Inference, 20'000, 5)})};
    const auto report = stage_queue_timings_from_run(run);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->stages.size(), 2U);
    EXPECT_EQ(report->stages[0].stage, "capture");
    EXPECT_EQ(report->stages[0].reserved, 2U);
    EXPECT_EQ(report->stages[1].stage, "inference");
    EXPECT_EQ(report->stages[1].reserved, 1U);
}

}  // namespace
}  // namespace velmora::studio
