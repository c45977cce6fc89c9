/*
 * Fans events and prediction records out to several receivers, and gives PipelineOutcome its
 * out-of-line special members.
 */
#include "velmora/vision-pipeline/orchestrator/run_types.hpp"

#include "velmora/vision-pipeline/inference/backend.hpp"

namespace velmora::vision_pipeline {

void EventFanOut::emit(PipelineEvent event) {
    if (callbacks_.empty()) return;
    // Every callback except the last gets a copy, and the last receives the moved event. With no
    // callbacks the event is dropped.
    for (std::size_t i = 0; i + 1 < callbacks_.size(); ++i) callbacks_[i]->emit(event);
    callbacks_.back()->emit(std::move(event));
}

std::expected<void, Error> FanOutSink::write_prediction(const FrameRecord& record) {
    std::expected<void, Error> first;
    for (auto& sink : sinks_) {
        auto r = sink->write_prediction(record);
        // Every sink is called even after one fails. Only the first error is kept and returned,
        // and the result is success when none failed.
        if (!r && first) first = std::move(r);
    }
    return first;
}

std::expected<void, Error> FanOutSink::finish() {
    std::expected<void, Error> first;
    for (auto& sink : sinks_) {
        auto r = sink->finish();
        if (!r && first) first = std::move(r);
    }
    return first;
}

// Out of line so that the engine's type is complete where the outcome is destroyed.
PipelineOutcome::PipelineOutcome() = default;
PipelineOutcome::PipelineOutcome(PipelineOutcome&&) noexcept = default;
PipelineOutcome& PipelineOutcome::operator=(PipelineOutcome&&) noexcept = default;
PipelineOutcome::~PipelineOutcome() = default;

}  // namespace velmora::vision_pipeline
