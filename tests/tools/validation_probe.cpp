// validation_probe PREDICTIONS GROUND_TRUTH [TRACE] OUTDIR [--annotation-set GROUP] [--json FILE]
//
// Offline validation of a finished run, as the program's validate command runs it with a local
// predictions file: evaluate the predictions against the ground truth (group "val" unless
// --annotation-set names another), take measured timing from the run's trace when given, write
// OUTDIR/metrics.yaml and print the summary table. --json also writes the payload's indented JSON
// to FILE, for tests that compare the two forms. Errors are printed as the program prints them,
// with exit status 1. Built for tests only.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "validation/metrics_file.hpp"
#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"
#include "velmora/validator/validate.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

struct Options {
    fs::path predictions;
    fs::path ground_truth;
    std::optional<fs::path> trace;
    fs::path output_dir;
    std::string group = "val";
    std::optional<fs::path> json;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--annotation-set" || arg == "--json") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--json") {
                options.json = value;
            } else {
                options.group = value;
            }
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 3 && positional.size() != 4) return std::nullopt;
    options.predictions = positional.front();
    options.ground_truth = positional[1];
    if (positional.size() == 4) options.trace = positional[2];
    options.output_dir = positional.back();
    return options;
}

// What the run's trace adds: measured stage windows and parallelism for the stage timing, and the
// worker concurrency report.
struct MeasuredRun {
    metrics::ParsedTrace trace;
    std::vector<metrics::NamedInterval> windows;
    metrics::StageParallelismHints hints;
    std::optional<metrics::ConcurrencyReport> concurrency;
};

Result<MeasuredRun> read_measured_run(const fs::path& path) {
    auto trace =
        with_context(metrics::read_perfetto_trace(path), "Parsing trace for measured analysis timing");
    if (!trace) return std::unexpected(std::move(trace).error());
    MeasuredRun run{std::move(*trace), {}, {}, std::nullopt};
    run.windows = metrics::as_intervals(metrics::coarse_stage_totals(run.trace));
    run.hints = metrics::stage_parallelism_hints(run.trace);
    if (auto stages = metrics::concurrency_report_from_trace(run.trace)) {
        run.concurrency = metrics::ConcurrencyReport{std::move(*stages)};
    }
    return run;
}

Result<void> run(const Options& options) {
    // A local ground truth is "fetched" by finding the file.
    const auto fetch_start = std::chrono::steady_clock::now();
    std::error_code ignored;
    (void)fs::is_regular_file(options.ground_truth, ignored);
    const auto fetch_gt = std::chrono::steady_clock::now() - fetch_start;

    std::optional<MeasuredRun> measured;
    if (options.trace) {
        auto read = read_measured_run(*options.trace);
        if (!read) return std::unexpected(std::move(read).error());
        measured = std::move(*read);
    }
    metrics::StageTimingInputs timing;
    if (measured && !measured->windows.empty()) timing.windows = &measured->windows;
    if (measured) timing.hints = &measured->hints;

    auto summary =
        with_context(validator::validate_predictions(options.predictions, options.ground_truth, options.group,
                                                     validator::default_validation_options(), timing),
                     "Validation failed");
    if (!summary) return std::unexpected(std::move(summary).error());
    const validation::ValidationTiming figures{std::chrono::duration_cast<std::chrono::nanoseconds>(fetch_gt),
                                               summary->elapsed, true};
    auto written = validation::write_validation_metrics(
        *summary, {}, figures, measured ? measured->concurrency : std::nullopt,
        measured ? &measured->trace : nullptr, options.output_dir);
    if (!written) return std::unexpected(std::move(written).error());
    if (options.json) {
        auto json = written->payload.to_pretty_json();
        if (!json) return std::unexpected(std::move(json).error());
        std::ofstream(*options.json) << *json;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "usage: validation_probe PREDICTIONS GROUND_TRUTH [TRACE] OUTDIR [--annotation-set GROUP] "
            "[--json FILE]\n");
        return 2;
    }
    if (auto done = run(*options); !done) {
        std::fprintf(stderr, "%s\n", done.error().format_for_exit().c_str());
        return 1;
    }
    return 0;
}
