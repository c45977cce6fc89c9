/*
 * Tests for `format_session_report` and `format_predictions_summary`. Three helpers build the
 * input: `stats` makes one latency row, `frame` makes one frame's stage samples and inference
 * phases, and `base` assembles a report from them. The detection test compares the whole rendered
 * text. The segmentation test looks for the postprocess block and checks that some lines are
 * absent. The `base` values are chosen to hit unit switches and rounding.
 */
#include "report/session_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::report {
namespace {

namespace vp = velmora::vision_pipeline;

// Mean and median both take `mean`; the four copies of `v` fill the p95, p99, Min and Max columns,
// as the expected tables show (inference: mean 1234.9 gives "1.2ms", v 1000 gives "1.0ms").
vp::StageLatencyStats stats(vp::StageKind kind, double mean, std::uint64_t v) {
    return vp::StageLatencyStats{vp::PipelineStage(kind), 4, mean, mean, 0.0, v, v, v, v};
}

// `decode_us` is recorded under the Nms stage, which the report prints as model_decode; `mask_us`
// is only recorded when `masks` is set.
vp::FrameMeasurement frame(std::uint64_t decode_us, std::uint64_t mask_us, bool masks) {
    vp::FrameMeasurement f;
    f.stages.push_back({vp::PipelineStage(vp::StageKind::Nms), decode_us, 0, std::nullopt, std::nullopt});
    if (masks) f.stages.push_back({vp::PipelineStage(vp::StageKind::MaskDecode), mask_us, 0, std::nullopt, std::nullopt});
    // Phase names and durations are parallel lists; the report prints them as rows nested under
    // inference, with the same value in every column.
    f.inference_phases = vp::InferencePhaseTimings{{"roundtrip", "compute"}, {900, 800}};
    return f;
}

// Every field the header, breakdown, throughput, coverage and trace lines print is set here, so
// both tests share one layout.
SessionReport base(const std::vector<vp::FrameMeasurement>& frames, bool masks) {
    SessionReport r;
    r.model_name = "yolo";
    r.input_width = 640;
    r.input_height = 640;
    r.frames_measured = 4;
    r.warmup_frames = 2;
    r.conf_threshold = 0.25F;
    r.iou_threshold = 0.7F;
    r.frames = frames;
    // The Nms row straddles a unit switch: mean 999999µs prints as "1000.0ms", while v 1000000µs
    // prints as "1.00s".
    r.stage_stats = {stats(vp::StageKind::Capture, 850, 850), stats(vp::StageKind::Inference, 1234.9, 1000),
                     stats(vp::StageKind::Nms, 999999, 1000000)};
    if (masks) r.stage_stats.push_back(stats(vp::StageKind::MaskDecode, 5, 5));
    r.end_to_end = stats(vp::StageKind::EndToEnd, 2000, 2000);
    // Printed in the order mean, min, max, p95, p99; the mean of 30.04 rounds to "30.0 FPS".
    r.fps = {30.04, 29.0, 31.0, 30.5, 30.9};
    r.coverage_mean = 0.991;
    r.coverage_min = 0.95;
    r.trace_path = "out/trace.pftrace";
    return r;
}

// Without MaskDecode samples the Nms row stays a top-level model_decode row and no postprocess row
// appears.
TEST(SessionReport, DetectionModelLayout) {
    const std::vector<vp::FrameMeasurement> frames = {frame(10, 0, false), frame(20, 0, false)};
    SessionReport r = base(frames, false);
    r.frames_below_coverage = 1;
    // CPU fractions print as rounded percentages (0.456 gives 46%); the byte sizes go through
    // `format_size_binary`, so the expected text does not hard-code their format.
    r.system = vp::system::SystemSummary{0.456, 0.9, 1 << 20, 2 << 20, 512, 1024, std::nullopt, std::nullopt, 4.0F, std::nullopt};
    EXPECT_EQ(format_session_report(r),
              "\n"
              "=======================================================================\n"
              "  Velmora Profiler — Session Report\n"
              "  Model:    yolo (640x640)\n"
              "  Duration: 4 frames measured, 2 warmup discarded\n"
              "  Settings: conf=0.25, iou=0.7\n"
              "=======================================================================\n"
              "\n"
              "  Pipeline Stage Breakdown\n"
              "  -----------------------------------------------------------------------\n"
              "  Stage                Mean   Median      p95      p99      Min      Max\n"
              "  capture             850µs    850µs    850µs    850µs    850µs    850µs\n"
              "  inference           1.2ms    1.2ms    1.0ms    1.0ms    1.0ms    1.0ms\n"
              "    roundtrip         900µs    900µs    900µs    900µs    900µs    900µs\n"
              "      compute         800µs    800µs    800µs    800µs    800µs    800µs\n"
              "  model_decode     1000.0ms 1000.0ms    1.00s    1.00s    1.00s    1.00s\n"
              "  -----------------------------------------------------------------------\n"
              "  End-to-end          2.0ms    2.0ms    2.0ms    2.0ms    2.0ms    2.0ms\n"
              "  Throughput      30.0 FPS (min 29.0 / max 31.0 / p95 30.5 / p99 30.9)\n"
              "  Coverage        99.1% (mean)  95.0% (min)\n"
              "  WARNING: 1 frames below 98.0% coverage threshold\n"
              "\n"
              "  System Resources (avg / peak)\n"
              "  -----------------------------------------------------------------------\n"
              "  CPU: 46% / 90%    Memory: " + vp::system::format_size_binary(1 << 20) + " / " +
                  vp::system::format_size_binary(2 << 20) + "    RSS: " + vp::system::format_size_binary(512) + " / " +
                  vp::system::format_size_binary(1024) + "\n"
              "\n"
              "  Trace: out/trace.pftrace\n"
              "=======================================================================\n"
              "\n");
}

// With MaskDecode present, model_decode and mask_decode move under a postprocess row. Each
// postprocess sample is that frame's Nms time plus its MaskDecode time, for example 5 + 5 = 10.
TEST(SessionReport, SegmentationModelSplitsPostprocess) {
    const std::vector<vp::FrameMeasurement> frames = {frame(5, 5, true), frame(10, 10, true), frame(15, 15, true),
                                                      frame(20, 20, true)};
    // `frames_below_coverage` is left as `base` sets it, which must produce no WARNING line.
    const std::string text = format_session_report(base(frames, true));
    // Samples 10, 20, 30, 40: mean 25, median the sample at index 2 (30), p95 and p99 40.
    EXPECT_NE(text.find("  postprocess          25µs     30µs     40µs     40µs     10µs     40µs\n"
                        "    model_decode   1000.0ms 1000.0ms    1.00s    1.00s    1.00s    1.00s\n"
                        "    mask_decode         5µs      5µs      5µs      5µs      5µs      5µs\n"),
              std::string::npos)
        << text;
    // mask_decode may only appear indented under postprocess, never as a top-level row.
    EXPECT_EQ(text.find("\n  mask_decode"), std::string::npos);
    EXPECT_EQ(text.find("WARNING"), std::string::npos);

    // Only the header with the path and the closing total are pinned down; the per-frame text
    // between them is left free.
    const std::string summary =
        format_predictions_summary(std::filesystem::path("out/predictions.parquet"), base(frames, true), std::nullopt, 12);
    EXPECT_TRUE(summary.starts_with("Predictions: out/predictions.parquet\n\n"));
    EXPECT_TRUE(summary.ends_with("\n\nTotal detections across all frames: 12\n"));
}

}  // namespace
}  // namespace velmora::report
