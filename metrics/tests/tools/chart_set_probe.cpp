// chart_set_probe PREDICTIONS GROUND_TRUTH [TRACE] OUTDIR --charts DIR
//
// (The arguments of validation_probe; OUTDIR is not written.)
// Writes the chart set of a finished run into DIR, one file per chart: the predictions evaluated
// against the ground truth (group "val", curves on, thresholds 0.1 and 0.5, matches collected), the
// stage timing of the prediction rows and the run's trace when given. Built for tests only.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "velmora/metrics/charts/chart_set.hpp"
#include "velmora/metrics/dataset/loader.hpp"
#include "velmora/metrics/pftrace.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = velmora::metrics;

velmora::Result<velmora::columnar::Table> load(const std::string& path) {
    auto table = vm::open_eval_file(path);
    if (!table) return table;
    return vm::load_eval_frame(std::move(*table));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::string> charts_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--charts" && i + 1 < argc) {
            charts_dir = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    if ((positional.size() != 3 && positional.size() != 4) || !charts_dir) {
        std::fprintf(stderr, "usage: chart_set_probe PREDICTIONS GROUND_TRUTH [TRACE] OUTDIR --charts DIR\n");
        return 2;
    }
    const std::optional<std::string> trace_path =
        positional.size() == 4 ? std::optional<std::string>(positional[2]) : std::nullopt;
    auto truth = load(positional[1]);
    auto predictions = load(positional[0]);
    if (!truth || !predictions) {
        std::fprintf(stderr, "%s\n", (!truth ? truth : predictions).error().format_chain().c_str());
        return 1;
    }
    vm::TableEvaluationOptions options;
    options.pr_curves = true;
    options.deployment = vm::DeploymentSettings{{0.1, 0.5}, 0.5, true};
    std::optional<vm::ParsedTrace> trace;
    if (trace_path) {
        auto read = vm::read_perfetto_trace(*trace_path);
        if (!read) {
            std::fprintf(stderr, "%s\n", read.error().format_chain().c_str());
            return 1;
        }
        trace = std::move(*read);
    }
    auto evaluation = vm::evaluate_frames(*truth, *predictions, "val", options);
    if (!evaluation) {
        std::fprintf(stderr, "%s\n", evaluation.error().format_chain().c_str());
        return 1;
    }
    const auto charts = vm::charts::build_charts(evaluation->results, &evaluation->stage_timing, std::nullopt,
                                                 trace ? &*trace : nullptr);
    fs::create_directories(*charts_dir);
    for (const auto& c : charts) {
        std::ofstream out(fs::path(*charts_dir) / c.file_name);
        out << c.chart.dump() << "\n";
        std::printf("chart %s\n", c.file_name.c_str());
    }
    return 0;
}
