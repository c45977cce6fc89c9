// validation_probe PREDICTIONS GROUND_TRUTH [TRACE] OUTDIR [--annotation-set GROUP] [--json FILE]
//                  [--charts DIR]
//
// Offline validation of a finished run, as the program's validate command runs it with a local
// predictions file: evaluate the predictions against the ground truth (group "val" unless
// --annotation-set names another), take measured timing from the run's trace when given, write
// OUTDIR/metrics.yaml and print the summary table. --json also writes the payload's indented JSON
// to FILE, for tests that compare the two forms. --charts also writes the run's chart set into DIR,
// one file per chart, printing "chart NAME" for each in order. Errors are printed as the program prints them,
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

#include "studio/revalidate.hpp"
#include "validation/metrics_file.hpp"
#include "validation/tables.hpp"
#include "velmora/metrics/charts/chart_set.hpp"
#include "velmora/metrics/occupancy.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/timing.hpp"
#include "velmora/validator/validate.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using studio::MeasuredRun;
using studio::read_measured_run;

struct Options {
    fs::path predictions;
    fs::path ground_truth;
    std::optional<fs::path> trace;
    fs::path output_dir;
    std::string group = "val";
    std::optional<fs::path> json;
    std::optional<fs::path> charts;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--annotation-set" || arg == "--json" || arg == "--charts") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--charts") {
                options.charts = value;
            } else if (arg == "--json") {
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

// The chart set of the run, as the publishing workflow builds it, written into `dir`.
Result<void> write_charts(const Options& options, const validator::ValidationSummary& summary,
                          const metrics::ParsedTrace* trace) {
    auto columns = validation::load_predictions_frame(options.predictions);
    if (!columns) return std::unexpected(std::move(columns).error());
    std::optional<std::vector<metrics::charts::StageTimingSeries>> series;
    if (!columns->empty()) series = std::move(*columns);
    std::error_code ec;
    fs::create_directories(*options.charts, ec);
    for (const auto& chart : metrics::charts::build_charts(summary.results, &summary.stage_timing, series, trace)) {
        std::ofstream out(*options.charts / chart.file_name);
        out << chart.chart.dump() << "\n";
        if (!out) return std::unexpected(ErrorReport("Failed to write chart " + chart.file_name));
        std::printf("chart %s\n", chart.file_name.c_str());
    }
    return {};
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
    if (options.charts) return write_charts(options, *summary, measured ? &measured->trace : nullptr);
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(
            stderr,
            "usage: validation_probe PREDICTIONS GROUND_TRUTH [TRACE] OUTDIR [--annotation-set GROUP] "
            "[--json FILE] [--charts DIR]\n");
        return 2;
    }
    if (auto done = run(*options); !done) {
        std::fprintf(stderr, "%s\n", done.error().format_for_exit().c_str());
        return 1;
    }
    return 0;
}
