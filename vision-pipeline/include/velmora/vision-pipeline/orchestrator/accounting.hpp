#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/vision-pipeline/error.hpp"

namespace velmora::vision_pipeline {

/// What each stage reported after the joins.
struct FrameCounts {
    std::uint64_t expected = 0;
    std::uint64_t measurements = 0;
    std::uint64_t decode_sent = 0;
    std::uint64_t preprocess_sent = 0;
    std::uint64_t infer_sent = 0;
    std::uint64_t decoder_sent = 0;
    std::uint64_t post_sent = 0;
    std::uint64_t logger_frames = 0;
    std::uint64_t decode_skipped = 0;
    std::uint64_t preprocess_skipped = 0;
    std::uint64_t infer_skipped = 0;
    /// Tiled runs: parents lost through a failed tile decode (counted once each).
    std::uint64_t tile_parents_failed = 0;

    /// Frames skipped with a reason: decode + preprocess + inference skips and tiled parents lost
    /// to a decode failure (saturating).
    std::uint64_t skipped() const noexcept;
};

/// The Logger's failure as the run reports it: "{text} ({written}/{expected} frames written)".
Error logger_failure_error(std::string_view text, std::uint64_t written, std::uint64_t expected);

/// The run's deferred error: the Inference stage's error text (kind `Inference`) when there is one,
/// else the Logger's failure, else nothing.
std::optional<Error> deferred_run_error(const std::optional<std::string>& inference_error,
                                        const std::optional<std::string>& logger_failure,
                                        std::uint64_t logger_frames, std::uint64_t expected);

/// Logs frames that are missing without an error: DEBUG "...run cancelled between frames..." when
/// `cancelled`, else WARN "Frame reconciliation: {} frame(s) lost without error" with every count.
/// Nothing is logged with a deferred error or when measurements + skipped reach the expected count.
/// Returns the shortfall it reported (0 when it logged nothing).
std::uint64_t reconcile_frames(const FrameCounts& counts, bool has_deferred_error, bool cancelled);

}  // namespace velmora::vision_pipeline
