#include "studio/revalidate.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "studio/ground_truth.hpp"
#include "validation/metrics_file.hpp"
#include "velmora/common/log.hpp"
#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"
#include "velmora/validator/validate.hpp"

namespace velmora::studio {

namespace {

namespace fs = std::filesystem;

// What a run's trace adds to a re-validation: measured stage windows and parallelism for the stage
// timing, and the worker concurrency report.
struct MeasuredRun {
    metrics::ParsedTrace trace;
    std::vector<metrics::NamedInterval> windows;
    metrics::StageParallelismHints hints;
    std::optional<metrics::ConcurrencyReport> concurrency;
};

Result<MeasuredRun> read_measured_run(const fs::path& path) {
    auto trace = with_context(metrics::read_perfetto_trace(path), "Parsing trace for measured analysis timing");
    if (!trace) return std::unexpected(std::move(trace).error());
    MeasuredRun run{std::move(*trace), {}, {}, std::nullopt};
    run.windows = metrics::as_intervals(metrics::coarse_stage_totals(run.trace));
    run.hints = metrics::stage_parallelism_hints(run.trace);
    if (auto stages = metrics::concurrency_report_from_trace(run.trace)) {
        run.concurrency = metrics::ConcurrencyReport{std::move(*stages)};
    }
    return run;
}

Result<std::optional<MeasuredRun>> measured_run_of(const cli::ValidateArgs& args) {
    if (!args.trace) return std::optional<MeasuredRun>{};
    std::error_code ec;
    if (!fs::exists(*args.trace, ec)) return std::unexpected(ErrorReport("--trace file not found: " + args.trace->string()));
    auto run = read_measured_run(*args.trace);
    if (!run) return std::unexpected(std::move(run).error());
    return std::optional<MeasuredRun>(std::move(*run));
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    const auto ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec) return false;
    const auto cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && ca == cb;
}

}  // namespace

Result<void> check_trace_is_not_output(const cli::ValidateArgs& args, const fs::path& output_dir) {
    if (!args.trace || !same_file(*args.trace, output_dir / "trace.pftrace")) return {};
    return std::unexpected(ErrorReport(
        "--trace " + args.trace->string() +
        " is the trace this run writes into its output directory and would be overwritten before it is "
        "read: copy it elsewhere, or pass another --output directory"));
}

Result<void> revalidate_predictions(const cli::ValidateArgs& args, const fs::path& output_dir) {
    std::error_code ec;
    if (args.predictions && !fs::exists(*args.predictions, ec)) {
        return std::unexpected(ErrorReport("--predictions file not found: " + args.predictions->string()));
    }
    const std::string group = "val";
    const auto fetch_start = std::chrono::steady_clock::now();
    auto gt_path = local_ground_truth(args);
    if (!gt_path) return std::unexpected(std::move(gt_path).error());
    const auto fetch_gt = std::chrono::steady_clock::now() - fetch_start;
    if (!args.predictions) {
        return std::unexpected(ErrorReport("reprocess needs either --predictions <file> or --session-id <id>"));
    }
    auto measured = measured_run_of(args);
    if (!measured) return std::unexpected(std::move(measured).error());
    metrics::StageTimingInputs timing;
    if (*measured && !(*measured)->windows.empty()) timing.windows = &(*measured)->windows;
    if (*measured) timing.hints = &(*measured)->hints;
    if (timing.windows == nullptr) {
        VELMORA_WARN("velmora_profiler::pipeline",
                     "no execution windows available \u2014 pipeline throughput is a configured guess, not measured");
    }
    auto summary = with_context(validator::validate_predictions(*args.predictions, *gt_path, group,
                                                                validator::default_validation_options(), timing),
                                "Validation failed");
    if (!summary) return std::unexpected(std::move(summary).error());
    const validation::ValidationTiming figures{std::chrono::duration_cast<std::chrono::nanoseconds>(fetch_gt),
                                               summary->elapsed, true};
    auto written = validation::write_validation_metrics(*summary, {}, figures,
                                                        *measured ? (*measured)->concurrency : std::nullopt,
                                                        *measured ? &(*measured)->trace : nullptr, output_dir);
    if (!written) return std::unexpected(std::move(written).error());
    return {};
}

}  // namespace velmora::studio
