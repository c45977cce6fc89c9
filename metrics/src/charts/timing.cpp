/*
 * Builds chart JSON documents for frame rate, end-to-end latency and per-stage pipeline timing
 * from a parsed trace and a stage timing summary. The private helpers assemble bar and line series
 * and pass them to apex_bar or apex_line with BarOptions or LineOptions. The public functions
 * return named ChartFile entries. The inline timing chart picks the first source that has data:
 * per-image lines, then per-stage bars, then an empty "no data" bar chart. The throughput chart
 * carries extra underscore-prefixed keys that hold per-bar colours, the parallelism basis and the
 * effective parallelism for each stage.
 */
#include "velmora/metrics/charts/timing.hpp"

#include <cmath>
#include <cstdio>

namespace velmora::metrics::charts {

namespace {

// Formats v with a fixed number of decimals, so fixed(3.14159, 2) gives "3.14". snprintf truncates
// output that would not fit the 64-byte buffer.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// X coordinates 0..n-1, for plotting each value against its position; n = 3 gives {0, 1, 2}.
std::vector<double> index_values(std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i);
    return out;
}

// A series with one bar, its value rounded by round4.
BarSeries single_value(const char* name, double value) { return {name, {round4(value)}, std::nullopt}; }

// Uses one category, "FPS", and five one-value series, so the five statistics render as five bars
// side by side in one group.
Json fps_summary_chart(const SummaryStats& s) {
    const std::vector<std::string> categories = {"FPS"};
    const std::vector<BarSeries> series = {single_value("min", s.min), single_value("mean", s.mean),
                                           single_value("p95", s.p95), single_value("p99", s.p99),
                                           single_value("max", s.max)};
    BarOptions o;
    o.subtitle = "Summary statistics of frame rate across the run";
    o.x_title = "";
    o.y_title = "FPS";
    o.y_min = 0.0;
    return apex_bar("FPS — min/mean/p95/p99/max", categories, series, o);
}

// Per-image lines of the timing columns that have values; absent when none has.
std::optional<Json> per_image_lines(const std::optional<std::vector<StageTimingSeries>>& series) {
    // Returns nothing when there are no per-image series, which lets inline_timings_chart fall
    // back to per-stage bars.
    if (!series) return std::nullopt;
    std::vector<LineSeries> lines;
    for (const StageTimingSeries& s : *series) {
        // Stages with no recorded values are skipped so they do not add empty lines.
        if (s.values.empty()) continue;
        lines.push_back({s.name, collect_point_pairs(index_values(s.values.size()), s.values)});
    }
    if (lines.empty()) return std::nullopt;
    LineOptions o;
    o.subtitle = "Per-stage latency across the measured run";
    o.x_title = "Image index";
    o.y_title = "ms";
    o.x_min = 0.0;
    o.y_min = 0.0;
    return apex_line("Pipeline timing (ms)", lines, o);
}

// Has no categories and no series, so only the title and the "ms" axis label render.
Json no_data_chart(std::string_view title) {
    BarOptions o;
    o.y_title = "ms";
    return apex_bar(title, {}, {}, o);
}

// Lists names in the iteration order of stage_latency. This is the same order in which
// per_stage_bars pushes values, so category i lines up with data index i.
std::vector<std::string> stage_names(const StageTimingSummary& t) {
    std::vector<std::string> out;
    for (const auto& [name, stats] : t.stage_latency) out.push_back(name);
    return out;
}

// Builds five series with one value per stage, in stage_latency order. The "p50" series takes each
// stage's median.
Json per_stage_bars(const StageTimingSummary& t) {
    std::vector<BarSeries> series = {{"min", {}, std::nullopt},
                                     {"mean", {}, std::nullopt},
                                     {"p50", {}, std::nullopt},
                                     {"p95", {}, std::nullopt},
                                     {"p99", {}, std::nullopt}};
    for (const auto& [name, s] : t.stage_latency) {
        series[0].data.push_back(s.min);
        series[1].data.push_back(s.mean);
        series[2].data.push_back(s.median);
        series[3].data.push_back(s.p95);
        series[4].data.push_back(s.p99);
    }
    BarOptions o;
    o.x_title = "Stage";
    o.y_title = "ms";
    o.y_min = 0.0;
    return apex_bar("Pipeline timing (ms)", stage_names(t), series, o);
}

Json inline_timings_chart(const StageTimingSummary& t,
                          const std::optional<std::vector<StageTimingSeries>>& series) {
    // Chooses the first source with data: per-image lines, then per-stage summary bars, then a
    // titled empty chart.
    if (auto lines = per_image_lines(series)) return std::move(*lines);
    if (!t.stage_latency.empty()) return per_stage_bars(t);
    return no_data_chart("Inline timing — no data");
}

Json inline_summary_chart(const StageTimingSummary& t) {
    // An empty stage_latency gives the no-data chart instead of an empty summary.
    if (t.stage_latency.empty()) return no_data_chart("Pipeline timing — no data");
    std::vector<SummaryStats> stats;
    for (const auto& [name, s] : t.stage_latency) stats.push_back(s);
    Json chart = summary_stats_bar("Pipeline timing — min/mean/p95/p99/max (ms)",
                                   "Summary statistics per pipeline stage", stage_names(t), stats, "ms");
    // Replaces the x-axis title after summary_stats_bar has built the chart.
    chart["xaxis"]["title"] = text_object("Stage");
    return chart;
}

// Describes how a stage's capacity was derived. For MeasuredOverlap with effective_parallelism
// 2.34 and parallelism 4, the result is "measured × 2.3 of 4 workers". AssumedLinear breaks out of
// the switch, as does any value that no case matches, and reaches the final return.
std::string basis_phrase(const StageThroughputRow& row) {
    switch (row.basis) {
        case ParallelismBasis::CoreCompute:
            return "core-throughput ceiling";
        case ParallelismBasis::MeasuredOverlap:
            return "measured × " + fixed(round3(row.effective_parallelism), 1) + " of " +
                   std::to_string(row.parallelism) + " workers";
        case ParallelismBasis::AssumedLinear:
            break;
    }
    return "assumed linear ×" + std::to_string(row.parallelism);
}

std::string throughput_subtitle(const StageTimingSummary& t) {
    std::string out = "Per-stage measured capacity";
    // The bottleneck wording is used only when both the name and the FPS are set and a row with
    // that exact name exists; otherwise the default subtitle stays.
    if (t.bottleneck_stage && t.bottleneck_fps) {
        for (const StageThroughputRow& row : t.stages) {
            if (row.name != *t.bottleneck_stage) continue;
            out = "Bottleneck: " + row.name + " (" + fixed(round3(*t.bottleneck_fps), 2) + " FPS, " +
                  basis_phrase(row) + ")";
            break;
        }
    }
    // Counts the warnings that do not mention "no execution windows". With three warnings, one of
    // them that kind, the suffix is " — 2 timing discrepancy warnings"; a count of zero adds
    // nothing.
    std::size_t w = 0;
    for (const std::string& warning : t.warnings) {
        if (warning.find("no execution windows") == std::string::npos) ++w;
    }
    if (w == 1) out += " — 1 timing discrepancy warning";
    if (w >= 2) out += " — " + std::to_string(w) + " timing discrepancy warnings";
    return out;
}

Json throughput_chart(const StageTimingSummary& t) {
    std::vector<std::string> categories;
    BarSeries capacity{"Stage capacity (FPS)", {}, std::nullopt};
    Json bar_colors = Json::array(), basis = Json::array(), effective = Json::array();
    for (const StageThroughputRow& row : t.stages) {
        categories.push_back(row.name);
        capacity.data.push_back(round3(row.throughput_fps));
        // Bottleneck stages get red bars and all others blue; the colours go into _bar_colors with
        // one entry per stage.
        bar_colors.push_back(row.is_bottleneck ? "#FF0000" : "#008FFB");
        basis.push_back(parallelism_basis_name(row.basis));
        const double e = round3(row.effective_parallelism);
        // A non-finite value such as NaN or infinity cannot be stored as a JSON number, so it is
        // written as null.
        effective.push_back(std::isfinite(e) ? Json(e) : Json(nullptr));
    }
    std::vector<BarSeries> series = {std::move(capacity)};
    const std::size_t n = categories.size();
    // The ceiling and the realized rate are drawn as flat series that repeat one value for every
    // stage. Each is added only when present, so the chart has one to three series.
    if (t.bottleneck_fps)
        series.push_back({"Bottleneck ceiling", std::vector<double>(n, round3(*t.bottleneck_fps)), {}});
    if (t.realized_fps)
        series.push_back({"Realized FPS", std::vector<double>(n, round3(*t.realized_fps)), {}});
    BarOptions o;
    o.subtitle = throughput_subtitle(t);
    o.x_title = "Stage";
    o.y_title = "frames/s";
    o.y_min = 0.0;
    Json chart = apex_bar("Throughput — measured per-stage capacity vs realized", categories, series, o);
    // The series colours in series order: capacity, bottleneck ceiling, realized FPS.
    chart["colors"] = Json::array({"#008FFB", "#FEB019", "#00E396"});
    chart["_bar_colors"] = std::move(bar_colors);
    chart["_stage_basis"] = std::move(basis);
    chart["_effective_parallelism"] = std::move(effective);
    return chart;
}

}  // namespace

// Returns no charts when fps_series yields nothing; otherwise returns two files, the per-bucket
// line and its summary bars. Each bucket count is plotted at its index.
std::vector<ChartFile> fps_charts(const ParsedTrace& trace) {
    const auto counts = fps_series(trace.frame_e2e);
    if (!counts) return {};
    LineOptions o;
    o.subtitle = "Frame rate (1-second buckets) across the validation run";
    o.x_title = "Elapsed (s)";
    o.y_title = "FPS";
    o.x_min = 0.0;
    o.y_min = 0.0;
    const std::vector<LineSeries> line = {
        {"FPS", collect_point_pairs(index_values(counts->size()), *counts)}};
    std::vector<ChartFile> out;
    out.push_back({"t_fps_series.json", apex_line("FPS throughput over time", line, o)});
    out.push_back({"t_fps_summary.json", fps_summary_chart(*summary_stats(*counts))});
    return out;
}

std::vector<ChartFile> latency_charts(const ParsedTrace& trace) {
    // A trace with no frame samples gives no latency charts.
    if (trace.frame_e2e.empty()) return {};
    std::vector<double> ms;
    ms.reserve(trace.frame_e2e.size());
    // Converts microseconds to milliseconds, so 1500 µs becomes 1.5 ms.
    for (const FrameE2eSample& f : trace.frame_e2e) ms.push_back(static_cast<double>(f.e2e_us) / 1000.0);
    LineOptions lo;
    lo.subtitle = "Capture→result latency across the measured run";
    lo.x_title = "Frame index";
    lo.y_title = "ms";
    lo.x_min = 0.0;
    lo.y_min = 0.0;
    const std::vector<LineSeries> line = {{"e2e", collect_point_pairs(index_values(ms.size()), ms)}};

    const SummaryStats s = *summary_stats(ms);
    // The categories must stay in the same order as the five values in the bar series below; this
    // chart starts at mean and has no min.
    const std::vector<std::string> categories = {"mean", "p50", "p95", "p99", "max"};
    const std::vector<BarSeries> bars = {
        {"e2e",
         {round4(s.mean), round4(s.median), round4(s.p95), round4(s.p99), round4(s.max)},
         std::nullopt}};
    BarOptions bo;
    bo.subtitle = "Per-frame end-to-end latency distribution";
    bo.x_title = "";
    bo.y_title = "ms";
    bo.y_min = 0.0;
    std::vector<ChartFile> out;
    out.push_back({"t_latency.json", apex_line("Latency (ms) — per-frame end-to-end", line, lo)});
    out.push_back(
        {"t_latency_summary.json", apex_bar("Latency — mean/p50/p95/p99/max (ms)", categories, bars, bo)});
    return out;
}

std::vector<ChartFile> throughput_charts(const StageTimingSummary& timing,
                                         const std::optional<std::vector<StageTimingSeries>>& series) {
    std::vector<ChartFile> out;
    // Always emits the two inline timing charts. The throughput chart is added only when there are
    // stage rows, so the result holds two or three files.
    out.push_back({"t_inline_timings.json", inline_timings_chart(timing, series)});
    out.push_back({"t_inline_timings_summary.json", inline_summary_chart(timing)});
    if (!timing.stages.empty()) out.push_back({"t_throughput.json", throughput_chart(timing)});
    return out;
}

}  // namespace velmora::metrics::charts
