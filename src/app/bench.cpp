/*
 * Runs the headless benchmark: bench_session_config maps the bench-internal options to a session
 * configuration, spawn_bench_pipeline runs that session on a named thread and waits for it, and
 * judge_run turns what the thread left behind into a BenchOutcome. The session's events pass
 * through ProfEventCallback into one ProfStream that the caller also writes to. The stream's first
 * failed write closes it and asks the run to stop with SIGPIPE, and every later event is dropped.
 */
#include "app/bench.hpp"

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/run_prep.hpp"
#include "app/seams.hpp"
#include "studio/progress.hpp"
#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

namespace velmora::app {

namespace vp = vision_pipeline;

void ProfStream::emit(const vp::PipelineEvent& event) {
    if (closed()) return;
    auto written = vp::write_prof_event(event);
    // The exchange lets only the first writer to see a failure log the warning and request the
    // stop; a writer whose write fails after that finds closed_ already set and returns.
    if (written || closed_.exchange(true, std::memory_order_acq_rel)) return;
    VELMORA_WARN("velmora_profiler::tui::bench",
                 "Event stream closed ({}): no further events; stopping the run", written.error().message());
    (void)stop_->request(SIGPIPE);
}

void ProfEventCallback::emit(vp::PipelineEvent event) { stream_->emit(event); }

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
    // When images are given, --op-profiling changes nothing, and layer_profile keeps the value
    // build_session_config copied from the profile.
    if (!args.images && args.op_profiling) config.layer_profile = true;
    return config;
}

namespace {

using SessionOutcome = std::expected<vp::RunResult, vp::Error>;

/// The failure of a finished run thread, after its "error" event when the session sent none.
BenchOutcome judge_run(const std::optional<SessionOutcome>& outcome, ProfStream& stream) {
    BenchOutcome judged;
    if (outcome && *outcome) {
        if ((*outcome)->fatal_error) {
            // The session has sent its "error" event; a stopped pipeline it has also logged.
            judged.failure = ErrorReport((*outcome)->fatal_error->display());
            judged.failure_logged = std::holds_alternative<vp::FullPipelineReport>((*outcome)->report);
        }
        return judged;
    }
    // An empty outcome is reported as a thread panic. The session left no result, so this path
    // sends the error event itself.
    if (!outcome) {
        const std::string message = "Pipeline thread panicked: Any { .. }";
        stream.emit({vp::PipelineEvent::Error{message}});
        judged.failure = ErrorReport(message);
        return judged;
    }
    // A session that returned an error sent no error event of its own, so one is emitted here. The
    // returned failure carries the same prefix as context.
    stream.emit({vp::PipelineEvent::Error{"Validation pipeline failed: " + outcome->error().display()}});
    judged.failure = outcome->error().to_general().context("Validation pipeline failed");
    return judged;
}

}  // namespace

Result<BenchOutcome> spawn_bench_pipeline(const cli::BenchInternalArgs& args,
                                          const std::shared_ptr<ProfStream>& stream,
                                          const std::shared_ptr<RunStop>& stop) {
    constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
    auto config = bench_session_config(args);
    std::optional<SessionOutcome> outcome;
    auto thread = vp::NamedThread::spawn(
        "profiler-bench-pipeline", kStackBytes,
        [&outcome, &stream, cancel = stop->cancel_flag(), config = std::move(config)]() mutable {
            std::vector<std::unique_ptr<vp::EventCallback>> callbacks;
            callbacks.push_back(std::make_unique<ProfEventCallback>(stream));
            if (config.session_id) callbacks.push_back(studio::progress_heartbeat(*config.session_id));
            outcome = seams::start_session(std::move(config), std::move(callbacks), cancel);
        });
    if (!thread) {
        const auto* cause = thread.error().source();
        return std::unexpected(ErrorReport("Failed to spawn pipeline thread: " +
                                           (cause != nullptr ? cause->display() : thread.error().display())));
    }
    // A truthy join result discards any outcome the thread stored, so judge_run reports the run as
    // a panic.
    if (thread->join()) outcome.reset();
    return judge_run(outcome, *stream);
}

}  // namespace velmora::app
