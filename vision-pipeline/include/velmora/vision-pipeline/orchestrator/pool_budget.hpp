#pragma once

// The memory a run's buffer pools will take, checked against what the system has available before
// any pool buffer is allocated: depths or pictures that cannot fit end the run at once instead of
// growing it until the kernel steps in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "velmora/vision-pipeline/error.hpp"
#include "velmora/vision-pipeline/orchestrator/frame_source.hpp"
#include "velmora/vision-pipeline/orchestrator/pool_sizes.hpp"

namespace velmora::vision_pipeline {

struct SessionConfig;
namespace inference {
class InferenceBackend;
}

/// The stage depths of a run: each configured count, else the platform's preference for the model,
/// else the host-based fallback, at least 1; the inference depth (0: at least 2 and the engine's
/// slots) is clamped to the engine's maximum. The post-processing count is what is asked for; the
/// decoders built may be fewer.
struct StageDepthChoice {
    std::uint64_t inference = 1;
    std::uint64_t capture = 1;
    std::uint64_t preprocess = 1;
    std::uint64_t postprocess = 1;
    std::uint64_t mask = 1;
};
StageDepthChoice resolve_stage_depths(const SessionConfig& config, const inference::InferenceBackend& engine);

/// What the buffer pools of a run hold, and the depths and pictures that decide it.
struct PoolDemand {
    std::uint64_t capture_depth = 1;
    std::uint64_t inference_depth = 1;
    std::uint64_t preprocess_depth = 1;
    std::uint64_t decode_buffers = 0;   ///< capture_depth + D + preprocess_depth + 1
    DecodeSourceShape decode_buffer;    ///< sized for the largest width and height of the run
    std::uint64_t max_width = 0;
    std::uint64_t max_height = 0;
    std::uint64_t input_sets = 0;       ///< engine input tensors of the destination sets
    std::uint64_t input_set_bytes = 0;
    std::uint64_t output_sets = 0;      ///< host output sets (none with zero-copy outputs)
    std::uint64_t output_set_bytes = 0;
    std::optional<ImageSize> largest_image;
};

/// The pools' total bytes, saturating at the largest 64-bit value.
std::uint64_t pool_bytes(const PoolDemand& demand);

/// Compares the pools' total with "MemAvailable:" of `root`/proc/meminfo. A total above it is an
/// `InvalidConfig` error naming the depth options, the buffer size and the largest picture; when the
/// kernel does not report the figure, nothing is refused.
std::expected<void, Error> check_pools_fit(const PoolDemand& demand, const std::filesystem::path& root = "/");

/// The pools of a run with images over `extent`, with the depths resolved as the session resolves
/// them and the topology the pipeline gives them. Fails as `decode_source_shape` and
/// `decode_source_pool_size` do.
std::expected<PoolDemand, Error> session_pool_demand(const SessionConfig& config,
                                                     const inference::InferenceBackend& engine,
                                                     const BoundedExtent& extent, std::optional<ImageSize> largest);

}  // namespace velmora::vision_pipeline
