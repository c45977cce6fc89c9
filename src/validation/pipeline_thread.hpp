#pragma once

// The body of a Studio run's pipeline thread: the run's event callbacks, and for a run validated
// while it runs, the validation sink, the mask bitmaps it needs and the engine-metadata hook.

#include <expected>
#include <memory>
#include <optional>

#include "validation/worker.hpp"
#include "velmora/validator/system_collector.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::validation {

/// Runs the session on the calling thread. Callbacks: the console inference progress, then the
/// collector's sample callback when a collector is given. With a metadata sender the run streams to
/// `sink` (its only extra sink), carries mask bitmaps and sends its `EngineMetadata` through the
/// hook; its paths are checked first ("Model not found: {}", "Images directory not found: {}").
/// Without one, `sink` is dropped and the run takes no sinks. Returns what the session returns.
std::expected<vision_pipeline::RunResult, vision_pipeline::PipelineError> studio_pipeline_thread(
    vision_pipeline::SessionConfig config, std::unique_ptr<ValidationSink> sink,
    std::optional<MetadataSender> metadata, std::optional<validator::SystemCollector> collector);

}  // namespace velmora::validation
