/*
 * Drives `validate` for a local model run. pre_checks rejects bad flag combinations; predictions
 * or reprocess requests are handed to revalidate_predictions. Otherwise resolve_source prepares
 * the session config and decide_validation_mode picks off, after or during. In during mode a
 * validation worker is spawned before the pipeline, so the pipeline thread can stream into its
 * sink; in after mode the predictions file is scored once the pipeline ends. RunPlanState carries
 * the source, mode, ground-truth path and worker into run_and_evaluate, which runs the pipeline on
 * its own thread, prints its summary and writes metrics.yaml through evaluate_run.
 */
#include "studio/run_driver.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/run_prep.hpp"
#include "cli/checks.hpp"
#include "report/session_report.hpp"
#include "studio/ground_truth.hpp"
#include "studio/revalidate.hpp"
#include "studio/run_timing.hpp"
#include "studio/studio_client.hpp"
#include "validation/metrics_file.hpp"
#include "validation/pipeline_thread.hpp"
#include "validation/tables.hpp"
#include "validation/worker.hpp"
#include "velmora/client/ids.hpp"
#include "velmora/common/log.hpp"
#include "velmora/metrics/dataset/loader.hpp"
#include "velmora/validator/system_collector.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"
#include "velmora/vision-pipeline/system/monitor.hpp"

namespace velmora::studio {

namespace {

namespace fs = std::filesystem;
namespace vp = velmora::vision_pipeline;
using cli::ValidationMode;
using Clock = std::chrono::steady_clock;

// Logged by evaluate_after when the run yields no full report, so the stage timing gets no
// measured windows or hints.
constexpr const char* kNoWindowsWarning =
    "no execution windows available \u2014 pipeline throughput is a configured guess, not measured";

/// The run's inputs once its source is resolved.
struct RunSource {
    vp::SessionConfig config;
    std::optional<fs::path> images_dir;
    // resolve_source sets this and images_overridden to false for a local run, so
    // decide_validation_mode then depends only on the flags.
    bool has_dataset = false;
    bool images_overridden = false;
    // Ground-truth group used for indexing and scoring; a local run always uses "val".
    std::string group = "val";
};

std::string_view mode_name(ValidationMode mode) {
    switch (mode) {
        case ValidationMode::After: return "after";
        case ValidationMode::During: return "during";
        // Off breaks out rather than returning, so Off and any value outside the enumerators both
        // reach the trailing "off".
        case ValidationMode::Off: break;
    }
    return "off";
}

// Only validates flags and prints warnings; it loads and downloads nothing, so a bad command fails
// before any network or disk work.
Result<void> pre_checks(const cli::ValidateArgs& args) {
    if (auto message = cli::check_ground_truth_requirement(args)) return std::unexpected(ErrorReport(*message));
    if (auto warning = cli::ground_truth_ignored_warning(args)) {
        std::fprintf(stderr, "Warning: %s\n", warning->c_str());
    }
    // A model source is needed only when the pipeline actually runs; re-scoring existing
    // predictions needs none.
    if (!args.predictions && !args.reprocess) {
        if (auto ok = cli::check_model_source(args.session_id.has_value(), args.training_session.has_value(),
                                              args.model);
            !ok) {
            return ok;
        }
    }
    // Checked before anything is downloaded or loaded.
    if (auto size = cli::parse_max_image_size(args); !size) return std::unexpected(std::move(size).error());
    // Passing true for both dataset flags makes decide_validation_mode treat `--images` as
    // replacing a session dataset. An explicit after or during without `--ground-truth` then fails
    // here, before anything is fetched.
    if (args.session_id && args.images) {
        if (auto mode = decide_validation_mode(args, true, true); !mode) return std::unexpected(std::move(mode).error());
    }
    // The annotation-set id is parsed only when it would select the session's ground truth: a
    // session source and no `--ground-truth` file.
    if (args.annotation_set && (args.session_id || args.training_session) && !args.ground_truth &&
        !client::AnnotationSetID::parse(*args.annotation_set)) {
        return std::unexpected(ErrorReport("Invalid --annotation-set id: " + *args.annotation_set));
    }
    return {};
}

Result<RunSource> resolve_source(const cli::ValidateArgs& args, const config::ProfilerConfig& config) {
    // The client is built from the environment and the ID is parsed only to surface those errors
    // first. After these checks, a session or training-session source still ends in the error
    // below.
    if (args.session_id) {
        // Checked before the first call, so that a malformed source sends nothing.
        std::fputs(("Fetching validation session " + *args.session_id + "...\n").c_str(), stdout);
        auto client = studio_client_from_env();
        if (!client) return std::unexpected(std::move(client).error());
        if (auto id = client::ValidationSessionID::parse(*args.session_id); !id) {
            return std::unexpected(
                ErrorReport(id.error().display()).context("Invalid validation session ID format (expected v-{hex})"));
        }
    }
    if (args.session_id || args.training_session) {
        return std::unexpected(ErrorReport("Validating against a Studio session is not available in this build"));
    }
    if (!args.model) return std::unexpected(ErrorReport("Provide one of: --session-id, --training-session, or --model"));
    // The model path also supplies the model name, through model_name_of.
    auto run = app::prepare_local_run(args, config, *args.model, args.images, app::model_name_of(*args.model));
    if (!run) return std::unexpected(std::move(run).error());
    return RunSource{std::move(*run), args.images, false, false, "val"};
}

// ---- validation while the pipeline runs ----

struct DuringValidation {
    validation::SpawnedValidation spawned;
    validation::MetadataSender metadata;
};

// Builds the ground-truth index, then starts the worker that scores frames as the pipeline
// produces them. Returns the worker together with the sending end of its metadata channel; the
// receiving end moves into the worker.
Result<DuringValidation> start_during_validation(const fs::path& gt_path, const std::optional<fs::path>& images_dir,
                                                 const std::string& group) {
    auto table = validation::load_ground_truth_frame(gt_path, images_dir);
    if (!table) return std::unexpected(std::move(table).error());
    auto categories = with_context(metrics::build_categories(*table), "Failed to build category map from ground truth");
    if (!categories) return std::unexpected(std::move(categories).error());
    auto index = with_context(metrics::ground_truth_index(*table, *categories, group), "Failed to index ground truth");
    if (!index) return std::unexpected(std::move(index).error());
    // An empty index would leave the worker nothing to match against, so this is refused before
    // any pipeline work starts.
    if (index->images.empty()) {
        return std::unexpected(ErrorReport(
            "Ground truth " + gt_path.string() + " has no usable annotation rows for group '" + group +
            "' (rows exist for the group but none carry a valid image size, and no matching image headers were "
            "found to backfill size) -- nothing to validate against."));
    }
    validation::WorkerInputs inputs{categories->names(), *categories, metrics::table_has_instance_masks(*table)};
    auto [metadata_tx, metadata_rx] = validation::engine_metadata_channel();
    auto spawned = validation::spawn_validation_worker(std::move(*index), std::move(metadata_rx), std::move(inputs));
    if (!spawned) return std::unexpected(std::move(spawned).error());
    return DuringValidation{std::move(*spawned), std::move(metadata_tx)};
}

// ---- the pipeline thread ----

/// What the pipeline thread owns; shared so that the thread body stays copyable.
struct PipelineJob {
    vp::SessionConfig config;
    std::unique_ptr<validation::ValidationSink> sink;
    std::optional<validation::MetadataSender> metadata;
    std::optional<validator::SystemCollector> collector;
    std::optional<std::expected<vp::RunResult, vp::PipelineError>> outcome;
};

Result<vp::RunResult> run_pipeline(std::shared_ptr<PipelineJob> job) {
    // 8 * 1024 * 1024 = 8 MiB of stack for the pipeline thread.
    constexpr std::size_t kStackBytes = 8 * 1024 * 1024;
    auto thread = vp::NamedThread::spawn("profiler-pipeline", kStackBytes, [job] {
        // config, sink and metadata are moved out, so the job can drive only one run; collector
        // stays in the job so its samples can be taken after the join.
        job->outcome = validation::studio_pipeline_thread(std::move(job->config), std::move(job->sink),
                                                          std::move(job->metadata), job->collector);
    });
    if (!thread) return std::unexpected(thread.error().to_general().context("Failed to spawn pipeline thread"));
    // A failed join and a body that never stored an outcome both map to the same panicked error.
    if (thread->join() || !job->outcome) return std::unexpected(ErrorReport("Pipeline thread panicked: Any { .. }"));
    if (!*job->outcome) return std::unexpected(job->outcome->error().to_general());
    return std::move(**job->outcome);
}

// Null when the run's report holds another variant. Printing, timing and queue figures are then
// all skipped.
const vp::FullPipelineReport* full_report(const vp::RunResult& run) {
    return std::get_if<vp::FullPipelineReport>(&run.report);
}

// Copies the full report's per-frame and aggregate figures into the summary form. System stats are
// filled only when samples were collected.
report::SessionReport session_report_of(const vp::FullPipelineReport& full, const vp::RunResult& run,
                                        const std::string& model_name) {
    report::SessionReport r;
    r.model_name = model_name;
    r.input_width = full.model_input_width;
    r.input_height = full.model_input_height;
    r.frames_measured = full.outcome.measurements.size();
    r.warmup_frames = full.warmup;
    r.conf_threshold = full.conf_threshold;
    r.iou_threshold = full.iou_threshold;
    r.frames = full.outcome.measurements;
    r.stage_stats = full.per_stage;
    r.end_to_end = full.end_to_end;
    r.fps = full.fps;
    r.coverage_mean = full.coverage.mean;
    r.coverage_min = full.coverage.min;
    r.frames_below_coverage = full.coverage.frames_below;
    if (!full.system_samples.empty()) r.system = vp::system::summarize_system_samples(full.system_samples);
    r.trace_path = run.trace_path;
    return r;
}

void print_predictions_summary(const vp::RunResult& run, const std::string& model_name,
                               const std::optional<metrics::ConcurrencyReport>& queue_timings) {
    const auto* full = full_report(run);
    if (full == nullptr) return;
    std::optional<std::vector<metrics::StageConcurrencyReport>> concurrency;
    // Only the per-stage rows of the concurrency report reach the printed summary.
    if (queue_timings) concurrency = queue_timings->stages;
    const auto text = report::format_predictions_summary(run.predictions_path, session_report_of(*full, run, model_name),
                                                         concurrency, full->outcome.detections);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// ---- evaluation ----

/// The run-level timing inputs of the evaluation, measured by the run itself.
struct RunTiming {
    std::vector<metrics::NamedInterval> windows;
    metrics::StageParallelismHints hints;
    bool measured = false;

    metrics::StageTimingInputs inputs() const {
        // Unmeasured timing yields empty inputs rather than pointers to empty vectors.
        if (!measured) return {};
        return {&windows, &hints};
    }
};

// measured is true whenever a full report exists, even if it has no frames and so no windows.
RunTiming run_timing_of(const vp::RunResult& run) {
    const auto* full = full_report(run);
    if (full == nullptr) return {};
    return {execution_windows_from_run(full->outcome.measurements), runtime_topology_from_run(full->outcome), true};
}

struct Evaluated {
    validator::ValidationSummary summary;
    std::chrono::nanoseconds elapsed{0};
};

// Consumes the worker's handle, so it can run only once per DuringValidation. elapsed covers only
// the wait for the worker's summary, measured here, since scoring already ran alongside the
// pipeline.
Result<Evaluated> evaluate_during(DuringValidation& during, const RunTiming& timing) {
    const auto start = Clock::now();
    auto summary = with_context(validation::summarize_validation(std::move(during.spawned.handle), timing.inputs()),
                                "Validation failed");
    if (!summary) return std::unexpected(std::move(summary).error());
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    return Evaluated{std::move(*summary), elapsed};
}

Result<Evaluated> evaluate_after(const vp::RunResult& run, const fs::path& gt_path, const std::string& group,
                                 const RunTiming& timing) {
    if (!run.predictions_path) {
        return std::unexpected(
            ErrorReport("Validation mode 'after' requires predictions, but the run produced none (model-only mode "
                        "has no images to profile) -- pass --images or a session with a dataset."));
    }
    // Warns but still validates; the timing inputs are then empty.
    if (!timing.measured) VELMORA_WARN("velmora_profiler::pipeline", "{}", kNoWindowsWarning);
    auto summary = with_context(validator::validate_predictions(*run.predictions_path, gt_path, group,
                                                                validator::default_validation_options(),
                                                                timing.inputs()),
                                "Validation failed");
    if (!summary) return std::unexpected(std::move(summary).error());
    // In after mode the validator times itself, so its own elapsed is used.
    const auto elapsed = summary->elapsed;
    return Evaluated{std::move(*summary), elapsed};
}

/// The finished run, its end printed; a pipeline error ends the run here.
Result<vp::RunResult> finish_run(Result<vp::RunResult> ran, const std::string& model_name,
                                 std::optional<metrics::ConcurrencyReport>& queue_timings) {
    // A pipeline or thread error passes straight through, unprinted.
    if (!ran) return ran;
    // queue_timings is an out-parameter: it stays empty unless a full report exists, and
    // run_and_evaluate passes it on to the metrics file.
    if (const auto* full = full_report(*ran)) queue_timings = stage_queue_timings_from_run(full->outcome);
    print_predictions_summary(*ran, model_name, queue_timings);
    // The summary is printed before a fatal error is reported, so the partial run's figures still
    // appear.
    if (ran->fatal_error) {
        const std::string text = ran->fatal_error->display();
        std::fprintf(stderr, "ERROR: %s\n", text.c_str());
        return std::unexpected(ErrorReport("Pipeline failed: " + text));
    }
    return ran;
}

/// The state a run carries from its set-up to its evaluation.
struct RunPlanState {
    RunSource source;
    ValidationMode mode = ValidationMode::Off;
    std::optional<fs::path> gt_path;
    std::chrono::nanoseconds fetch_gt{0};
    std::optional<DuringValidation> during;
};

// Resolves a local ground-truth file only when validating. fetch_gt records how long that took and
// is zero-ish when mode is off.
Result<void> resolve_ground_truth(RunPlanState& state, const cli::ValidateArgs& args) {
    const auto start = Clock::now();
    if (state.mode != ValidationMode::Off) {
        auto gt = local_ground_truth(args);
        if (!gt) return std::unexpected(std::move(gt).error());
        state.gt_path = std::move(*gt);
    }
    state.fetch_gt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    return {};
}

Result<std::optional<PublishPlan>> evaluate_run(RunPlanState& state, const vp::RunResult& run,
                                                std::span<const vp::system::SystemSample> samples,
                                                const std::optional<metrics::ConcurrencyReport>& queue_timings) {
    // Success in every branch carries no plan, so a local run publishes nothing.
    if (state.mode == ValidationMode::Off) return std::optional<PublishPlan>{};
    const auto timing = run_timing_of(run);
    // During reads state.during and after reads state.gt_path. prepare_studio_run fills each
    // before run_and_evaluate when its mode needs it.
    auto evaluated = state.mode == ValidationMode::During ? evaluate_during(*state.during, timing)
                                                           : evaluate_after(run, *state.gt_path, state.source.group, timing);
    if (!evaluated) return std::unexpected(std::move(evaluated).error());
    // Ground-truth fetch time and evaluation time are reported together in metrics.yaml.
    const validation::ValidationTiming figures{state.fetch_gt, evaluated->elapsed, true};
    auto written = validation::write_validation_metrics(evaluated->summary, samples, figures, queue_timings, nullptr,
                                                        state.source.config.output_dir);
    if (!written) return std::unexpected(std::move(written).error());
    return std::optional<PublishPlan>{};
}

Result<std::optional<PublishPlan>> run_and_evaluate(RunPlanState& state) {
    auto job = std::make_shared<PipelineJob>();
    job->config = state.source.config;
    // System samples are collected only when the run is validated; they feed the metrics file.
    if (state.mode != ValidationMode::Off) job->collector.emplace();
    if (state.during) {
        // The sink moves into the pipeline thread while the worker handle stays in state.during
        // for evaluate_during.
        job->sink = std::make_unique<validation::ValidationSink>(std::move(state.during->spawned.sink));
        job->metadata = std::move(state.during->metadata);
    }
    std::optional<metrics::ConcurrencyReport> queue_timings;
    auto run = finish_run(run_pipeline(job), state.source.config.model_name, queue_timings);
    if (!run) return std::unexpected(std::move(run).error());
    std::vector<vp::system::SystemSample> samples;
    // Read after run_pipeline has joined the thread, so the collector is no longer written to.
    if (job->collector) samples = validator::take_system_samples(*job->collector);
    return evaluate_run(state, *run, samples, queue_timings);
}

}  // namespace

// Example: a session with `--images`, `--validation during` and no `--ground-truth` reaches the
// error. The same without `--validation` gives off. With `--ground-truth` and no `--validation` it
// gives after.
Result<cli::ValidationMode> decide_validation_mode(const cli::ValidateArgs& args, bool has_dataset,
                                                   bool images_overridden) {
    ValidationMode mode = args.validation.value_or(
        args.ground_truth || has_dataset ? ValidationMode::After : ValidationMode::Off);
    // With a ground-truth file, or with the session's own images, the chosen or default mode
    // stands unchanged.
    if (args.ground_truth || !images_overridden) return mode;
    if (!args.validation || mode == ValidationMode::Off) return ValidationMode::Off;
    return std::unexpected(ErrorReport(
        "--validation " + std::string(mode_name(mode)) +
        " was requested, but --images overrides the session dataset and no --ground-truth was given -- the "
        "session's ground truth would not correspond to the custom images. Pass --ground-truth <file> for the "
        "custom image set, or drop --validation to skip on-agent validation."));
}

Result<std::optional<PublishPlan>> prepare_studio_run(const cli::ValidateArgs& args,
                                                      const config::ProfilerConfig& config,
                                                      const fs::path& output_dir) {
    if (auto ok = pre_checks(args); !ok) return std::unexpected(std::move(ok).error());
    // Re-scoring replaces the whole pipeline run, including source and model resolution.
    if (args.predictions || args.reprocess) {
        if (auto done = revalidate_predictions(args, output_dir); !done) return std::unexpected(std::move(done).error());
        return std::optional<PublishPlan>{};
    }
    auto source = resolve_source(args, config);
    if (!source) return std::unexpected(std::move(source).error());
    RunPlanState state{std::move(*source), ValidationMode::Off, std::nullopt, {}, std::nullopt};
    auto mode = decide_validation_mode(args, state.source.has_dataset, state.source.images_overridden);
    if (!mode) return std::unexpected(std::move(mode).error());
    state.mode = *mode;
    if (auto gt = resolve_ground_truth(state, args); !gt) return std::unexpected(std::move(gt).error());
    if (state.mode == ValidationMode::During) {
        // Prefers `--images`, then the prepared config's images directory, else none; the worker
        // uses it to backfill image sizes.
        const auto images = state.source.images_dir ? state.source.images_dir
                            : state.source.config.images_dir ? std::optional<fs::path>(*state.source.config.images_dir)
                                                             : std::nullopt;
        auto during = start_during_validation(*state.gt_path, images, state.source.group);
        if (!during) return std::unexpected(std::move(during).error());
        state.during = std::move(*during);
    }
    return run_and_evaluate(state);
}

}  // namespace velmora::studio
