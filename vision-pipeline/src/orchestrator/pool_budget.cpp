/*
 * Estimates how much memory a session's buffer pools will need before they are allocated, and
 * refuses the run when that exceeds MemAvailable. resolve_stage_depths picks worker counts from
 * the config, the engine and the platform's per-model preferences. session_pool_demand turns those
 * counts into the number and byte size of decode buffers, input sets and output sets. pool_bytes
 * multiplies and sums them with saturating arithmetic, and check_pools_fit compares the total with
 * the available memory and names the depth options to lower.
 */
#include "velmora/vision-pipeline/orchestrator/pool_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>
#include <thread>

#include "velmora/tensor/element.hpp"
#include "velmora/vision-pipeline/inference/backend.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/stage_depths.hpp"
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"
#include "velmora/vision-pipeline/system/monitor.hpp"

namespace velmora::vision_pipeline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// On overflow the result clamps to the maximum instead of wrapping, so an oversized demand still
// compares as too large.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

// The size is the element size times every dimension; for example, U8 [1, 640, 640, 3] gives
// 1,228,800 bytes. An empty shape yields just the element size.
std::uint64_t tensor_bytes(std::span<const std::uint64_t> shape, tensor::ElementType type) {
    std::uint64_t n = tensor::element_size(type);
    for (const std::uint64_t d : shape) n = sat_mul(n, d);
    return n;
}

/// "512.0 MiB", "14.2 GiB": what a user compares with `free -h`.
std::string byte_text(std::uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    // Values at or above 1 GiB print in GiB and anything smaller in MiB; for example, 536,870,912
    // prints as "512.0 MiB".
    if (bytes >= (1ULL << 30)) return fmt::format("{:.1f} GiB", b / static_cast<double>(1ULL << 30));
    return fmt::format("{:.1f} MiB", b / static_cast<double>(1ULL << 20));
}

// The worker counts as the session resolves them: the configured value, else the platform's
// preference, else the fallback; at least 1.
std::uint64_t resolve_depth(std::uint64_t configured, std::optional<std::uint64_t> preferred, std::uint64_t fallback) {
    // A configured value of 0 means unset. For example, configured 0, no preference and fallback 4
    // give 4, while an explicit 0 preference is still raised to 1.
    return std::max<std::uint64_t>(configured != 0 ? configured : preferred.value_or(fallback), 1);
}

std::uint64_t host_cores() {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown; that case is treated as one core.
    return n == 0 ? 1 : n;
}

std::string largest_text(const PoolDemand& d) {
    // With no known largest image, the message gets no extra suffix.
    if (!d.largest_image) return "";
    return fmt::format(" (the largest is {}, {}\u00d7{})", d.largest_image->path.string(), d.largest_image->width,
                       d.largest_image->height);
}

}  // namespace

std::uint64_t pool_bytes(const PoolDemand& d) {
    std::uint64_t total = sat_mul(d.decode_buffers, d.decode_buffer.bytes);
    total = sat_add(total, sat_mul(d.input_sets, d.input_set_bytes));
    return sat_add(total, sat_mul(d.output_sets, d.output_set_bytes));
}

std::expected<void, Error> check_pools_fit(const PoolDemand& d, const std::filesystem::path& root) {
    const std::optional<std::uint64_t> available = system::read_memory_available(root);
    const std::uint64_t needed = pool_bytes(d);
    // If MemAvailable cannot be read, the check passes; a demand exactly equal to what is
    // available also passes.
    if (!available || needed <= *available) return {};
    return std::unexpected(Error(
        ErrorKind::InvalidConfig,
        fmt::format("Failed to fit the buffer pools in the memory available: they need {}, {} is available "
                    "(MemAvailable). --capture-depth {}, --inference-depth {} and --preprocess-depth {} make {} decode "
                    "buffers of {} each, sized for pictures up to {}\u00d7{}{}; lower these depths, or leave out the "
                    "largest pictures with VELMORA_MAX_IMAGE_PIXELS",
                    byte_text(needed), byte_text(*available), d.capture_depth, d.inference_depth, d.preprocess_depth,
                    d.decode_buffers, byte_text(d.decode_buffer.bytes), d.max_width, d.max_height, largest_text(d))));
}

StageDepthChoice resolve_stage_depths(const SessionConfig& config, const inference::InferenceBackend& engine) {
    StageDepthChoice d;
    const std::uint64_t requested =
        config.inference_depth != 0 ? config.inference_depth : std::max<std::uint64_t>(2, engine.num_slots());
    d.inference = std::max<std::uint64_t>(1, std::min<std::uint64_t>(requested, engine.max_inference_depth()));
    const std::uint64_t cores = host_cores();
    const auto target = inference::classify_model_target(inference::detect_soc_slug(), config.model_path,
                                                         config.provider);
    // The fallbacks scale with the core count. For example, 8 cores give capture 4 and mask 2, and
    // 1 core gives capture 1 and mask 1; preprocess always falls back to 4.
    d.capture = resolve_depth(config.capture_depth, target.capture_depth, std::min<std::uint64_t>(cores, 4));
    d.preprocess = resolve_depth(config.preprocess_depth, target.preprocess_depth, 4);
    d.postprocess = resolve_depth(config.postprocess_depth, target.postprocess_depth, std::min<std::uint64_t>(cores, 4));
    d.mask = resolve_depth(config.mask_depth, target.mask_depth, std::min<std::uint64_t>(cores, 2));
    return d;
}

std::expected<PoolDemand, Error> session_pool_demand(const SessionConfig& config,
                                                     const inference::InferenceBackend& engine,
                                                     const BoundedExtent& extent, std::optional<ImageSize> largest) {
    PoolDemand d;
    const StageDepthChoice depths = resolve_stage_depths(config, engine);
    d.inference_depth = depths.inference;
    d.capture_depth = depths.capture;
    const std::uint64_t batch = std::max<std::uint64_t>(1, engine.batch_size());
    // A device batch is assembled by one Pre-processing thread.
    d.preprocess_depth = batch >= 2 ? 1 : depths.preprocess;

    auto shape = decode_source_shape(extent.max_width, extent.max_height);
    if (!shape) return std::unexpected(shape.error());
    auto buffers = decode_source_pool_size(d.capture_depth, d.inference_depth, d.preprocess_depth);
    if (!buffers) return std::unexpected(buffers.error());
    d.decode_buffer = *shape;
    d.decode_buffers = *buffers;
    d.max_width = extent.max_width;
    d.max_height = extent.max_height;
    d.largest_image = std::move(largest);

    // Input sets are max(1, batch, inference depth); for example, batch 1 with depth 3 gives 3
    // sets.
    d.input_sets = std::max<std::uint64_t>({1, batch, d.inference_depth});
    d.input_set_bytes = tensor_bytes(engine.input_shape(0), engine.input_dtype(0));
    // With zero-copy output, no output sets are counted, and both fields keep PoolDemand's
    // defaults.
    if (!engine.output_zero_copy()) {
        d.output_sets = sat_add(batch, d.inference_depth);
        for (std::size_t i = 0; i < engine.num_outputs(); ++i) {
            // One output set holds every output tensor, so its size is the sum of all their byte
            // sizes.
            d.output_set_bytes = sat_add(d.output_set_bytes, tensor_bytes(engine.output_shape(i), engine.output_dtype(i)));
        }
    }
    return d;
}

}  // namespace velmora::vision_pipeline
