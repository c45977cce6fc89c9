#pragma once

// From a finished run to the timing inputs of its evaluation and metrics: the runtime topology
// (timing basis, in-flight cap and stage workers), the per-frame execution windows and the stage
// queue timings. Pure conversions.

#include <optional>
#include <span>
#include <vector>

#include "velmora/metrics/concurrency.hpp"
#include "velmora/metrics/timing.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::studio {

/// The basis named exactly "device-isolated", "host-isolated" or "opaque" (any other text is
/// Other); the mean compute time only for the isolated bases; the inference in-flight cap; the
/// preprocess, inference and postprocess workers.
metrics::StageParallelismHints runtime_topology_from_run(const vision_pipeline::PipelineOutcome& run);

/// Per frame in order: "capture", "preprocess", "inference" from each stage's first record, and
/// "postprocess" spanning the first model-decode and mask-materialisation records. Ends saturate.
std::vector<metrics::NamedInterval> execution_windows_from_run(
    std::span<const vision_pipeline::FrameMeasurement> frames);

/// The worker-concurrency report of the run's capture, preprocess, inference, model_decode and
/// materialize_masks windows against their worker counts and the run's queue statistics; absent
/// when no stage has a window.
std::optional<metrics::ConcurrencyReport> stage_queue_timings_from_run(const vision_pipeline::PipelineOutcome& run);

}  // namespace velmora::studio
