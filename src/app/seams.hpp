#pragma once

// The services the program's commands call in other parts of the program and the pipeline library,
// each behind one function so that the command code does not change when a service's home does.

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

namespace velmora::app::seams {

/// The directory of a validation session under the cache root (the id reduced to one safe name).
Result<std::filesystem::path> validation_cache_dir(std::string_view session_id);

/// Runs one profiling session on the calling thread with the given event callbacks.
std::expected<vision_pipeline::RunResult, vision_pipeline::Error> start_session(
    vision_pipeline::SessionConfig config, std::vector<std::unique_ptr<vision_pipeline::EventCallback>> callbacks);

}  // namespace velmora::app::seams
