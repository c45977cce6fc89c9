/*
 * Turns the orchestrator's per-stage frame counters into run results. It gives a saturating total
 * of skipped frames, picks the error a run reports after it finishes, and checks that every
 * expected frame ended as a measurement or a skip. reconcile_frames returns how many frames went
 * unaccounted and logs them at debug level when the run was cancelled and as a warning otherwise.
 */
#include "velmora/vision-pipeline/orchestrator/accounting.hpp"

#include <limits>

#include "velmora/common/log.hpp"

namespace velmora::vision_pipeline {
namespace {

// Addition that sticks at the maximum instead of wrapping, so huge counters never make a sum look
// small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::uint64_t FrameCounts::skipped() const noexcept {
    // Each skip counter, including tiled parents that failed, adds to the total.
    return sat_add(sat_add(sat_add(decode_skipped, preprocess_skipped), infer_skipped), tile_parents_failed);
}

Error logger_failure_error(std::string_view text, std::uint64_t written, std::uint64_t expected) {
    // Example: text "disk full" with 3 written of 10 expected gives "disk full (3/10 frames
    // written)".
    return Error(ErrorKind::Sink, std::string(text) + " (" + std::to_string(written) + "/" +
                                      std::to_string(expected) + " frames written)");
}

std::optional<Error> deferred_run_error(const std::optional<std::string>& inference_error,
                                        const std::optional<std::string>& logger_failure,
                                        std::uint64_t logger_frames, std::uint64_t expected) {
    // An inference error outranks a logger failure, and only one error is returned.
    if (inference_error) return Error(ErrorKind::Inference, *inference_error);
    if (logger_failure) return logger_failure_error(*logger_failure, logger_frames, expected);
    return std::nullopt;
}

std::uint64_t reconcile_frames(const FrameCounts& c, bool has_deferred_error, bool cancelled) {
    const std::uint64_t skipped = c.skipped();
    const std::uint64_t accounted = sat_add(c.measurements, skipped);
    // A deferred error already explains missing frames, so nothing is reported as lost. Returning
    // here whenever accounted reaches expected also keeps the subtraction below from wrapping.
    if (has_deferred_error || accounted >= c.expected) return 0;
    // Example: expected 100, with 90 measurements and 5 skipped, leaves 5.
    const std::uint64_t shortfall = c.expected - accounted;
    if (cancelled) {
        VELMORA_DEBUG("velmora_vision_pipeline::orchestrator",
                      "Frame reconciliation: run cancelled between frames; {} frame(s) not processed", shortfall)
            .field("expected", c.expected)
            .field("measurements", c.measurements)
            .field("unprocessed", shortfall);
    } else {
        VELMORA_WARN("velmora_vision_pipeline::orchestrator", "Frame reconciliation: {} frame(s) lost without error",
                     shortfall)
            .field("expected", c.expected)
            .field("decode_sent", c.decode_sent)
            .field("preprocess_sent", c.preprocess_sent)
            .field("infer_sent", c.infer_sent)
            .field("decoder_sent", c.decoder_sent)
            .field("post_sent", c.post_sent)
            .field("logger_frames", c.logger_frames)
            .field("measurements", c.measurements)
            .field("decode_skipped", c.decode_skipped)
            .field("preprocess_skipped", c.preprocess_skipped)
            .field("infer_skipped", c.infer_skipped)
            .field("skipped", skipped)
            .field("lost", shortfall);
    }
    return shortfall;
}

}  // namespace velmora::vision_pipeline
