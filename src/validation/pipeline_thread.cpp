#include "validation/pipeline_thread.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "report/progress.hpp"
#include "studio/progress.hpp"
#include "velmora/vision-pipeline/session/session.hpp"

namespace velmora::validation {

namespace {

namespace vp = velmora::vision_pipeline;

// The console progress bar as an event callback; events come from several threads.
class InferenceProgressCallback final : public vp::EventCallback {
  public:
    void emit(vp::PipelineEvent event) override {
        std::lock_guard lock(mutex_);
        style_.on_event(event);
    }

  private:
    std::mutex mutex_;
    report::InferenceProgressStyle style_;
};

std::vector<std::unique_ptr<vp::EventCallback>> run_callbacks(
    const vp::SessionConfig& config, const std::optional<validator::SystemCollector>& collector) {
    std::vector<std::unique_ptr<vp::EventCallback>> callbacks;
    callbacks.push_back(std::make_unique<InferenceProgressCallback>());
    if (config.session_id) callbacks.push_back(studio::progress_heartbeat(*config.session_id));
    if (collector) callbacks.push_back(collector->callback());
    return callbacks;
}

}  // namespace

std::expected<vp::RunResult, vp::PipelineError> studio_pipeline_thread(
    vp::SessionConfig config, std::unique_ptr<ValidationSink> sink, std::optional<MetadataSender> metadata,
    std::optional<validator::SystemCollector> collector) {
    auto callbacks = run_callbacks(config, collector);
    if (!metadata) {
        sink.reset();
        return vp::start_session(std::move(config), std::move(callbacks));
    }
    std::vector<std::unique_ptr<vp::PredictionSink>> sinks;
    if (sink) sinks.push_back(std::move(sink));
    // The validation sink evaluates crop masks, which frames carry only with bitmaps switched on.
    config.mask_stage_switch = true;
    // This wrapper checks the model and images paths before building the session.
    return vp::start_session(std::move(config), std::move(callbacks), std::move(sinks),
                             engine_metadata_hook(std::move(*metadata)), nullptr);
}

}  // namespace velmora::validation
