/*
 * Checks that debug_string renders each kind of PipelineEvent as one line of text. The variant
 * name wraps its record, and fields appear in declaration order as `name: value`. Unset optionals
 * print as None and set ones as Some(...), strings are quoted with escapes, and fields left at
 * their defaults are printed too, so each expected string pins every field of its record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::vision_pipeline {
namespace {

TEST(EventDebug, RecordsShowTheirMembersInOrder) {
    struct Case {
        PipelineEvent event;
        const char* text;
    };
    FrameMeasurement frame;
    frame.frame_id = 3;
    // Of the two byte counts only input_bytes is set, so the expected text shows Some(100) beside
    // None.
    frame.stages.push_back(StageTiming{PipelineStage(StageKind::Nms), 12, 34, 100, std::nullopt});
    frame.total_us = 12;
    frame.stages_sum_us = 12;
    // A whole-number double keeps its decimal point in the output (1.0, not 1), just as the unset
    // doubles print as 0.0.
    frame.coverage_pct = 1.0;
    frame.inference_phases = InferencePhaseTimings{{"compute"}, {7}};
    system::SystemSample sample;
    // A NaN utilization must appear as NaN inside the list rather than breaking the formatting.
    sample.cpu_utilization = {0.5f, std::nanf("")};
    // A negative reading keeps its sign in the output: temp_mc: -1500.
    sample.temperatures.push_back({"cpu0", -1500});
    // The quotes inside the rail label must come out backslash-escaped within the quoted label.
    sample.power.rails.push_back({"VDD \"in\"", 4.25f, system::RailKind::Total});
    RunCompletion done;
    done.iterations = 2;
    done.mean_ms = 1.5;
    done.trace_path = "out/trace.pftrace";
    const Case cases[] = {
        {PipelineEvent{PipelineTopology{1, 2, 3, 4, 1, std::nullopt}},
         "Config(PipelineTopology { capture_depth: 1, pipeline_slots: 2, preprocess_depth: 3, postprocess_depth: 4, "
         "mask_depth: 1, expected_frames: None })"},
        {PipelineEvent{frame},
         "Iteration(FrameMeasurement { frame_id: 3, stages: [StageTiming { stage: Nms, duration_us: 12, "
         "timestamp_ns: 34, input_bytes: Some(100), output_bytes: None }], total_us: 12, stages_sum_us: 12, "
         "coverage_pct: 1.0, unmeasured_us: 0, arrival_ns: 0, inference_phases: Some(InferencePhaseTimings { "
         "names: [\"compute\"], durations_us: [7] }), is_tiled: false })"},
        {PipelineEvent{sample},
         "System(SystemSample { timestamp_ns: 0, cpu_utilization: [0.5, NaN], process_cpu_pct: 0.0, "
         "memory_used_bytes: 0, process_rss_bytes: 0, memory_total_bytes: 0, temperatures: [ThermalReading { "
         "zone: \"cpu0\", temp_mc: -1500 }], power: PowerReading { rails: [PowerRail { label: \"VDD \\\"in\\\"\", "
         "watts: 4.25, kind: Total }] } })"},
        {PipelineEvent{PipelineEvent::Warning{"line\nbreak"}}, "Warning { message: \"line\\nbreak\" }"},
        {PipelineEvent{PipelineEvent::Finalizing{}}, "Finalizing"},
        {PipelineEvent{done},
         "Complete(RunCompletion { iterations: 2, mean_ms: 1.5, p95_ms: 0.0, p99_ms: 0.0, min_ms: 0.0, max_ms: 0.0, "
         "total_time_ms: 0.0, fps: FpsStats { mean: 0.0, min: 0.0, max: 0.0, p95: 0.0, p99: 0.0 }, "
         "skipped_frames: 0, total_frames: 0, trace_path: \"out/trace.pftrace\" })"},
    };
    // Exact string equality means any reordered, renamed or extra field fails the case.
    for (const auto& c : cases) EXPECT_EQ(debug_string(c.event), c.text);
}

}  // namespace
}  // namespace velmora::vision_pipeline
