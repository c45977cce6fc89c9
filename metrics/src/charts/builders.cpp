/*
 * Builds chart configuration JSON objects with ApexCharts-style keys (chart.type, series, xaxis,
 * yaxis, plotOptions), plus small selection helpers shared by the chart modules. Non-finite
 * numbers are handled in two ways. Bar, radar and heatmap values and axis bounds become 0 under
 * the "zero rule". Line points become JSON null instead. The public builders (apex_bar, apex_line,
 * apex_radar, apex_heatmap) assemble a chart from the private helpers above them.
 * summary_stats_bar, closest_report, top_truth_classes and select_plot_classes choose which data
 * and classes the deployment and telemetry charts show.
 */
#include "velmora/metrics/charts/builders.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "velmora/metrics/sections.hpp"

namespace velmora::metrics::charts {

namespace {

// Zero rule: NaN and ±infinity become 0.0, so every emitted number is finite JSON.
double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Null rule for line points: a non-finite coordinate becomes JSON null rather than a misleading 0.
Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

Json zero_rule_array(std::span<const double> values) {
    Json out = Json::array();
    for (double v : values) out.push_back(finite_or_zero(v));
    return out;
}

Json text_array(std::span<const std::string> texts) {
    Json out = Json::array();
    for (const std::string& t : texts) out.push_back(t);
    return out;
}

// Each series becomes {"name", "data"}, with "color" written only when the series carries one, so
// the chart's default palette applies otherwise.
Json bar_series_to_json(std::span<const BarSeries> series) {
    Json out = Json::array();
    for (const BarSeries& s : series) {
        Json o = Json::object();
        o["name"] = s.name;
        o["data"] = zero_rule_array(s.data);
        if (s.color) o["color"] = *s.color;
        out.push_back(std::move(o));
    }
    return out;
}

// Points become {"x", "y"} objects in their stored order; a series with no points still yields an
// entry with an empty "data" array.
Json line_series_to_json(std::span<const LineSeries> series) {
    Json out = Json::array();
    for (const LineSeries& s : series) {
        Json points = Json::array();
        for (const auto& [x, y] : s.points) {
            Json p = Json::object();
            p["x"] = finite_or_null(x);
            p["y"] = finite_or_null(y);
            points.push_back(std::move(p));
        }
        Json o = Json::object();
        o["name"] = s.name;
        o["data"] = std::move(points);
        out.push_back(std::move(o));
    }
    return out;
}

Json chart_type(std::string_view type) {
    Json o = Json::object();
    o["type"] = type;
    return o;
}

Json disabled() {
    Json o = Json::object();
    o["enabled"] = false;
    return o;
}

Json legend(bool show) {
    Json o = Json::object();
    o["show"] = show;
    return o;
}

// The "title", "min" and "max" of an axis, each only when given; bounds by the zero rule.
void add_axis_bounds(Json& axis, const std::optional<std::string>& title, std::optional<double> min,
                     std::optional<double> max) {
    if (title) axis["title"] = text_object(*title);
    if (min) axis["min"] = finite_or_zero(*min);
    if (max) axis["max"] = finite_or_zero(*max);
}

// The "yaxis" key is left out entirely when no title or bound is given, rather than written as an
// empty object.
void add_y_axis(Json& chart, const std::optional<std::string>& title, std::optional<double> min,
                std::optional<double> max) {
    if (!title && !min && !max) return;
    Json axis = Json::object();
    add_axis_bounds(axis, title, min, max);
    chart["yaxis"] = std::move(axis);
}

void add_subtitle(Json& chart, const std::optional<std::string>& subtitle) {
    if (subtitle) chart["subtitle"] = text_object(*subtitle);
}

}  // namespace

// Both delegate to round_decimals with a fixed digit count, e.g. round4(0.123456) keeps four
// decimals.
double round4(double x) { return round_decimals(x, 4); }
double round3(double x) { return round_decimals(x, 3); }

Json text_object(std::string_view text) {
    Json o = Json::object();
    o["text"] = text;
    return o;
}

// Pairs xs[i] with ys[i] up to the shorter length, dropping any pair where either side is
// non-finite. For xs={0,1,2} and ys={5,NaN}, n is 2 and only (0,5) survives.
std::vector<std::pair<double, double>> collect_point_pairs(std::span<const double> xs,
                                                           std::span<const double> ys) {
    const std::size_t n = std::min(xs.size(), ys.size());
    std::vector<std::pair<double, double>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(xs[i]) && std::isfinite(ys[i])) out.emplace_back(xs[i], ys[i]);
    }
    return out;
}

// A categorical bar chart: data labels are off, plotOptions.bar always carries the distributed and
// horizontal flags, and the x title, y axis and subtitle appear only when set in options.
Json apex_bar(std::string_view title, std::span<const std::string> categories,
              std::span<const BarSeries> series, const BarOptions& options) {
    Json chart = Json::object();
    chart["chart"] = chart_type("bar");
    chart["title"] = text_object(title);
    chart["series"] = bar_series_to_json(series);
    Json xaxis = Json::object();
    xaxis["categories"] = text_array(categories);
    if (options.x_title) xaxis["title"] = text_object(*options.x_title);
    chart["xaxis"] = std::move(xaxis);
    chart["dataLabels"] = disabled();
    chart["legend"] = legend(options.show_legend);
    Json bar = Json::object();
    bar["distributed"] = options.distributed;
    bar["horizontal"] = options.horizontal;
    chart["plotOptions"] = Json::object();
    chart["plotOptions"]["bar"] = std::move(bar);
    add_y_axis(chart, options.y_title, options.y_min, options.y_max);
    add_subtitle(chart, options.subtitle);
    return chart;
}

// A line chart on a numeric x axis with smooth strokes. Unlike apex_bar, the x axis takes optional
// min and max bounds as well as a title.
Json apex_line(std::string_view title, std::span<const LineSeries> series, const LineOptions& options) {
    Json chart = Json::object();
    chart["chart"] = chart_type("line");
    chart["title"] = text_object(title);
    chart["series"] = line_series_to_json(series);
    chart["dataLabels"] = disabled();
    chart["legend"] = legend(options.show_legend);
    chart["stroke"] = Json::object();
    chart["stroke"]["curve"] = "smooth";
    Json xaxis = Json::object();
    xaxis["type"] = "numeric";
    add_axis_bounds(xaxis, options.x_title, options.x_min, options.x_max);
    chart["xaxis"] = std::move(xaxis);
    add_y_axis(chart, options.y_title, options.y_min, options.y_max);
    add_subtitle(chart, options.subtitle);
    return chart;
}

// A radar chart with a single series named "Score". Both y bounds are always written and pass
// through the zero rule.
Json apex_radar(std::string_view title, const std::optional<std::string>& subtitle,
                std::span<const std::string> labels, std::span<const double> values, double y_min,
                double y_max, bool show_legend) {
    Json chart = Json::object();
    chart["chart"] = chart_type("radar");
    chart["title"] = text_object(title);
    Json score = Json::object();
    score["name"] = "Score";
    score["data"] = zero_rule_array(values);
    chart["series"] = Json::array({std::move(score)});
    chart["labels"] = text_array(labels);
    Json yaxis = Json::object();
    yaxis["min"] = finite_or_zero(y_min);
    yaxis["max"] = finite_or_zero(y_max);
    chart["yaxis"] = std::move(yaxis);
    chart["dataLabels"] = disabled();
    chart["legend"] = legend(show_legend);
    add_subtitle(chart, subtitle);
    return chart;
}

// Each HeatmapRow becomes one series; its values are matched to categories by position. Both axis
// titles are always written, even when empty.
Json apex_heatmap(std::string_view title, const std::optional<std::string>& subtitle,
                  std::span<const std::string> categories, std::span<const HeatmapRow> rows,
                  std::string_view x_title, std::string_view y_title) {
    Json chart = Json::object();
    chart["chart"] = chart_type("heatmap");
    chart["title"] = text_object(title);
    Json series = Json::array();
    for (const HeatmapRow& r : rows) {
        Json o = Json::object();
        o["name"] = r.name;
        o["data"] = zero_rule_array(r.values);
        series.push_back(std::move(o));
    }
    chart["series"] = std::move(series);
    Json xaxis = Json::object();
    xaxis["categories"] = text_array(categories);
    xaxis["title"] = text_object(x_title);
    chart["xaxis"] = std::move(xaxis);
    chart["yaxis"] = Json::object();
    chart["yaxis"]["title"] = text_object(y_title);
    chart["dataLabels"] = disabled();
    add_subtitle(chart, subtitle);
    return chart;
}

Json summary_stats_bar(std::string_view title, const std::optional<std::string>& subtitle,
                       std::span<const std::string> categories, std::span<const SummaryStats> stats,
                       const std::optional<std::string>& y_title) {
    // Pointer-to-member table: each entry names a series and the SummaryStats field it reads.
    struct Column {
        const char* name;
        double SummaryStats::*field;
    };
    static constexpr Column kColumns[] = {{"min", &SummaryStats::min},
                                          {"mean", &SummaryStats::mean},
                                          {"p95", &SummaryStats::p95},
                                          {"p99", &SummaryStats::p99},
                                          {"max", &SummaryStats::max}};
    std::vector<BarSeries> series;
    for (const Column& c : kColumns) {
        BarSeries s{c.name, {}, std::nullopt};
        // Builds one series per statistic, holding one value per stats entry in input order, so
        // the columns line up with categories. For example, two sources give five series of two
        // values each.
        for (const SummaryStats& st : stats) s.data.push_back(round4(st.*c.field));
        series.push_back(std::move(s));
    }
    BarOptions o;
    o.subtitle = subtitle;
    // An empty string is still a title, so xaxis gets a {"text": ""} object.
    o.x_title = "";
    o.y_title = y_title;
    // Bars start at zero so magnitudes are comparable.
    o.y_min = 0.0;
    return apex_bar(title, categories, series, o);
}

// Returns the report whose score_threshold is nearest target. Ties keep the earlier report,
// because only a strictly smaller distance replaces best. Precondition: analysis.reports is
// non-empty, since front() is read first.
const DeploymentReport& closest_report(const DeploymentAnalysis& analysis, double target) {
    const DeploymentReport* best = &analysis.reports.front();
    double best_distance = std::abs(best->score_threshold - target);
    for (const DeploymentReport& r : analysis.reports) {
        const double d = std::abs(r.score_threshold - target);
        if (d < best_distance) {
            best = &r;
            best_distance = d;
        }
    }
    return *best;
}

std::optional<std::vector<std::string>> top_truth_classes(const std::optional<DeploymentAnalysis>& deployment,
                                                          std::span<const std::string> class_names,
                                                          std::size_t limit) {
    // Gives nullopt when there is no deployment data, so callers can tell "no ranking" apart from
    // an empty list.
    if (!deployment || deployment->reports.empty()) return std::nullopt;
    const DeploymentReport& report = closest_report(*deployment, 0.5);
    // class_names[i] is assumed to describe per_class[i]; extra entries on either side are
    // ignored.
    const std::size_t n = std::min(class_names.size(), report.per_class.size());
    std::vector<std::pair<std::string_view, std::uint64_t>> pairs;
    pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(class_names[i], report.per_class[i].gt);
    // Sorts by ground-truth count descending, then by name ascending. For car:50, bus:50, dog:10
    // with limit 2, the result is bus, car.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(n, limit); ++i) out.emplace_back(pairs[i].first);
    return out;
}

// Keeps the names of top that exist in all_names, in top's order.
std::vector<std::string> select_plot_classes(const std::optional<std::vector<std::string>>& top,
                                             std::span<const std::string> all_names) {
    std::vector<std::string> out;
    if (top) {
        for (const std::string& name : *top) {
            if (std::find(all_names.begin(), all_names.end(), name) != all_names.end()) out.push_back(name);
        }
    }
    // Falls back to every name when top is absent or none of its names matched.
    if (out.empty()) out.assign(all_names.begin(), all_names.end());
    return out;
}

}  // namespace velmora::metrics::charts
