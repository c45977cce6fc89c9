/*
 * Checks each chart family (accuracy, deployment, timing, breakdown, telemetry and occupancy),
 * then the whole set from build_charts. The checks cover file names, titles, subtitles, series and
 * data. Small builders make EvalResults with uniform per-class curves and zeroed deployment
 * reports. They also make ParsedTrace values with frames, stage slices, phases, ops and system
 * series, so each expected number can be traced by hand. Frame times are nanoseconds, kSec to a
 * second. Most checks pin exact dumps, so rounding, key order and file order are all part of what
 * is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmora/common/log_capture.hpp"
#include "velmora/metrics/charts/accuracy.hpp"
#include "velmora/metrics/charts/breakdown.hpp"
#include "velmora/metrics/charts/chart_set.hpp"
#include "velmora/metrics/charts/deployment.hpp"
#include "velmora/metrics/charts/telemetry.hpp"
#include "velmora/metrics/charts/timing.hpp"
#include "velmora/metrics/sections.hpp"

namespace velmora::metrics::charts {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One second in the nanosecond frame timestamps.
constexpr std::uint64_t kSec = 1'000'000'000ULL;

using Names = std::vector<std::string>;

Names file_names(const std::vector<ChartFile>& files) {
    Names out;
    for (const ChartFile& f : files) out.push_back(f.file_name);
    return out;
}

// A missing chart records a failure and returns a static empty document, so the caller's reference
// stays valid and the test carries on.
const Json& chart_named(const std::vector<ChartFile>& files, const std::string& name) {
    for (const ChartFile& f : files) {
        if (f.file_name == name) return f.chart;
    }
    static const Json kNone;
    ADD_FAILURE() << "no chart " << name;
    return kNone;
}

Names series_names(const Json& chart) {
    Names out;
    for (const auto& s : chart["series"]) out.push_back(s["name"]);
    return out;
}

Names texts(const Json& array) { return array.get<Names>(); }

std::string title_of(const Json& chart) { return chart["title"]["text"]; }
// A chart without a subtitle reads as "".
std::string subtitle_of(const Json& chart) {
    return chart.contains("subtitle") ? chart["subtitle"]["text"] : "";
}

// ---- accuracy ----

CocoResults coco_with(const Names& classes, double precision) {
    // Every class gets the same per-class metrics and a three-point curve at recall 0, 0.5 and 1
    // with constant precision, so means across classes equal that constant.
    CocoResults c;
    c.summary.AP = 0.5;
    c.summary.AP50 = 0.75;
    c.summary.AP75 = 0.25;
    c.summary.AR100 = 0.6;
    for (const std::string& name : classes) {
        c.per_class.emplace_back(name, CategoryMetrics{0.4, 0.8, 0.2, 0.6});
        CategoryCurves curve;
        curve.recall_thresholds = {0.0, 0.5, 1.0};
        curve.precision_at_50 = std::vector<double>(3, precision);
        c.pr_curves.emplace_back(name, curve);
    }
    return c;
}

// The confusion matrix is (k + 1) × (k + 1) and row-major; the extra row and column are
// background. The matrix tests read cell (p, g) at p·(k + 1) + g.
DeploymentReport report_at(double threshold, std::size_t k) {
    DeploymentReport r;
    r.score_threshold = threshold;
    r.per_class.assign(k, DeploymentClassStats{});
    r.confusion_matrix.assign((k + 1) * (k + 1), 0);
    return r;
}

// The second detection file is the radar; with curves present it has seven axes.
TEST(AccuracyCharts, RadarLabelsAndClassValues) {
    EvalResults r;
    r.detection = coco_with({"a", "b"}, 1.0);
    const Json seven = detection_charts(r, std::nullopt)[1].chart;
    EXPECT_EQ(texts(seven["labels"]), (Names{"mAP@0.50-0.95", "Mean F1", "Mean Precision", "Mean Recall",
                                             "Class Accuracy", "Class Precision", "Class Recall"}));
    // 0.5 is AP and 0.6 is AR100. The 1.0 for Mean F1 and Mean Precision follows from every curve
    // having precision 1.0.
    EXPECT_EQ(seven["series"][0]["data"].dump(), "[0.5,1.0,1.0,0.6,0.4,1.0,0.6]");

    // With a deployment report, the last three radar values come from its totals rounded to four
    // decimals, so 0.81234 reads 0.8123.
    r.deployment = DeploymentAnalysis{};
    r.deployment->reports.push_back(report_at(0.5, 2));
    r.deployment->reports.back().totals.accuracy = 0.81234;
    r.deployment->reports.back().totals.precision = 0.9;
    r.deployment->reports.back().totals.recall = 0.75;
    r.detection.pr_curves.clear();  // no curves: five labels
    const Json five = detection_charts(r, std::nullopt)[1].chart;
    EXPECT_EQ(texts(five["labels"]),
              (Names{"mAP@0.50-0.95", "Mean Recall", "Class Accuracy", "Class Precision", "Class Recall"}));
    EXPECT_EQ(five["series"][0]["data"].dump(), "[0.5,0.6,0.8123,0.9,0.75]");
}

TEST(AccuracyCharts, FamiliesFilesAndCurves) {
    EvalResults r;
    r.detection = coco_with({"full", "none"}, 1.0);
    r.detection.pr_curves[1].second.precision_at_50.assign(3, -1.0);  // a class without ground truth
    // An AP of -1 is written as -1.0, not replaced.
    r.detection.summary.AP = -1;
    const auto files = detection_charts(r, std::nullopt);
    // With curves the detection family writes five files, while default segmentation results write
    // none.
    EXPECT_EQ(file_names(files), (Names{"da_detection_mean_average_precision.json",
                                        "db_detection_metrics.json", "de_detection_precision_recall.json",
                                        "df_detection_f1_curve.json", "di_detection_class_metrics.json"}));
    EXPECT_TRUE(segmentation_charts(r, std::nullopt).empty());
    // The mAP chart lists AP50, AP75 and AP in that order.
    EXPECT_EQ(files[0].chart["series"][0]["data"].dump(), "[0.75,0.25,-1.0]");
    const Json& pr = files[2].chart;
    // Each class gets its own curve, and an "all classes" series comes last.
    EXPECT_EQ(series_names(pr), (Names{"full", "none", "all classes"}));
    // The all-classes series reads 0.5 at every recall point, built from "full" at 1.0 and "none"
    // at -1.
    EXPECT_EQ(pr["series"][2]["data"].dump(), R"([{"x":0.0,"y":0.5},{"x":0.5,"y":0.5},{"x":1.0,"y":0.5}])");
    EXPECT_EQ(files[1].chart["series"][0]["data"][2], 1.0);  // the radar's mean precision skips "none"
    const Json& f1 = files[3].chart;
    EXPECT_EQ(f1["yaxis"].dump(), R"({"title":{"text":"F1"},"min":0.0,"max":1.05})");
    // At recall 0.5 and precision 1.0, F1 is 2·1·0.5 / 1.5 ≈ 0.667, written unrounded.
    EXPECT_EQ(f1["series"][0]["data"][1]["y"], 0.5 * 2.0 / 1.5);

    // A top list picks and orders the per-class charts; a top class without a curve is left out.
    const auto top = std::optional<Names>(Names{"none", "ghost", "full"});
    // "ghost" has no curve and is dropped; the rest follow the top list's order, not the per-class
    // order.
    EXPECT_EQ(series_names(pr_curve_chart(r.detection.pr_curves, top, "t")),
              (Names{"none", "full", "all classes"}));
    EXPECT_EQ(texts(class_metrics_chart(r.detection.per_class, top, "t")["xaxis"]["categories"]),
              (Names{"none", "full"}));

    // No 0.5 IoU threshold: empty precision lists give a PR chart without series and no F1 file.
    for (auto& [name, c] : r.detection.pr_curves) c.precision_at_50.clear();
    r.segmentation = coco_with({}, 1.0);
    const auto no_curves = detection_charts(r, std::nullopt);
    // Without precision values there is no F1 file. The PR chart then has no series at all, not
    // even "all classes", and the radar falls back to five labels.
    EXPECT_EQ(no_curves.size(), 4u);
    EXPECT_EQ(no_curves[2].chart["series"].dump(), "[]");
    EXPECT_EQ(no_curves[1].chart["labels"].size(), 5u);
    // Segmentation results with a summary but no classes give only the two summary files.
    EXPECT_EQ(
        file_names(segmentation_charts(r, std::nullopt)),
        (Names{"sa_segmentation_mean_average_precision.json", "sb_instance_segmentation_metrics.json"}));
}

// ---- deployment ----

Names class_list(std::size_t k) {
    // Two-digit suffixes keep name order equal to index order for up to 90 classes.
    Names out;
    for (std::size_t i = 0; i < k; ++i) out.push_back("k" + std::to_string(10 + i));
    return out;
}

// tp_iou 0.5 is the "IoU≥0.50" in every deployment subtitle.
EvalResults deployment_results(std::size_t k, std::vector<double> thresholds) {
    EvalResults r;
    r.detection = coco_with(class_list(k), 1.0);
    r.deployment = DeploymentAnalysis{};
    r.deployment->tp_iou = 0.5;
    for (double t : thresholds) r.deployment->reports.push_back(report_at(t, k));
    return r;
}

TEST(DeploymentCharts, ReportChoiceAndMatrixClasses) {
    auto two = deployment_results(3, {0.1, 0.5});
    // The totals are gt 9, tp 5, cfp 1, lfp 2 and fn 4 in field order. The classification chart
    // writes them as gt, tp, fn, cfp, lfp, giving 9, 5, 4, 1, 2.
    two.deployment->reports[1].totals = DeploymentClassStats{9, 5, 1, 2, 4};
    const auto files = deployment_charts(two, std::nullopt);
    // dc and dd use the report nearest 0.5, and dj uses the 0.1 report. The dd file name keeps
    // "score50" whatever threshold is chosen, as the single 0.25 report shows.
    EXPECT_EQ(file_names(files),
              (Names{"dc_deployment_classifications.json", "dd_detection_confusion_matrix_score50.json",
                     "dj_tp_fp_scores_score10.json"}));
    EXPECT_EQ(subtitle_of(files[0].chart),
              "Hungarian-assignment counts at score≥0.50 (IoU≥0.50 for a match)");
    EXPECT_EQ(files[0].chart["series"].dump(), R"([{"name":"score≥0.50","data":[9.0,5.0,4.0,1.0,2.0]}])");
    EXPECT_EQ(subtitle_of(files[2].chart), "score≥0.10, IoU≥0.50");
    const auto one = deployment_charts(deployment_results(3, {0.25}), std::nullopt);
    EXPECT_EQ(one[1].file_name, "dd_detection_confusion_matrix_score50.json");
    EXPECT_EQ(subtitle_of(one[1].chart), "score≥0.25, IoU≥0.50");
    EXPECT_EQ(subtitle_of(one[2].chart), "score≥0.25, IoU≥0.50");
    // Results without a deployment analysis give no deployment files.
    EXPECT_TRUE(deployment_charts(EvalResults{}, std::nullopt).empty());

    // This subtitle appears whenever fewer than all classes are shown, even when only two are, as
    // the k13/k11 case shows.
    const std::string long_subtitle =
        "score≥0.50, IoU≥0.50 — displaying the 20 most-represented classes (full matrix in the deployment "
        "payload)";
    // Row 30 is the background row. Cell (30, g) holds g, so column g totals g, and column k39 is
    // lowered to tie with k38 at 28.
    auto thirty = deployment_results(30, {0.5});
    auto& m = thirty.deployment->reports[0].confusion_matrix;
    // Column totals: class i has i truths (background row included), class 29 ties with 28.
    for (std::size_t g = 0; g < 30; ++g) m[30 * 31 + g] = g;
    m[30 * 31 + 29] = 28;
    m[0 * 31 + 29] = 0;
    struct Case {
        std::size_t k;
        std::optional<Names> top;
        Names labels;  // empty: only the count is checked
        std::size_t count;
        bool long_subtitle;
    };
    const Names thirty_names = class_list(30);
    Names last_twenty;
    // Runs from k39 down to k20, the twenty largest columns; i stops at 10, so the unsigned
    // counter never wraps.
    for (std::size_t i = 29; i >= 10; --i) last_twenty.push_back("k" + std::to_string(10 + i));
    std::swap(last_twenty[0], last_twenty[1]);  // 28 and 29 tie: name order puts k38 first
    last_twenty.push_back("background");
    // A top list naming all five classes keeps them with the short subtitle. A partial list is put
    // back into class-index order (k11 before k13). With 30 classes an empty list ranks by column
    // totals, while 12 classes are all shown.
    const std::vector<Case> cases = {
        {5, class_list(5), {"k10", "k11", "k12", "k13", "k14", "background"}, 6, false},
        {5, Names{"k13", "k11"}, {"k11", "k13", "background"}, 3, true},
        {30, Names(thirty_names.begin(), thirty_names.begin() + 20), {}, 21, true},
        {30, Names{}, last_twenty, 21, true},
        {12, Names{}, {}, 13, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        EvalResults r = c.k == 30 ? thirty : deployment_results(c.k, {0.5});
        const Json dd = deployment_charts(r, c.top)[1].chart;
        EXPECT_EQ(dd["series"].size(), c.count);
        EXPECT_EQ(dd["xaxis"]["categories"].size(), c.count);
        EXPECT_EQ(dd["series"][0]["data"].size(), c.count);
        if (!c.labels.empty()) {
            EXPECT_EQ(texts(dd["xaxis"]["categories"]), c.labels);
        }
        // Background is always the last series and the last category.
        EXPECT_EQ(dd["series"][c.count - 1]["name"], "background");
        EXPECT_EQ(subtitle_of(dd), c.long_subtitle ? long_subtitle : "score≥0.50, IoU≥0.50");
    }
    // Row p, column g reads cell (p, g): the background row of the sorted matrix holds the totals.
    const Json dd = deployment_charts(thirty, Names{})[1].chart;
    // Series 20 is background. Data index 0 is column k38 at 28 and index 2 is k37 at 27, so the
    // columns are in ranked order.
    EXPECT_EQ(dd["series"][20]["data"][0], 28.0);
    EXPECT_EQ(dd["series"][20]["data"][2], 27.0);
}

TEST(DeploymentCharts, ScoreHistogram) {
    auto r = deployment_results(2, {0.1, 0.5});
    r.deployment->tp_iou = 0.3;
    // Matches go on the 0.1 report, which the dj chart reads.
    auto& matches = r.deployment->reports[0].matches;
    const auto match = [](std::optional<std::uint64_t> p, std::optional<std::uint64_t> t, double iou,
                          double score) {
        return DeploymentMatch{p, t, 0, iou, score};
    };
    matches = {
        match(0, 0, 0.9, 1.0),              // TP, last bin
        match(0, 0, 0.9, 0.1),              // TP, first bin
        match(0, 0, 0.9, 0.15),             // TP: 0.15 < e_1, so first bin
        match(0, 1, 0.6, 0.5),              // classification FP
        match(0, 1, 0.4, 0.5),              // localisation FP, although tp_iou is 0.3
        match(1, std::nullopt, 0.0, 0.97),  // localisation FP
        match(1, 1, kNaN, 0.3),             // NaN IoU: localisation FP; 0.3 < e_4 = 0.30000000000000004
        match(0, 0, 0.9, 0.05),             // below the first edge
        match(0, 0, 0.9, kNaN),             // not counted
        match(std::nullopt, 0, 0.0, kNaN),  // a missed truth
    };
    // Bins run from 0.1 to 1.0 in 0.05 steps, 18 in all. The top edge is included, so a score of
    // 1.0 lands in the last bin.
    const Json dj = deployment_charts(r, std::nullopt)[2].chart;
    EXPECT_EQ(texts(dj["xaxis"]["categories"]),
              (Names{"0.1", "0.15", "0.2", "0.25", "0.3", "0.35", "0.4", "0.45", "0.5", "0.55", "0.6", "0.65",
                     "0.7", "0.75", "0.8", "0.85", "0.9", "0.95"}));
    const auto bins = [&](int s) { return dj["series"][s]["data"].get<std::vector<double>>(); };
    // Scores 0.1 and 0.15 fill TP bin 0, both 0.5 false positives fall in bin 8, 0.97 in bin 17
    // and 0.3 in bin 3. The 0.05 score, the NaN score and the missed truth appear in no series.
    std::vector<double> tp(18, 0.0), cfp(18, 0.0), lfp(18, 0.0);
    tp[0] = 2;
    tp[17] = 1;
    cfp[8] = 1;
    lfp[8] = 1;
    lfp[17] = 1;
    lfp[3] = 1;
    EXPECT_EQ(bins(0), tp);
    EXPECT_EQ(bins(1), cfp);
    EXPECT_EQ(bins(2), lfp);
    // Each of the three series carries its own fixed color.
    EXPECT_EQ(dj["series"][0]["color"], "#00FF00");
    EXPECT_EQ(dj["series"][1]["color"], "#FFE100");
    EXPECT_EQ(dj["series"][2]["color"], "#FF0000");
    // With no matches all three series still have 18 bins, every one zero.
    matches.clear();
    const Json zeros = deployment_charts(r, std::nullopt)[2].chart;
    for (int s = 0; s < 3; ++s)
        EXPECT_EQ(zeros["series"][s]["data"].get<std::vector<double>>(), std::vector<double>(18, 0.0));
}

// ---- timing ----

ParsedTrace frames_at(const std::vector<std::uint64_t>& times, std::uint64_t e2e_us = 1500) {
    // Each frame leaves its first field empty, takes the given timestamp and has a latency in
    // microseconds; the default 1500 reads 1.5 ms in the latency charts.
    ParsedTrace t;
    for (std::uint64_t ts : times) t.frame_e2e.push_back({std::nullopt, ts, e2e_us});
    return t;
}

TEST(TimingCharts, FpsBucketsAndLatency) {
    const std::uint64_t t0 = 1'765'000'000ULL * kSec;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> times;
        std::optional<std::vector<double>> buckets;
    };
    // Buckets are whole seconds from the first frame: 1.999 s gives no series. In "2.0 s" the two
    // t0 frames fill bucket 0 and t0 + 1 s + 5 ns fills bucket 1, while the frame at exactly 2 s
    // starts a bucket that is not kept. In "3.5 s" the frame at 2 s fills bucket 2, and the frames
    // at 3 s and 3.5 s fall past the third bucket.
    const std::vector<Case> cases = {
        {"1.999 s", {t0, t0 + 1'999'000'000ULL}, std::nullopt},
        {"2.0 s", {t0, t0, t0 + kSec + 5, t0 + 2 * kSec}, std::vector<double>{2.0, 1.0}},
        {"3.5 s",
         {t0, t0 + 2 * kSec, t0 + 3 * kSec, t0 + 3 * kSec + kSec / 2},
         std::vector<double>{1.0, 0.0, 1.0}},
        {"one frame", {t0}, std::nullopt},
        {"no frames", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ParsedTrace trace = frames_at(c.times);
        EXPECT_EQ(fps_series(trace.frame_e2e), c.buckets);
        const auto fps = fps_charts(trace);
        // Without a series neither FPS file is written.
        if (!c.buckets) {
            EXPECT_TRUE(fps.empty());
            continue;
        }
        ASSERT_EQ(file_names(fps), (Names{"t_fps_series.json", "t_fps_summary.json"}));
        EXPECT_EQ(fps[0].chart["series"][0]["data"].size(), c.buckets->size());
        EXPECT_EQ(texts(fps[1].chart["xaxis"]["categories"]), Names{"FPS"});
        EXPECT_EQ(series_names(fps[1].chart), (Names{"min", "mean", "p95", "p99", "max"}));
    }
    const auto lat = latency_charts(frames_at({t0}));
    ASSERT_EQ(file_names(lat), (Names{"t_latency.json", "t_latency_summary.json"}));
    // x counts from the first frame, and latency is in milliseconds, so 1500 µs reads 1.5.
    EXPECT_EQ(lat[0].chart["series"][0]["data"].dump(), R"([{"x":0.0,"y":1.5}])");
    // With one frame every statistic equals that frame's latency.
    EXPECT_EQ(lat[1].chart["series"][0]["data"].dump(), "[1.5,1.5,1.5,1.5,1.5]");
    ParsedTrace two = frames_at({t0, t0 + 1});
    two.frame_e2e[1].e2e_us = 2500;
    EXPECT_EQ(latency_charts(two)[1].chart["series"][0]["data"][1], 2.0);  // p50: mean of the middle two
    // An empty trace gives no latency files.
    EXPECT_TRUE(latency_charts(ParsedTrace{}).empty());
}

TEST(TimingCharts, FpsSpanCapWarnsOnce) {
    // A frame at 1 ns and one at today's wall clock would need 1.7e9 buckets.
    const ParsedTrace trace = frames_at({1, 1'765'000'000ULL * kSec});
    log::ScopedCapture capture;
    // The span is 1,765,000,000 s less 1 ns, which the warning writes truncated to whole seconds.
    EXPECT_EQ(fps_series(trace.frame_e2e), std::nullopt);
    const auto timing = build_timing_metrics(trace);
    ASSERT_TRUE(timing.has_value());
    EXPECT_FALSE(timing->fps.has_value());
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 2u);  // one per call
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(*events[0].message,
              "Frame times span 1764999999 s, more than 1000000 one-second buckets; frame rates left out");
    // Exactly the cap still gives a series.
    EXPECT_EQ(fps_series(frames_at({0, kMaxFpsBuckets * kSec}).frame_e2e)->size(), kMaxFpsBuckets);
}

StageTimingSummary timing_summary() {
    StageTimingSummary t;
    SummaryStats s;
    s.count = 4;
    s.min = 1.0;
    s.mean = 2.123456;
    s.median = 2.0;
    s.p95 = 3.0;
    s.p99 = 3.5;
    s.max = 4.0;
    t.stage_latency = {{"capture", s}, {"inference", s}};
    StageThroughputRow a{
        "capture", std::nullopt, 2, 1.0, 12.3456, 1.75, false, false, ParallelismBasis::MeasuredOverlap};
    StageThroughputRow b{
        "inference", std::nullopt, 3, 1.0, 10.0, 1.0, true, true, ParallelismBasis::AssumedLinear};
    t.stages = {a, b};
    return t;
}

TEST(TimingCharts, InlineTimingForms) {
    const StageTimingSummary t = timing_summary();
    const std::vector<StageTimingSeries> empty_values = {{"capture", {}}};
    const std::vector<StageTimingSeries> values = {{"capture", {1.0, kNaN, 3.0}}, {"none", {}}};
    struct Case {
        const char* what;
        StageTimingSummary summary;
        std::optional<std::vector<StageTimingSeries>> series;
        std::string inline_title;
        std::string inline_type;
        std::string summary_title;
    };
    // The inline chart is a bar chart of latency stats unless some stage has values, which makes
    // it a line chart. The summary gets the "no data" title when there are no stage stats; the
    // inline chart gets it only when no series has values either.
    const std::vector<Case> cases = {
        {"bars", t, std::nullopt, "Pipeline timing (ms)", "bar",
         "Pipeline timing — min/mean/p95/p99/max (ms)"},
        {"empty values", t, empty_values, "Pipeline timing (ms)", "bar",
         "Pipeline timing — min/mean/p95/p99/max (ms)"},
        {"lines", t, values, "Pipeline timing (ms)", "line", "Pipeline timing — min/mean/p95/p99/max (ms)"},
        {"no data", StageTimingSummary{}, empty_values, "Inline timing — no data", "bar",
         "Pipeline timing — no data"},
        {"lines, no stats", StageTimingSummary{}, values, "Pipeline timing (ms)", "line",
         "Pipeline timing — no data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto files = throughput_charts(c.summary, c.series);
        EXPECT_EQ(files[0].file_name, "t_inline_timings.json");
        EXPECT_EQ(files[1].file_name, "t_inline_timings_summary.json");
        EXPECT_EQ(title_of(files[0].chart), c.inline_title);
        EXPECT_EQ(files[0].chart["chart"]["type"], c.inline_type);
        EXPECT_EQ(title_of(files[1].chart), c.summary_title);
        // A third file, for throughput, is added only when stages exist.
        EXPECT_EQ(files.size(), c.summary.stages.empty() ? 2u : 3u);
    }
    const auto bars = throughput_charts(t, std::nullopt);
    // The inline bars show the median as p50 and leave max out.
    EXPECT_EQ(series_names(bars[0].chart), (Names{"min", "mean", "p50", "p95", "p99"}));
    EXPECT_EQ(bars[0].chart["series"][1]["data"][0], 2.123456);  // raw
    // The summary chart rounds to four decimals; the inline bars do not.
    EXPECT_EQ(bars[1].chart["series"][1]["data"][0], 2.1235);    // round4
    EXPECT_EQ(bars[1].chart["xaxis"]["title"]["text"], "Stage");
    const auto lines = throughput_charts(t, values);
    // The "none" stage has no values and gets no line. The NaN value is dropped but x keeps the
    // index, so the points sit at 0 and 2.
    EXPECT_EQ(series_names(lines[0].chart), Names{"capture"});
    EXPECT_EQ(lines[0].chart["series"][0]["data"].dump(), R"([{"x":0.0,"y":1.0},{"x":2.0,"y":3.0}])");
    const Json no_data = throughput_charts(StageTimingSummary{}, std::nullopt)[0].chart;
    // With no data the inline chart has empty categories, a "ms" y title and no subtitle.
    EXPECT_EQ(no_data["xaxis"].dump(), R"({"categories":[]})");
    EXPECT_EQ(no_data["yaxis"].dump(), R"({"title":{"text":"ms"}})");
    EXPECT_FALSE(no_data.contains("subtitle"));
}

TEST(TimingCharts, ThroughputSubtitleAndExtraKeys) {
    struct Case {
        const char* what;
        std::optional<std::string> stage;
        std::optional<double> fps;
        std::vector<std::string> warnings;
        std::string subtitle;
    };
    // Measured bottlenecks show FPS to two decimals and parallelism to one, plus the worker count;
    // assumed linear shows the worker count. An unknown stage or a missing FPS falls back to the
    // plain subtitle. Warnings containing "no execution windows" are not counted, and "warnings"
    // is plural above one.
    const std::vector<Case> cases = {
        {"measured", "capture", 12.3456, {}, "Bottleneck: capture (12.35 FPS, measured × 1.8 of 2 workers)"},
        {"assumed", "inference", 10.0, {}, "Bottleneck: inference (10.00 FPS, assumed linear ×3)"},
        {"unknown stage", "nope", 10.0, {}, "Per-stage measured capacity"},
        {"no fps", "capture", std::nullopt, {}, "Per-stage measured capacity"},
        {"one warning",
         std::nullopt,
         std::nullopt,
         {"a", "x no execution windows y"},
         "Per-stage measured capacity — 1 timing discrepancy warning"},
        {"three warnings",
         std::nullopt,
         std::nullopt,
         {"a", "b", "c"},
         "Per-stage measured capacity — 3 timing discrepancy warnings"},
        {"only windows", std::nullopt, std::nullopt, {"no execution windows"}, "Per-stage measured capacity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StageTimingSummary t = timing_summary();
        t.bottleneck_stage = c.stage;
        t.bottleneck_fps = c.fps;
        t.warnings = c.warnings;
        EXPECT_EQ(subtitle_of(throughput_charts(t, std::nullopt)[2].chart), c.subtitle);
    }
    StageTimingSummary t = timing_summary();
    // CoreCompute reads as "core-throughput ceiling", and a zero bottleneck FPS is still written,
    // as 0.00.
    t.stages[0].basis = ParallelismBasis::CoreCompute;
    t.stages[1].effective_parallelism = kNaN;
    t.bottleneck_stage = "capture";
    t.bottleneck_fps = 0.0;
    t.realized_fps = 9.87654;
    const Json j = throughput_charts(t, std::nullopt)[2].chart;
    EXPECT_EQ(subtitle_of(j), "Bottleneck: capture (0.00 FPS, core-throughput ceiling)");
    // Capacity and realized FPS round to three decimals (12.3456 → 12.346, 9.87654 → 9.877). The
    // ceiling and realized values repeat once per stage.
    EXPECT_EQ(j["series"].dump(), R"js([{"name":"Stage capacity (FPS)","data":[12.346,10.0]},)js"
                                  R"js({"name":"Bottleneck ceiling","data":[0.0,0.0]},)js"
                                  R"js({"name":"Realized FPS","data":[9.877,9.877]}])js");
    Names k;
    for (const auto& [key, v] : j.items()) k.push_back(key);
    // The extra keys follow subtitle in this order. A NaN parallelism is written as null, and
    // basis names are snake case.
    EXPECT_EQ(Names(k.end() - 5, k.end()),
              (Names{"subtitle", "colors", "_bar_colors", "_stage_basis", "_effective_parallelism"}));
    EXPECT_EQ(j["colors"].dump(), R"(["#008FFB","#FEB019","#00E396"])");
    EXPECT_EQ(j["_bar_colors"].dump(), R"(["#008FFB","#FF0000"])");
    EXPECT_EQ(j["_stage_basis"].dump(), R"(["core_compute","assumed_linear"])");
    EXPECT_EQ(j["_effective_parallelism"].dump(), "[1.75,null]");
}

// ---- breakdown ----

StageSlice slice(std::string name, std::uint64_t start, std::uint64_t end,
                 std::optional<std::uint64_t> frame = std::nullopt) {
    // A slice is an optional frame, a stage name, and start and end times.
    return {frame, std::move(name), start, end};
}

TEST(BreakdownCharts, ConcurrencyLanes) {
    struct Case {
        const char* what;
        std::vector<StageSlice> slices;
        std::uint32_t inflight = 2, postprocess = 3, decoders = 2;
        Names stages;
        std::vector<double> peak, mean, depth;
    };
    // Twenty identical preprocess slices are trimmed to a concurrency of 10, while nineteen keep
    // 19.
    std::vector<StageSlice> twenty, nineteen;
    for (int i = 0; i < 20; ++i) twenty.push_back(slice("preprocess", 0, 10));
    nineteen.assign(twenty.begin(), twenty.end() - 1);
    // Raw names map onto lanes: decode and image_decode go to capture, infer_submit and infer_wait
    // to inference, nms to postprocess and resize to preprocess; unknown names such as "other" are
    // dropped. Slices that only touch do not overlap. The mean divides summed slice time by the
    // time covered by at least one slice. In "inference depth 0" that is (5 + 6) / 8 = 1.375, and
    // the overlap from 2 to 5 gives the peak of 2.
    const std::vector<Case> cases = {
        {"two stages",
         {slice("capture", 0, 10), slice("preprocess", 5, 15), slice("other", 0, 1)},
         2,
         3,
         2,
         {"capture", "preprocess"},
         {1, 1},
         {1, 1},
         {3, 1}},
        {"twenty trimmed", twenty, 2, 3, 2, {"preprocess"}, {10}, {10}, {1}},
        {"nineteen kept", nineteen, 2, 3, 2, {"preprocess"}, {19}, {19}, {1}},
        {"back to back",
         {slice("decode", 0, 10), slice("decode", 10, 20), slice("decode", 30, 30)},
         2,
         3,
         2,
         {"capture"},
         {1},
         {1},
         {1}},
        {"inference depth 0",
         {slice("infer_submit", 0, 5), slice("infer_wait", 2, 8)},
         0,
         3,
         2,
         {"inference"},
         {2},
         {1.375},
         {1}},
        {"frame windows",
         {slice("infer_submit", 0, 5, 1), slice("copy_from_device", 7, 9, 1), slice("infer_wait", 1, 3)},
         4,
         3,
         2,
         {"inference"},
         {1},
         {1},
         {4}},
        {"masks",
         {slice("model_decode", 0, 4), slice("materialize_masks", 2, 6), slice("nms", 0, 1)},
         2,
         3,
         2,
         {"model_decode", "postprocess", "materialize_masks"},
         {1, 2, 1},
         {1, 1.333, 1},
         {2, 5, 3}},
        {"image_decode before decode",
         {slice("decode", 0, 10), slice("decode", 0, 10), slice("image_decode", 0, 10)},
         2,
         3,
         2,
         {"capture"},
         {1},
         {1},
         {3}},
        {"nms alias",
         {slice("nms", 0, 4), slice("resize", 0, 4)},
         2,
         3,
         0,
         {"preprocess", "postprocess"},
         {1, 1},
         {1, 1},
         {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedTrace t;
        t.stage_slices = c.slices;
        t.capture_depth = 3;
        t.inflight_cap = c.inflight;
        t.postprocess_depth = c.postprocess;
        t.decoder_count = c.decoders;
        const auto files = breakdown_charts(t);
        ASSERT_FALSE(files.empty());
        ASSERT_EQ(files[0].file_name, "t_concurrency.json");
        const Json& j = files[0].chart;
        EXPECT_EQ(texts(j["xaxis"]["categories"]), c.stages);
        EXPECT_EQ(j["series"][0]["data"].get<std::vector<double>>(), c.peak);
        EXPECT_EQ(j["series"][1]["data"].get<std::vector<double>>(), c.mean);
        EXPECT_EQ(j["series"][2]["data"].get<std::vector<double>>(), c.depth);
        // One busy fraction per lane.
        EXPECT_EQ(j["_busy_frac"].size(), c.stages.size());
    }
    ParsedTrace t;
    t.stage_slices = {slice("capture", 0, 10), slice("capture", 20, 30)};
    // Busy fraction is covered time over the whole span, here 20 of 30, rounded to 0.667.
    EXPECT_EQ(breakdown_charts(t)[0].chart["_busy_frac"].dump(), "[0.667]");
    // An empty trace gives no breakdown files.
    EXPECT_TRUE(breakdown_charts(ParsedTrace{}).empty());
}

// Phase slices have no frame, only a name and a duration in nanoseconds.
std::vector<InferencePhaseSlice> phases(const std::vector<std::pair<std::string, std::uint64_t>>& list) {
    std::vector<InferencePhaseSlice> out;
    for (const auto& [name, ns] : list) out.push_back({std::nullopt, name, ns});
    return out;
}

TEST(BreakdownCharts, PhasesPostprocessAndOps) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint64_t>> phases;
        Names breakdown;     // empty: no file
        Names phase_labels;  // empty: no file
        std::string phase_subtitle;
    };
    // In these cases "invoke" serves as the compute phase but leaves the breakdown once other
    // phases exist. "run", "h2d", "d2h", "npu" and "extract" never appear. "compute" and
    // "cache_outputs" map to Compute and D2H, and the subtitle names the raw phase behind each
    // label.
    const std::vector<Case> cases = {
        {"wrappers",
         {{"invoke", 2'000'000}, {"Vx Delegate", 1'000'000}, {"input_copy", 500'000}},
         {"input_copy", "Vx Delegate"},
         {"H2D", "Compute"},
         "Per-phase device timing distribution · phases: H2D=input_copy · Compute=invoke"},
        {"invoke alone", {{"invoke", 2'000'000}}, {"invoke"}, {}, ""},
        {"run only", {{"run", 1}, {"h2d", 1}, {"d2h", 1}}, {}, {}, ""},
        {"aliases",
         {{"npu", 1}, {"compute", 3'000'000}, {"extract", 1}, {"cache_outputs", 1}},
         {"cache_outputs"},
         {"Compute", "D2H"},
         "Per-phase device timing distribution · phases: Compute=compute · D2H=cache_outputs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ParsedTrace t;
        t.inference_phases = phases(c.phases);
        const auto files = breakdown_charts(t);
        Names expected;
        if (!c.breakdown.empty()) expected.push_back("t_inference_breakdown.json");
        if (!c.phase_labels.empty()) expected.push_back("t_inference_phase_breakdown.json");
        EXPECT_EQ(file_names(files), expected);
        if (!c.breakdown.empty()) {
            EXPECT_EQ(texts(files[0].chart["xaxis"]["categories"]), c.breakdown);
        }
        if (!c.phase_labels.empty()) {
            const Json& p = files.back().chart;
            EXPECT_EQ(texts(p["xaxis"]["categories"]), c.phase_labels);
            EXPECT_EQ(subtitle_of(p), c.phase_subtitle);
        }
    }
    ParsedTrace pp;
    // The two nms slices of 2 ms and 4 ms average 3.0 ms, and top_k reads 0.5 ms.
    // materialize_masks ends before it starts and reads 0.0, and mask_i8_fastpath is not listed.
    pp.stage_slices = {slice("nms", 0, 2'000'000), slice("nms", 10, 4'000'010),
                       slice("materialize_masks", 5, 1), slice("mask_i8_fastpath", 0, 1'000'000),
                       slice("top_k", 0, 500'000)};
    const auto pp_files = breakdown_charts(pp);
    const Json& post = chart_named(pp_files, "t_postprocess_breakdown.json");
    EXPECT_EQ(texts(post["xaxis"]["categories"]), (Names{"top_k", "nms", "materialize_masks"}));
    EXPECT_EQ(post["series"][0]["data"].dump(), "[0.5,3.0,0.0]");
    // Bars are colored one by one, and the legend is hidden.
    EXPECT_EQ(post["legend"]["show"], false);
    EXPECT_EQ(post["plotOptions"]["bar"]["distributed"], true);

    ParsedTrace ops;
    // Op i takes (i % 5 + 1) ms, so five ops share each total from 1 to 5 ms. A second op0 call
    // lifts op0 to 2 ms over two calls.
    for (int i = 0; i < 25; ++i)
        ops.backend_ops.push_back({"op" + std::to_string(i), 1'000'000ULL * (i % 5 + 1)});
    ops.backend_ops.push_back({"op0", 1'000'000ULL});
    const auto op_files = breakdown_charts(ops);
    const Json& top = chart_named(op_files, "t_op_breakdown.json");
    EXPECT_EQ(title_of(top), "Top-20 ops by total time");
    const Names cats = texts(top["xaxis"]["categories"]);
    ASSERT_EQ(cats.size(), 20u);
    EXPECT_EQ(Names(cats.begin(), cats.begin() + 3),
              (Names{"op4", "op9", "op14"}));  // ties keep first appearance
    EXPECT_EQ(std::count(cats.begin(), cats.end(), "op0"), 1);
    // op0 (2 ms over 2 calls) leads the 2 ms group by first appearance; op21 of that group is cut.
    EXPECT_EQ(cats[15], "op0");
    // Bars show the mean time per call, 2 ms / 2 = 1.0, while ranking uses the total.
    EXPECT_EQ(top["series"][0]["data"][15], 1.0);
    EXPECT_EQ(cats[19], "op16");
    EXPECT_EQ(top["plotOptions"].dump(), R"({"bar":{"distributed":true,"horizontal":true}})");
    // Horizontal, distributed bars with an empty y title starting at 0.0.
    EXPECT_EQ(top["yaxis"].dump(), R"({"title":{"text":""},"min":0.0})");
    ParsedTrace three;
    three.backend_ops = {{"a", 1}, {"b", 2}, {"c", 3}};
    // The count in the title follows how many ops there are, up to 20.
    EXPECT_EQ(title_of(breakdown_charts(three)[0].chart), "Top-3 ops by total time");
}

// ---- occupancy and telemetry ----

TEST(TelemetryCharts, GroupsNamesAndTitles) {
    const std::uint64_t t0 = 1'765'000'000ULL * kSec;
    ParsedTrace t;
    // The APP series starts one second after t0 and ends with a NaN sample.
    t.system_series["app_cpu_pct"] = {{t0 + kSec, 10.0}, {t0 + 2 * kSec, kNaN}};
    t.system_series["cpu_pct"] = {{t0, 50.0}, {t0 + kSec, 60.0}};
    t.system_series["temp.soc"] = {{t0, 40.0}};
    t.system_series["temp.cpu_max_mc"] = {{t0, 45.0}};
    t.system_series["power.rail.vdd_in_w"] = {{t0, 3.0}};
    t.system_series["power.x"] = {{t0, 1.0}};
    t.system_series["power.cpu_w"] = {{t0, 2.0}};
    t.system_series["gpu_load_pct"] = {{t0, 30.0}};
    t.system_series["a/b_pct"] = {{t0, 1.0}};
    t.system_series["ßx_mb"] = {{t0, 1.0}};
    t.system_series["empty_pct"] = {};
    const auto files = telemetry_charts(t);
    // Files come in the sorted order of their group names. CPU keys share one chart, power keys
    // one and temperatures one. empty_pct writes nothing.
    EXPECT_EQ(file_names(files),
              (Names{"t_sys_a_b.json", "t_sys_a_b_summary.json", "t_cpu_utilization.json",
                     "t_cpu_utilization_summary.json", "t_sys_gpu_load.json", "t_sys_gpu_load_summary.json",
                     "t_power_usage.json", "t_power_summary.json", "t_temperature.json",
                     "t_temperature_summary.json", "t_sys___x.json", "t_sys___x_summary.json"}));
    const Json& cpu = chart_named(files, "t_cpu_utilization.json");
    EXPECT_EQ(title_of(cpu), "CPU utilization over time (%)");
    // SYS comes before APP. APP drops its NaN point, and its x counts seconds from t0, the
    // earliest time across all series.
    EXPECT_EQ(series_names(cpu), (Names{"SYS", "APP"}));
    EXPECT_EQ(cpu["series"][1]["data"].dump(), R"([{"x":1.0,"y":10.0}])");  // t0 from the earliest series
    EXPECT_EQ(title_of(chart_named(files, "t_cpu_utilization_summary.json")),
              "CPU utilization — min/mean/p95/p99/max (%)");
    const Json& gpu = chart_named(files, "t_sys_gpu_load.json");
    // Other groups take their title from title_case of the group name, and "_pct" gives "%".
    EXPECT_EQ(title_of(gpu), "Gpu Load usage over time (%)");
    EXPECT_EQ(gpu["yaxis"]["title"]["text"], "%");
    const Json& power = chart_named(files, "t_power_usage.json");
    EXPECT_EQ(title_of(power), "Power usage over time (W)");
    EXPECT_EQ(power["yaxis"]["title"]["text"], "Watts");
    // Power labels come from the key's tail, upper-cased with "rail." and "_w" removed, and are
    // listed in label order.
    EXPECT_EQ(series_names(power), (Names{"CPU", "VDD_IN", "X"}));
    EXPECT_EQ(series_names(chart_named(files, "t_temperature.json")), Names{"CPU max"});
    EXPECT_EQ(title_of(chart_named(files, "t_sys_a_b.json")), "A/b usage over time (%)");
    // ß gives SSx in the title and "__" in the file name, and "_mb" sets MB.
    EXPECT_EQ(title_of(chart_named(files, "t_sys___x_summary.json")),
              "SSx usage — min/mean/p95/p99/max (MB)");

    ParsedTrace zones;
    zones.system_series["temp.soc"] = {{1, 40.0}};
    // temp.soc alone is not plotted and gives no files at all.
    EXPECT_TRUE(telemetry_charts(zones).empty());
    ParsedTrace nan_only;
    nan_only.system_series["cpu_pct"] = {{1, kNaN}};
    // A series with only NaN values still gets a summary, but no line chart.
    EXPECT_EQ(file_names(telemetry_charts(nan_only)), Names{"t_cpu_utilization_summary.json"});
}

TEST(TelemetryCharts, SystemKeyClasses) {
    struct Case {
        const char* key;
        SystemKeyClass expected;
    };
    // Power keys take their tail as label with W. "app_" falls into cpu as APP with no unit, and
    // "_w" falls into system as SYS with W. gpu_load_pct keeps its stem as the group, and
    // "gpu_max_mc" reads "GPU max" in °C. Among these keys the last field is false only for
    // temp.soc.
    const std::vector<Case> cases = {
        {"power.rail.vdd_gpu_w", {"power", "VDD_GPU", "W", true}},
        {"power.x", {"power", "X", "W", true}},
        {"app_", {"cpu", "APP", "", true}},
        {"_w", {"system", "SYS", "W", true}},
        {"gpu_load_pct", {"gpu_load", "SYS", "%", true}},
        {"temp.soc", {"temp", "soc", "°C", false}},
        {"temp.gpu_max_mc", {"temp", "GPU max", "°C", true}},
        {"a/b_pct", {"a/b", "SYS", "%", true}},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_system_key(c.key), c.expected) << c.key;
}

TEST(OccupancyCharts, WorkersAndQueues) {
    ParsedTrace t;
    t.capture_depth = 2;
    t.inflight_cap = 0;
    // decode and capture both count as capture, two at once, and infer_wait counts as inference;
    // postprocess gets no column here. Reserved shows capture_depth 2 and inflight cap 0.
    t.stage_slices = {slice("decode", 0, 10), slice("capture", 0, 10), slice("postprocess", 0, 5),
                      slice("infer_wait", 0, 10)};
    t.queue_depth_series["raw_output"] = {{5, 1}, {6, 3}};
    t.queue_depth_series["empty"] = {};
    const auto files = occupancy_charts(t);
    ASSERT_EQ(file_names(files), (Names{"t_worker_occupancy.json", "t_queue_depth.json"}));
    const Json& w = files[0].chart;
    EXPECT_EQ(texts(w["xaxis"]["categories"]), (Names{"capture", "inference"}));
    EXPECT_EQ(w["series"].dump(), R"([{"name":"Mean active","data":[2.0,1.0]},)"
                                  R"({"name":"Peak active","data":[2.0,1.0]},)"
                                  R"({"name":"Reserved","data":[2.0,0.0]}])");
    const Json& q = files[1].chart;
    // Queue series are listed by name, and an empty one still appears with no points.
    EXPECT_EQ(series_names(q), (Names{"empty", "raw_output"}));
    EXPECT_EQ(q["series"][0]["data"].dump(), "[]");
    // Samples at 5 and 6 become x 0.0 and 1.0, and no x minimum is set.
    EXPECT_EQ(q["series"][1]["data"].dump(), R"([{"x":0.0,"y":1.0},{"x":1.0,"y":3.0}])");
    EXPECT_FALSE(q["xaxis"].contains("min"));
    EXPECT_TRUE(occupancy_charts(ParsedTrace{}).empty());
}

// ---- the whole set ----

TEST(ChartSet, FileListsInOrder) {
    // Deployment files follow the five detection files.
    EvalResults boxes = deployment_results(2, {0.1, 0.5});
    const Names accuracy = {"da_detection_mean_average_precision.json", "db_detection_metrics.json",
                            "de_detection_precision_recall.json", "df_detection_f1_curve.json",
                            "di_detection_class_metrics.json"};
    const Names deployment = {"dc_deployment_classifications.json",
                              "dd_detection_confusion_matrix_score50.json", "dj_tp_fp_scores_score10.json"};
    Names expected = accuracy;
    expected.insert(expected.end(), deployment.begin(), deployment.end());
    EXPECT_EQ(file_names(build_charts(boxes, nullptr, std::nullopt, nullptr)), expected);

    EvalResults plain = boxes;
    plain.deployment.reset();
    plain.segmentation = coco_with({"k10"}, 1.0);
    ParsedTrace trace = frames_at({0, 3 * kSec});
    trace.system_series["mem_mb"] = {{0, 100.0}};
    const StageTimingSummary timing = timing_summary();
    Names with_trace = accuracy;
    // Detection comes first, then segmentation, FPS, latency and system telemetry; mem_mb becomes
    // the memory usage pair.
    for (const char* f :
         {"sa_segmentation_mean_average_precision.json", "sb_instance_segmentation_metrics.json",
          "sc_segmentation_precision_recall.json", "sd_segmentation_f1_curve.json",
          "si_segmentation_class_metrics.json", "t_fps_series.json", "t_fps_summary.json", "t_latency.json",
          "t_latency_summary.json", "t_memory_usage.json", "t_memory_usage_summary.json"}) {
        with_trace.push_back(f);
    }
    EXPECT_EQ(file_names(build_charts(plain, nullptr, std::nullopt, &trace)), with_trace);
    // Timing-summary files start at index 10, after the ten accuracy files, with throughput at 12,
    // ahead of the trace files.
    const auto all = build_charts(plain, &timing, std::nullopt, &trace);
    EXPECT_EQ(all[10].file_name, "t_inline_timings.json");
    EXPECT_EQ(all[12].file_name, "t_throughput.json");
    EXPECT_EQ(all[13].file_name, "t_fps_series.json");
}

}  // namespace
}  // namespace velmora::metrics::charts
