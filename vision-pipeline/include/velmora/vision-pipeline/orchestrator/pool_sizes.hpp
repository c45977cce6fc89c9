#pragma once

#include <cstdint>
#include <expected>

#include "velmora/vision-pipeline/error.hpp"

namespace velmora::vision_pipeline {

/// The shape of one decode source tensor: an 8-bit grey image used as raw storage for any decoded
/// image of up to max_w × max_h pixels at up to three bytes per pixel.
struct DecodeSourceShape {
    std::uint64_t width = 0;   ///< max_w rounded up to even
    std::uint64_t height = 0;  ///< 3 · max_h
    std::uint64_t bytes = 0;   ///< width × height
    friend bool operator==(const DecodeSourceShape&, const DecodeSourceShape&) = default;
};

/// The decode source tensor shape for the largest image of a run. Every step is checked: an even
/// rounding, a 3·max_h or a width × height that does not fit in 64 bits is an `InvalidConfig` error
/// naming the step, never a wrapped (too small) buffer.
std::expected<DecodeSourceShape, Error> decode_source_shape(std::uint64_t max_w, std::uint64_t max_h);

/// Buffers in the decode source pool: capture_depth + D + preprocess_depth + 1, checked.
std::expected<std::uint64_t, Error> decode_source_pool_size(std::uint64_t capture_depth, std::uint64_t depth,
                                                            std::uint64_t preprocess_depth);

/// The capacities of the frame channels of a run.
struct FrameChannelCapacities {
    std::uint64_t decoded = 0;         ///< capture_depth + D
    std::uint64_t preprocessed = 0;    ///< batch + D
    std::uint64_t raw_output = 0;      ///< D (0: a rendezvous channel)
    std::uint64_t decoded_output = 0;  ///< D + mask_depth, saturating
    std::uint64_t output_sets = 0;     ///< batch + D
    friend bool operator==(const FrameChannelCapacities&, const FrameChannelCapacities&) = default;
};

/// The frame channel capacities; sums that do not fit in 64 bits are an `InvalidConfig` error
/// (the decoded_output sum saturates instead).
std::expected<FrameChannelCapacities, Error> frame_channel_capacities(std::uint64_t capture_depth,
                                                                      std::uint64_t depth, std::uint64_t batch,
                                                                      std::uint64_t mask_depth);

}  // namespace velmora::vision_pipeline
