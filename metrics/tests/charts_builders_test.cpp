/*
 * Checks that the chart builders write JSON documents with a fixed key order, with optional keys
 * only when set and every number as a float. Also checks the helpers that pick a report and
 * classes and turn category names into titles and file-name parts. Most cases parse a builder's
 * output back from its dump, so the asserted key order is the one a reader gets. Non-finite inputs
 * run through every case. Bar, radar and heatmap values and axis bounds become 0.0, while line
 * points write null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmora/metrics/charts/builders.hpp"
#include "velmora/metrics/charts/deployment.hpp"
#include "velmora/metrics/charts/telemetry.hpp"

namespace velmora::metrics::charts {
namespace {

// NaN and infinity feed the non-finite handling checked in every test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Keys = std::vector<std::string>;

// The document as a reader sees it: written, then parsed back (key order kept).
Json reread(const Json& j) { return Json::parse(j.dump()); }

// Collects keys in document order; the key-order checks rely on Json keeping insertion order
// through parse.
Keys keys(const Json& j) {
    Keys out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// True when no number anywhere in the document is written as an integer.
bool all_numbers_float(const Json& j) {
    // An integral number written as 12 fails this check, while 12.0 passes.
    if (j.is_number()) return j.is_number_float();
    if (j.is_structured()) {
        for (const auto& v : j) {
            if (!all_numbers_float(v)) return false;
        }
    }
    return true;
}

TEST(ChartBuilders, BarKeyOrderAndOptionalKeys) {
    const std::vector<std::string> cats = {"a", "b"};
    // The second series mixes NaN and -infinity, which come back as 0.0. It is also the only
    // series with a color, so only it carries a "color" key.
    const std::vector<BarSeries> series = {{"s", {1.0, 12.0}, std::nullopt}, {"c", {kNaN, -kInf}, "#00FF00"}};
    struct Case {
        const char* what;
        BarOptions options;
        Keys top;
        Keys xaxis;
        Keys yaxis;  // empty: no "yaxis"
    };
    // bare sets nothing, so there is no yaxis or subtitle; min_only adds a yaxis holding only min.
    BarOptions bare;
    BarOptions min_only;
    min_only.y_min = 0.0;
    BarOptions full;
    full.subtitle = "sub";
    // An empty x title still counts as set and is written as {"text":""}.
    full.x_title = "";
    full.y_title = "Y";
    full.y_min = 0.0;
    // An infinite bound is still written, as 0.0.
    full.y_max = kInf;
    const Keys base = {"chart", "title", "series", "xaxis", "dataLabels", "legend", "plotOptions"};
    // Optional keys follow the base keys: yaxis goes after plotOptions and subtitle comes last.
    // Inside yaxis the order is title, min, max.
    const std::vector<Case> cases = {
        {"bare", bare, base, {"categories"}, {}},
        {"y_min only",
         min_only,
         {"chart", "title", "series", "xaxis", "dataLabels", "legend", "plotOptions", "yaxis"},
         {"categories"},
         {"min"}},
        {"everything",
         full,
         {"chart", "title", "series", "xaxis", "dataLabels", "legend", "plotOptions", "yaxis", "subtitle"},
         {"categories", "title"},
         {"title", "min", "max"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rereading makes the checked order the one that survives a round trip through text.
        const Json j = reread(apex_bar("T", cats, series, c.options));
        EXPECT_EQ(keys(j), c.top);
        EXPECT_EQ(keys(j["xaxis"]), c.xaxis);
        if (c.yaxis.empty()) {
            EXPECT_FALSE(j.contains("yaxis"));
        } else {
            EXPECT_EQ(keys(j["yaxis"]), c.yaxis);
        }
        EXPECT_EQ(keys(j["series"][0]), (Keys{"name", "data"}));
        EXPECT_EQ(keys(j["series"][1]), (Keys{"name", "data", "color"}));
        // Non-finite bar values become 0.0 rather than being dropped, so each series keeps one
        // value per category.
        EXPECT_EQ(j["series"][1]["data"], Json::parse("[0.0, 0.0]"));
        EXPECT_EQ(j["plotOptions"].dump(), R"({"bar":{"distributed":false,"horizontal":false}})");
        EXPECT_TRUE(all_numbers_float(j));
    }
    const Json full_doc = apex_bar("T", cats, series, full);
    EXPECT_EQ(full_doc["xaxis"]["title"].dump(), R"({"text":""})");
    EXPECT_EQ(full_doc["yaxis"]["max"].dump(), "0.0");  // infinite bound by the zero rule
    // 1.0 and 12.0 stay floats in the dump rather than 1 and 12.
    EXPECT_NE(full_doc.dump().find("[1.0,12.0]"), std::string::npos);
}

TEST(ChartBuilders, LineRadarHeatmapKeyOrder) {
    // A line point with a non-finite x or y keeps its place but writes that coordinate as null,
    // unlike the zero rule for bars.
    const std::vector<LineSeries> lines = {{"l", {{kNaN, 2.0}, {1.0, kInf}, {3.0, 4.0}}}};
    LineOptions bare;
    const Json line = reread(apex_line("L", lines, bare));
    EXPECT_EQ(keys(line), (Keys{"chart", "title", "series", "dataLabels", "legend", "stroke", "xaxis"}));
    // With no options the x axis carries only the numeric type.
    EXPECT_EQ(line["xaxis"].dump(), R"({"type":"numeric"})");
    EXPECT_EQ(line["series"][0]["data"].dump(),
              R"([{"x":null,"y":2.0},{"x":1.0,"y":null},{"x":3.0,"y":4.0}])");

    LineOptions full;
    full.subtitle = "s";
    full.x_title = "X";
    full.x_min = 0.0;
    // A NaN bound is written as 0.0, like an infinite one.
    full.x_max = kNaN;
    full.y_max = 1.05;
    const Json line_full = reread(apex_line("L", lines, full));
    EXPECT_EQ(keys(line_full), (Keys{"chart", "title", "series", "dataLabels", "legend", "stroke", "xaxis",
                                     "yaxis", "subtitle"}));
    EXPECT_EQ(keys(line_full["xaxis"]), (Keys{"type", "title", "min", "max"}));
    EXPECT_EQ(line_full["xaxis"]["max"].dump(), "0.0");
    EXPECT_EQ(keys(line_full["yaxis"]), (Keys{"max"}));

    // An empty radar still has one "Score" series with no data, and an empty label list.
    const Json empty_radar = reread(apex_radar("R", std::nullopt, {}, {}, 0.0, 1.0, true));
    EXPECT_EQ(keys(empty_radar),
              (Keys{"chart", "title", "series", "labels", "yaxis", "dataLabels", "legend"}));
    EXPECT_EQ(empty_radar["series"].dump(), R"([{"name":"Score","data":[]}])");
    EXPECT_EQ(empty_radar["labels"].dump(), "[]");
    const std::vector<std::string> labels = {"a", "b"};
    const std::vector<double> values = {kNaN, 0.5};
    // A NaN lower bound becomes 0.0 in yaxis, and a NaN value becomes 0.0 in the data.
    const Json radar = reread(apex_radar("R", "sub", labels, values, kNaN, 1.0, false));
    EXPECT_EQ(keys(radar).back(), "subtitle");
    EXPECT_EQ(radar["series"][0]["data"].dump(), "[0.0,0.5]");
    EXPECT_EQ(radar["yaxis"].dump(), R"({"min":0.0,"max":1.0})");

    // Heatmap cells follow the zero rule too.
    const std::vector<HeatmapRow> rows = {{"r", {kNaN, 3.0}}};
    const Json heat = reread(apex_heatmap("H", std::nullopt, labels, rows, "X", "Y"));
    EXPECT_EQ(keys(heat), (Keys{"chart", "title", "series", "xaxis", "yaxis", "dataLabels"}));
    EXPECT_EQ(heat["xaxis"].dump(), R"({"categories":["a","b"],"title":{"text":"X"}})");
    EXPECT_EQ(heat["series"][0]["data"].dump(), "[0.0,3.0]");
    EXPECT_TRUE(all_numbers_float(line_full) && all_numbers_float(radar) && all_numbers_float(heat));
}

TEST(ChartBuilders, SummaryStatsBarAndRounding) {
    // With no categories and no stats, all five statistic series still appear with empty data. The
    // x axis has an empty title and the y axis starts at 0.0.
    const Json empty = summary_stats_bar("S", std::nullopt, {}, {}, std::nullopt);
    ASSERT_EQ(empty["series"].size(), 5u);
    for (const char* name : {"min", "mean", "p95", "p99", "max"}) {
        EXPECT_NE(empty["series"].dump().find(std::string("\"name\":\"") + name + "\",\"data\":[]"),
                  std::string::npos);
    }
    EXPECT_EQ(empty["xaxis"].dump(), R"({"categories":[],"title":{"text":""}})");
    EXPECT_EQ(empty["yaxis"].dump(), R"({"min":0.0})");

    // Values are written to four decimals: 2/3 gives 0.6667, 0.98765 gives 0.9877, -0.00125 gives
    // -0.0013, and 12.0 stays 12.0. The median is not one of the series.
    SummaryStats s;
    s.count = 3;
    s.min = 2.0 / 3.0;
    s.mean = 0.98765;
    s.p95 = -0.00125;
    s.p99 = 1.0;
    s.max = 12.0;
    const std::vector<std::string> cats = {"x"};
    const Json j = summary_stats_bar("S", "sub", cats, std::span(&s, 1), "ms");
    EXPECT_EQ(j["series"][0]["data"][0], 0.6667);
    EXPECT_EQ(j["series"][1]["data"][0], 0.9877);
    EXPECT_EQ(j["series"][2]["data"][0], -0.0013);
    EXPECT_EQ(j["series"][4]["data"].dump(), "[12.0]");
    EXPECT_EQ(keys(j).back(), "subtitle");
}

TEST(ChartBuilders, PointPairsAndBinLabels) {
    // Points pair by index up to the shorter list and drop any pair with a non-finite member.
    // Index 1 (NaN x) and index 2 (infinite y) go, and index 4 has no y, leaving (1, 10) and (4,
    // 40).
    const std::vector<double> xs = {1, kNaN, 3, 4, 5};
    const std::vector<double> ys = {10, 20, kInf, 40};
    EXPECT_EQ(collect_point_pairs(xs, ys), (std::vector<std::pair<double, double>>{{1, 10}, {4, 40}}));
    // Labels drop floating-point noise and trailing zeros and keep the input order rather than
    // sorting.
    const std::vector<double> edges = {0.30000000000000004, 1.0, 0.15000000000000002, 0.5};
    EXPECT_EQ(bin_labels(edges), (std::vector<std::string>{"0.3", "1", "0.15", "0.5"}));
}

// Each report holds one class per gt entry. The threshold times 100 is added so a test can tell
// which report was picked; threshold 0.5 adds 50.
DeploymentAnalysis analysis_at(std::vector<double> thresholds, std::vector<std::uint64_t> gt) {
    DeploymentAnalysis a;
    for (double t : thresholds) {
        DeploymentReport r;
        r.score_threshold = t;
        for (std::uint64_t g : gt) {
            DeploymentClassStats c;
            c.gt = g + static_cast<std::uint64_t>(t * 100);  // tells the reports apart
            r.per_class.push_back(c);
        }
        a.reports.push_back(r);
    }
    return a;
}

TEST(ChartBuilders, ClassChoice) {
    struct Case {
        std::vector<double> thresholds;
        double target;
        double chosen;
    };
    // An exact match wins. 0.4 and 0.6 lie equally far from 0.5, and in both orders the first
    // listed threshold wins. A lone report is chosen however far it lies.
    for (const Case& c : std::vector<Case>{
             {{0.1, 0.5}, 0.5, 0.5}, {{0.4, 0.6}, 0.5, 0.4}, {{0.25}, 0.1, 0.25}, {{0.6, 0.4}, 0.5, 0.6}}) {
        EXPECT_EQ(closest_report(analysis_at(c.thresholds, {}), c.target).score_threshold, c.chosen);
    }

    const std::vector<std::string> abc = {"A", "B", "C"};
    // Counts 55, 59 and 55 rank B first; A and C tie and keep name order.
    EXPECT_EQ(top_truth_classes(analysis_at({0.5}, {5, 9, 5}), abc, 20),
              (std::vector<std::string>{"B", "A", "C"}));
    // No analysis and an analysis with no reports both give nullopt rather than an empty list.
    EXPECT_EQ(top_truth_classes(std::nullopt, abc, 20), std::nullopt);
    EXPECT_EQ(top_truth_classes(DeploymentAnalysis{}, abc, 20), std::nullopt);
    // A prefix sorts first among equal counts; only min(names, per_class) classes count.
    const std::vector<std::string> prefixed = {"ab", "a", "b", "extra"};
    // Counts 51, 51 and 52 for "ab", "a" and "b" put "b" first, then "a" before "ab". "extra" has
    // no class entry and is ignored.
    EXPECT_EQ(top_truth_classes(analysis_at({0.5}, {1, 1, 2}), prefixed, 20),
              (std::vector<std::string>{"b", "a", "ab"}));
    std::vector<std::string> many;
    std::vector<std::uint64_t> counts;
    // Classes c100..c124 carry counts 0..24, so the top 20 run from c124 down to c105.
    for (int i = 0; i < 25; ++i) {
        many.push_back("c" + std::to_string(100 + i));
        counts.push_back(static_cast<std::uint64_t>(i));
    }
    const auto top20 = top_truth_classes(analysis_at({0.5}, counts), many, 20);
    ASSERT_EQ(top20->size(), 20u);
    EXPECT_EQ(top20->front(), "c124");
    EXPECT_EQ(top20->back(), "c105");

    // A top list naming no known class falls back to all classes. A partial match keeps the top
    // list's order (C before A) and drops unknown names, and nullopt gives all classes.
    EXPECT_EQ(select_plot_classes(std::vector<std::string>{"x", "y"}, abc), abc);
    EXPECT_EQ(select_plot_classes(std::vector<std::string>{"C", "x", "A"}, abc),
              (std::vector<std::string>{"C", "A"}));
    EXPECT_EQ(select_plot_classes(std::nullopt, abc), abc);
}

TEST(ChartBuilders, TitleCaseAndFileNameParts) {
    struct Case {
        const char* category;
        const char* title;
        const char* file_part;
    };
    // title_case turns underscores into spaces and upper-cases the first letter after a space or
    // underscore, lower-casing the rest of each word; ß upper-cases to SS, and dots, dashes and
    // slashes stay inside a word. file_name_part keeps ASCII letters, digits, underscore, dot and
    // dash with their case and writes "_" for every other byte. So a two-byte UTF-8 letter becomes
    // "__" and "/" becomes "_", while ".." stays.
    const std::vector<Case> cases = {
        {"gpu_load", "Gpu Load", "gpu_load"}, {"cpu  max", "Cpu  Max", "cpu__max"},
        {"ßig_x", "SSig X", "__ig_x"},        {"ÉTÉ", "Été", "__T__"},
        {"_lead", " Lead", "_lead"},          {"../../a/b", "../../a/b", ".._.._a_b"},
        {"a.b-c", "A.b-c", "a.b-c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category);
        EXPECT_EQ(title_case(c.category), c.title);
        EXPECT_EQ(file_name_part(c.category), c.file_part);
    }
}

}  // namespace
}  // namespace velmora::metrics::charts
