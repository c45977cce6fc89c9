/*
 * Turns a TopologyRequest and the engine's properties into concrete stage depths, channel limits
 * and flags. Every depth and slot count is raised to at least 1.
 */
#include "velmora/vision-pipeline/orchestrator/topology.hpp"

#include <sched.h>

#include <algorithm>

namespace velmora::vision_pipeline {

PipelineTopology ResolvedTopology::event_record(std::uint64_t expected_frames) const {
    return PipelineTopology{capture_depth, pipeline_slots, preprocess_depth, postprocess_depth, mask_depth,
                            expected_frames};
}

std::optional<std::uint64_t> available_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs in the calling thread's affinity mask. Returns none when the query fails or
    // reports no CPU.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

ResolvedTopology resolve_topology(const TopologyRequest& request, const inference::InferenceBackend& engine) {
    ResolvedTopology t;
    t.capture_depth = std::max<std::uint64_t>(1, request.capture_depth);
    t.input_pixel_format = engine.input_pixel_format(0);
    t.input_dtype = engine.input_dtype(0);
    t.pipeline_slots = std::max<std::uint64_t>(1, engine.num_slots());
    t.batch = std::max<std::uint64_t>(1, engine.batch_size());
    // With a device batch, pre-processing is fixed to one thread. Zero-copy input also sets the
    // slice size to the engine's input element count.
    if (t.batch >= 2) {
        // A device batch is assembled by one Pre-processing thread.
        t.preprocess_depth = 1;
        if (request.zero_copy_input) t.batch_input_elements = engine.input_element_count(0);
    } else {
        t.preprocess_depth = std::max<std::uint64_t>(1, request.preprocess_depth);
    }
    t.postprocess_depth = std::max<std::uint64_t>(1, request.decoder_count);
    // A mask depth above 1 is only taken when not tiling, a decoder is present and at least 2 was
    // asked for.
    t.mask_depth = !request.tiling && request.decoder_present && request.mask_depth >= 2 ? request.mask_depth : 1;
    t.output_zero_copy = engine.output_zero_copy();
    if (t.output_zero_copy) {
        const std::uint64_t reserved = engine.reserved_slots();
        // Zero-copy output keeps reserved slots out of flight, but never goes below 1. For
        // example, 4 slots with 1 reserved give 3, and 2 slots with 3 reserved give 1.
        t.inflight_cap = std::max<std::uint64_t>(1, t.pipeline_slots > reserved ? t.pipeline_slots - reserved : 0);
    } else {
        t.inflight_cap = t.pipeline_slots;
    }
    t.host_cores = available_cpu_count();
    t.timing_basis = std::string(engine.timing_basis());
    return t;
}

}  // namespace velmora::vision_pipeline
