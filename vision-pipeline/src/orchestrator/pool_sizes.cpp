/*
 * Computes pool and channel sizes for the pipeline from configured depths, checking each sum or
 * product with the compiler overflow builtins. decode_source_shape and decode_source_pool_size
 * report an overflow as an InvalidConfig error. frame_channel_capacities fails on its first two
 * sums but saturates the last one.
 */
#include "velmora/vision-pipeline/orchestrator/pool_sizes.hpp"

#include <limits>
#include <string>

namespace velmora::vision_pipeline {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both helpers return true when the result fits. On overflow the wrapped value is still written to
// out, so callers return before using it.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

Error overflow(const std::string& what) { return Error(ErrorKind::InvalidConfig, what); }

}  // namespace

std::expected<DecodeSourceShape, Error> decode_source_shape(std::uint64_t max_w, std::uint64_t max_h) {
    DecodeSourceShape s;
    // Width is rounded up to even and height is three times max_h. For example, max_w 1919 and
    // max_h 1080 give 1920 × 3240 = 6,220,800 bytes.
    if (!add(max_w, max_w % 2, s.width)) return std::unexpected(overflow("decode source pool width overflow (even max_w)"));
    if (!mul(3, max_h, s.height)) return std::unexpected(overflow("decode source pool height overflow (3·max_h)"));
    if (!mul(s.width, s.height, s.bytes)) {
        return std::unexpected(overflow("decode source pool size overflow (" + std::to_string(s.width) + " × " +
                                        std::to_string(s.height) + " bytes)"));
    }
    return s;
}

std::expected<std::uint64_t, Error> decode_source_pool_size(std::uint64_t capture_depth, std::uint64_t depth,
                                                            std::uint64_t preprocess_depth) {
    std::uint64_t n = 0;
    // Counts one buffer for each capture, pipeline and pre-processing slot, plus one more. For
    // example, 2 + 4 + 1 + 1 = 8.
    if (!add(capture_depth, depth, n) || !add(n, preprocess_depth, n) || !add(n, 1, n)) {
        return std::unexpected(overflow("decode source pool count overflow (capture + depth + preprocess + 1)"));
    }
    return n;
}

std::expected<FrameChannelCapacities, Error> frame_channel_capacities(std::uint64_t capture_depth,
                                                                      std::uint64_t depth, std::uint64_t batch,
                                                                      std::uint64_t mask_depth) {
    FrameChannelCapacities c;
    if (!add(capture_depth, depth, c.decoded)) {
        return std::unexpected(overflow("decoded channel capacity overflow (capture + depth)"));
    }
    if (!add(batch, depth, c.preprocessed)) {
        return std::unexpected(overflow("preprocessed channel capacity overflow (batch + depth)"));
    }
    c.output_sets = c.preprocessed;
    c.raw_output = depth;
    // Unlike the other sums, an overflow here does not fail: the capacity saturates at the largest
    // uint64 value.
    if (!add(depth, mask_depth, c.decoded_output)) c.decoded_output = kMax;
    return c;
}

}  // namespace velmora::vision_pipeline
