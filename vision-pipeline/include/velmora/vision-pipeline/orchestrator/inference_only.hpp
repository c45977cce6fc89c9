#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/system/monitor.hpp"

namespace velmora::vision_pipeline {

/// Where the model-only loop leaves what it collects; every member belongs to the session.
struct InferenceOnlyCollectors {
    /// One entry per measured iteration: what `take_delegate_report` handed over.
    std::vector<std::optional<std::string>>& delegate_reports;
    /// One entry per measured iteration whose `layer_timings` was not empty.
    std::vector<std::vector<inference::LayerTiming>>& layer_timings;
    /// One total per engine phase, prepared by the session; each iteration adds its phases.
    std::vector<std::chrono::nanoseconds>& phase_totals;
    /// Copied into every measurement.
    const std::vector<std::string>& phase_names;
    /// Optional: one event per measurement and per system sample.
    EventCallback* events;
    std::vector<FrameMeasurement>& measurements;
    /// Optional.
    system::SystemMonitor* monitor;
    std::vector<system::SystemSample>& system_samples;
};

/// Runs the engine alone: zero-fills every slot's inputs once, keeps all slots busy back to back,
/// drops `warmup` completions and measures the next `iterations`. A set stop flag ends the
/// submissions; what is in flight is still completed. Fails with the first `submit` or `wait` error.
Result<void> run_inference_only(inference::InferenceBackend& engine, std::uint64_t iterations, std::uint64_t warmup,
                                std::chrono::steady_clock::time_point start,
                                const std::shared_ptr<std::atomic<bool>>& stop, InferenceOnlyCollectors collectors);

}  // namespace velmora::vision_pipeline
