/*
 * Tests the occupancy analysis. stage_occupancy folds a stage's time windows into active-worker
 * statistics against its reserved worker count. stage_concurrency_reports adds a matching queue
 * row and a verdict per stage, and concurrency_report_from_trace maps parsed trace slices onto
 * stages and reserved counts. The last test writes slices through the pipeline trace writer, reads
 * the file back with read_perfetto_trace, and checks that slices on one thread count as one
 * worker.
 */
#include "velmora/metrics/occupancy.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "velmora/common/log.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace velmora::metrics {
namespace {

// Window bounds are in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000;

TEST(Occupancy, OneWindowAgainstTwoWorkers) {
    // One worker is active the whole time on two reserved: mean 1 and half the workers idle. The
    // histogram, indexed by active count, puts all time at 1. An empty window list gives no
    // result.
    const auto o = stage_occupancy({{"capture", 0, 10 * kMs}}, 2);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(*o, (StageOccupancy{2, 1.0, 1, 0.0, 0.0, 0.5, {0.0, 1.0}}));
    EXPECT_FALSE(stage_occupancy({}, 2).has_value());
}

TEST(Occupancy, OverlappingWindowsAndTouchingWindows) {
    const auto o = stage_occupancy({{"p", 0, 10 * kMs}, {"p", 5 * kMs, 15 * kMs}}, 1);
    ASSERT_TRUE(o.has_value());
    // Over 0..15 ms one window is open for 10 ms and two for 5 ms. That gives a mean of (10 + 2 x
    // 5) / 15 = 1.3333 and a histogram of 10/15 and 5/15, rounded to four decimals.
    EXPECT_EQ(o->mean_active, 1.3333);
    EXPECT_EQ(o->peak_active, 2U);
    EXPECT_EQ(o->saturated_frac, 1.0);
    EXPECT_EQ(o->idle_worker_frac, 0.0);  // more open than reserved: no worker idle, never a negative share
    EXPECT_EQ(o->histogram, (std::vector<double>{0.0, 0.6667, 0.3333}));
    // Windows that touch end to start do not overlap, so the peak stays 1.
    EXPECT_EQ(stage_occupancy({{"p", 0, 5}, {"p", 5, 10}}, 1)->peak_active, 1U);
}

TEST(Occupancy, VerdictRules) {
    const std::vector<NamedInterval> overlapping = {{"preprocess", 0, 10 * kMs}, {"preprocess", 5 * kMs, 15 * kMs}};
    const std::vector<std::pair<std::string, std::uint32_t>> stages = {{"preprocess", 1}};
    const QueueStats decoded{"decoded", 4, 3.0, 4, 0.6, 0.0};
    // Two open windows against one reserved worker, with the decoded queue given, is
    // UnderReserved; without the queue it is Balanced.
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
    // Both rows share the raw_output channel. The first, with capacity 2 and a NaN empty_frac, is
    // attached, and the verdict stays Balanced.
    rows = stage_concurrency_reports({{"model_decode", 0, 10 * kMs}}, {{"model_decode", 4}}, {first, second});
    EXPECT_EQ(rows[0].queue->capacity, 2U);
    EXPECT_TRUE(std::isnan(rows[0].queue->empty_frac));
    EXPECT_EQ(rows[0].verdict, OccupancyVerdict::Balanced);
}

TEST(Occupancy, ReportFromTrace) {
    ParsedTrace t;
    // Only postprocess and mask_encode slices, so there are no stage rows and no report.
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
    // copy_from_device and infer_submit both land in the inference row, and their overlap at 2..4
    // gives a peak of 2. Rows come in capture, preprocess, inference order.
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
    // Starts run from 240 down to 0, so the windows arrive unsorted.
    for (std::uint64_t i = 0; i < 25; ++i) many.stage_slices.push_back({i, "capture", (24 - i) * 10, (24 - i) * 10 + 5});
    const auto m = concurrency_report_from_trace(many);
    ASSERT_TRUE(m.has_value());
    // Windows 5..19: span from 50 to 195, busy 75 of 145.
    EXPECT_EQ((*m)[0].occupancy.mean_active, std::nearbyint(75.0 / 145.0 * 10000) / 10000);
}

// One Inference thread whose wait slice encloses the output copy that follows it, and two
// Pre-processing threads that overlap each other: the thread's own slices are one worker, the
// two threads are two.
TEST(Occupancy, SlicesOfOneThreadCountAsOneWorker) {
    namespace vt = velmora::vision_pipeline::trace;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("occupancy-" + std::to_string(::getpid()) + ".pftrace");
    auto sink = vt::TraceSink::create(path);
    ASSERT_TRUE(sink.has_value());
    vt::TraceLayers layers = vt::make_trace_layers(*sink);
    {
        log::ScopedLayers scope({layers.timeline_layer});
        // The configuration is emitted inside the scope so the timeline layer records it.
        vt::emit_pipeline_config(1, 1, 2, 1, 1, 1, 1, 0, std::nullopt, "host-isolated", std::nullopt);
        for (std::uint64_t f = 0; f < 4; ++f) {
            const std::uint64_t t = 1000 + f * 200;
            // infer_wait spans t+20..t+100 and encloses copy_from_device at t+90..t+100 on the
            // same thread. preprocess lasts 300 ns every 200 ns on alternating threads, so
            // consecutive frames overlap.
            layers.writer->write_slice("infer_submit", "Inference", t, t + 20, {});
            layers.writer->write_slice("copy_from_device", "Inference", t + 90, t + 100, {});
            layers.writer->write_slice("infer_wait", "Inference", t + 20, t + 100, {});
            layers.writer->write_slice("preprocess", f % 2 == 0 ? "Pre-processing 0" : "Pre-processing 1", t,
                                       t + 300, {});
        }
    }
    // The writer is closed before the file is read back.
    layers.writer->close();
    auto trace = read_perfetto_trace(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(trace.has_value()) << trace.error().format_chain();
    ASSERT_EQ(trace->stage_slice_tracks.size(), trace->stage_slices.size());

    const auto report = concurrency_report_from_trace(*trace);
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->size(), 2U);
    const StageOccupancy& pre = (*report)[0].occupancy;
    const StageOccupancy& infer = (*report)[1].occupancy;
    EXPECT_EQ((*report)[1].stage, "inference");
    // The nested slices on the one inference thread count as one worker: peak 1, and histogram
    // entries for 0 and 1 only.
    EXPECT_EQ(infer.peak_active, 1U);
    EXPECT_EQ(infer.histogram.size(), 2U);
    EXPECT_EQ(pre.peak_active, 2U);
    for (const auto& row : *report) {
        EXPECT_GE(row.occupancy.idle_worker_frac, 0.0) << row.stage;
        EXPECT_LE(row.occupancy.idle_worker_frac, 1.0) << row.stage;
        EXPECT_LE(row.occupancy.mean_active, row.reserved) << row.stage;
    }
}

}  // namespace
}  // namespace velmora::metrics
