#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline {

/// The depths a run asks for, before the engine has its say.
struct TopologyRequest {
    std::uint64_t capture_depth = 1;
    std::uint64_t preprocess_depth = 1;
    std::uint64_t mask_depth = 1;
    std::uint64_t decoder_count = 0;
    bool decoder_present = false;
    bool tiling = false;
    bool zero_copy_input = false;
};

/// The pipeline's shape as the run uses it.
struct ResolvedTopology {
    std::uint64_t capture_depth = 1;
    inference::PixelFormat input_pixel_format{};
    inference::ElementType input_dtype{};
    std::uint64_t pipeline_slots = 1;
    std::uint64_t batch = 1;
    std::uint64_t preprocess_depth = 1;
    /// The engine's input element count for zero-copy batched input, else 0.
    std::uint64_t batch_input_elements = 0;
    std::uint64_t postprocess_depth = 1;
    std::uint64_t mask_depth = 1;
    bool output_zero_copy = false;
    std::uint64_t inflight_cap = 1;
    std::optional<std::uint64_t> host_cores;
    std::string timing_basis;

    /// The "config" event's record.
    PipelineTopology event_record(std::uint64_t expected_frames) const;
};

/// Resolves the depths against the engine, asking it in a fixed order: input_pixel_format(0),
/// input_dtype(0), num_slots, batch_size, input_element_count(0) (only for a batch of 2 or more with
/// zero-copy input), output_zero_copy, reserved_slots (only with zero-copy outputs), timing_basis.
ResolvedTopology resolve_topology(const TopologyRequest& request, const inference::InferenceBackend& engine);

/// CPUs available to this process; nothing when the system cannot tell.
std::optional<std::uint64_t> available_cpu_count();

}  // namespace velmora::vision_pipeline
