/*
 * Drains finished frame records into a prediction sink, counting each record written and stopping
 * at the first failed write. When no sink is given, it still receives and counts every record. The
 * receiver is closed before the sink is finalized, and the outcome carries at most one error
 * message.
 */
#include <fmt/format.h>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/orchestrator/stages.hpp"

namespace velmora::vision_pipeline {

namespace {
constexpr std::string_view kTarget = "velmora_vision_pipeline::orchestrator::logger";
}

LoggerOutcome run_logger(Receiver<FrameRecord> finished, std::unique_ptr<PredictionSink> sink) {
    LoggerOutcome outcome;
    // Without a sink the loop only counts, so the outcome reports frames but never an error.
    if (!sink) {
        while (finished.recv()) ++outcome.frames;
        return outcome;
    }
    while (auto record = finished.recv()) {
        auto written = sink->write_prediction(*record);
        if (!written) {
            VELMORA_ERROR(kTarget, "Prediction write failed, stopping pipeline")
                .field("frame_id", record->frame_id)
                .field("error", written.error().display());
            outcome.error = fmt::format("Prediction write failed at frame {}: {}", record->frame_id,
                                        written.error().display());
            break;
        }
        ++outcome.frames;
    }
    // Dropping the receiver first makes every later send fail, so the stages before the Logger
    // stop while the sink finishes.
    finished.close();
    if (auto done = sink->finish(); !done) {
        VELMORA_ERROR(kTarget, "Failed to finalize prediction sink").field("error", done.error().display());
        // An earlier write failure keeps its message; a finalize failure is reported only when
        // nothing failed before it.
        if (!outcome.error) outcome.error = fmt::format("Failed to finalize predictions: {}", done.error().display());
    }
    // The sink is released here, before the outcome is returned.
    sink.reset();
    return outcome;
}

}  // namespace velmora::vision_pipeline
