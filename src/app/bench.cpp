#include "app/bench.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "app/run_prep.hpp"
#include "app/seams.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

namespace velmora::app {

namespace vp = vision_pipeline;

void ProfEventCallback::emit(vp::PipelineEvent event) { vp::emit_prof_event(event); }

vp::SessionConfig bench_session_config(const cli::BenchInternalArgs& args) {
    RunInputs inputs;
    inputs.model_path = args.model;
    inputs.output_dir = args.profile.output;
    inputs.model_name = model_name_of(args.model);
    if (args.profile.delegate) inputs.delegate = args.profile.delegate->string();
    inputs.images_dir = args.images;
    inputs.session_id = args.session_id;
    inputs.warmup = args.profile.warmup;
    inputs.conf_threshold = args.profile.conf_threshold;
    inputs.iou_threshold = args.profile.iou_threshold;
    auto config = build_session_config(args.profile, std::move(inputs));
    if (!args.images && args.op_profiling) config.layer_profile = true;
    return config;
}

Result<void> spawn_bench_pipeline(const cli::BenchInternalArgs& args) {
    constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
    auto config = bench_session_config(args);
    std::optional<std::expected<vp::RunResult, vp::Error>> outcome;
    auto thread = vp::NamedThread::spawn("profiler-bench-pipeline", kStackBytes,
                                         [&outcome, config = std::move(config)]() mutable {
                                             std::vector<std::unique_ptr<vp::EventCallback>> callbacks;
                                             callbacks.push_back(std::make_unique<ProfEventCallback>());
                                             // The Studio progress reporter joins the list for a run
                                             // with a session id once the Studio client is built.
                                             outcome = seams::start_session(std::move(config), std::move(callbacks));
                                         });
    if (!thread) {
        const auto* cause = thread.error().source();
        return std::unexpected(ErrorReport("Failed to spawn pipeline thread: " +
                                           (cause != nullptr ? cause->display() : thread.error().display())));
    }
    ProfEventCallback prof;
    if (thread->join()) {
        prof.emit({vp::PipelineEvent::Error{"Pipeline thread panicked: Any { .. }"}});
    } else if (outcome && !*outcome) {
        prof.emit({vp::PipelineEvent::Error{"Validation pipeline failed: " + outcome->error().display()}});
    }
    return {};
}

}  // namespace velmora::app
