/*
 * Exercises a COCO-style detection evaluator through its public functions: greedy matching of one
 * image's detections to truths at each IoU threshold, ranking those results into precision, recall
 * and score tables, reducing the tables to AP/AR summaries, the default parameters, and per-class
 * deployment rates. Small builders turn detection-major IoU lists and flag vectors into the
 * evaluator's input structs, so each case reads as a handful of numbers. Expected values are
 * compared exactly, including the machine-epsilon denominators and the rounding in the default
 * thresholds, so any change to arithmetic order shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "velmora/metrics/coco/accumulate.hpp"
#include "velmora/metrics/coco/matching.hpp"
#include "velmora/metrics/coco/summarize.hpp"
#include "velmora/metrics/params.hpp"
#include "velmora/metrics/values.hpp"

namespace velmora::metrics {
namespace {

using Flags = std::vector<std::uint8_t>;
// Area range wide enough that area filtering excludes nothing.
constexpr std::array<double, 2> kAll{0.0, 1e10};

// A record with D detections and G truths; ious given detection-major for readability.
ImageCategoryRecord record(std::vector<std::vector<double>> iou_by_det, std::vector<double> truth_areas,
                           Flags crowd = {}, std::vector<double> det_areas = {}) {
    ImageCategoryRecord r;
    const std::size_t D = iou_by_det.size(), G = truth_areas.size();
    // Callers pass IoUs per detection but the record stores them truth-major: with D = 2 and G =
    // 3, iou_by_det[1][2] lands at index 2 * 2 + 1 = 5.
    r.ious.assign(D * G, 0.0);
    for (std::size_t d = 0; d < D; ++d) {
        for (std::size_t g = 0; g < G; ++g) r.ious[g * D + d] = iou_by_det[d][g];
    }
    // Every detection gets the same score, so the matching cases depend only on detection order.
    r.scores.assign(D, 0.5);
    // The default detection area of 100 lies inside both kAll and {0, 1024}, so unmatched
    // detections are only area-ignored when a case supplies its own areas.
    r.det_areas = det_areas.empty() ? std::vector<double>(D, 100.0) : det_areas;
    r.truth_areas = truth_areas;
    r.truth_crowd = crowd.empty() ? Flags(G, 0) : crowd;
    return r;
}

TEST(Matching, GreedyRulesAtEachThreshold) {
    const std::vector<double> thr{0.5, 0.6, 0.7, 0.9, 0.95};
    struct Case {
        const char* what;
        ImageCategoryRecord rec;
        std::array<double, 2> range;
        Flags matched, ignore, gt_ignore;
    };
    // Flag vectors are threshold-major over the five thresholds. In the first case the detection
    // matches the normal truth at 0.5 and 0.6, only the crowd truth qualifies at 0.7 and 0.9
    // (still matched, but ignored), and nothing is left at 0.95.
    const Case cases[] = {
        {"normal at 0.6 beats crowd at 0.9 up to 0.6, then the crowd takes it and ignores it",
         record({{0.6, 0.9}}, {100, 100}, {0, 1}), kAll, {1, 1, 1, 1, 0}, {0, 0, 1, 1, 0}, {0, 1}},
        {"IoU equal to the threshold matches", record({{0.7}}, {100}), kAll, {1, 1, 1, 0, 0}, {0, 0, 0, 0, 0}, {0}},
        {"two detections share one crowd truth, both ignored", record({{0.8}, {0.8}}, {100}, {1}), kAll,
         {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 0, 0, 0, 0}, {1}},
        {"the first detection takes a normal truth, the second finds nothing",
         record({{0.8}, {0.8}}, {100}), kAll, {1, 0, 1, 0, 1, 0, 0, 0, 0, 0}, Flags(10, 0), {0}},
        {"matched detection outside the range stays counted, the unmatched one is ignored",
         record({{0.8}, {0.0}}, {500}, {}, {5000, 5000}), {0, 1024}, {1, 0, 1, 0, 1, 0, 0, 0, 0, 0},
         {0, 1, 0, 1, 0, 1, 1, 1, 1, 1}, {0}},
        {"out-of-range truth is last and ignored", record({{0.9, 0.8}}, {2000, 500}), {0, 1024},
         {1, 1, 1, 1, 0}, {0, 0, 0, 1, 0}, {0, 1}},
        {"area equal to a bound is inside", record({{0.0}}, {1024}, {}, {1024}), {0, 1024}, {0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0}, {0}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case's description.
        SCOPED_TRACE(c.what);
        const auto r = evaluate_image(c.rec, thr, c.range);
        EXPECT_EQ(r.num_dets, c.rec.scores.size());
        // Results are threshold-major: t * D + d.
        EXPECT_EQ(r.dt_matched, c.matched);
        EXPECT_EQ(r.dt_ignore, c.ignore);
        EXPECT_EQ(r.gt_ignore, c.gt_ignore);
    }
}

// Detection 0 scores 0.8 against both truths and takes truth 1, leaving truth 0 (IoU 0.8) for
// detection 1, so both end up matched.
TEST(Matching, TiesPickTheLaterTruthAndOneMatchesAtIouOne) {
    // Detection 0 ties between truths 0 and 1; the later one wins, so detection 1 can take truth 0.
    const auto r = evaluate_image(record({{0.8, 0.8}, {0.8, 0.0}}, {100, 100}), std::vector<double>{0.5}, kAll);
    EXPECT_EQ(r.dt_matched, (Flags{1, 1}));
    // A threshold of 1.0 still matches an IoU of exactly 1.0, the same inclusive rule as the 0.7
    // case above.
    const auto one = evaluate_image(record({{1.0}}, {100}), std::vector<double>{1.0}, kAll);
    EXPECT_EQ(one.dt_matched, (Flags{1}));
}

TEST(Matching, EmptySides) {
    // With no detections both truths are ignored: the area-10 truth because it is crowd, the
    // area-5000 truth because it lies outside {0, 1024}.
    const auto no_dets = evaluate_image(record({}, {10, 5000}, {1, 0}), std::vector<double>{0.5}, {0, 1024});
    EXPECT_EQ(no_dets.num_dets, 0u);
    EXPECT_TRUE(no_dets.dt_matched.empty());
    EXPECT_EQ(no_dets.gt_ignore, (Flags{1, 1}));
    const auto no_truths =
        evaluate_image(record({{}, {}}, {}, {}, {10, 5000}), std::vector<double>{0.5, 0.9}, {0, 1024});
    EXPECT_EQ(no_truths.dt_matched, (Flags{0, 0, 0, 0}));
    EXPECT_EQ(no_truths.dt_ignore, (Flags{0, 1, 0, 1}));
}

// One image result for accumulation, one threshold.
struct OneImage {
    // Match flags for a single threshold, one entry per detection.
    ImageMatchResult result;
    // Per-detection scores, parallel to the flags in result.
    std::vector<double> scores;
};
// num_dets comes from the score count, so matched and ignore must hold exactly one entry per
// score.
OneImage image(Flags matched, Flags ignore, std::vector<double> scores, Flags gt_ignore) {
    OneImage o;
    o.result.dt_matched = std::move(matched);
    o.result.dt_ignore = std::move(ignore);
    o.result.gt_ignore = std::move(gt_ignore);
    o.result.num_dets = scores.size();
    o.scores = std::move(scores);
    return o;
}

AccumulatedTables accumulate(const std::vector<OneImage>& images, std::uint64_t max_det,
                             const std::vector<double>& recall) {
    // One IoU threshold, one category, one area range and one detection limit, plus one row per
    // recall threshold.
    auto tables = new_accumulated_tables(1, recall.size(), 1, 1, 1);
    std::vector<ScoredMatch> matches;
    // Each match points at the result stored in images, so that vector must outlive the
    // accumulate_category call.
    for (const auto& i : images) matches.push_back({&i.result, i.scores});
    accumulate_category(tables, matches, 0, 0, 0, max_det, recall);
    return tables;
}

// Trace: 0.9 FP gives precision 0; 0.8 TP gives 1/(2+eps) at recall 0.5; 0.7 is skipped as
// ignored; 0.6 TP gives 2/(3+eps) at recall 1. Two counting truths exist because image 1's second
// truth is ignored.
TEST(Accumulation, RankingEnvelopeAndRecallLookup) {
    const std::vector<double> recall{0.0, 0.5, 0.75, 1.0};
    // Ranking by score: FP 0.9 (image 0), TP 0.8 (image 1), ignored 0.7, TP 0.6; two truths.
    const std::vector<OneImage> images{image({0, 0}, {0, 1}, {0.9, 0.7}, {0}),
                                       image({1, 1}, {0, 0}, {0.8, 0.6}, {0, 1})};
    const auto t = accumulate(images, 100, recall);
    EXPECT_EQ(t.recall[0], 1.0);
    // The double machine epsilon, added to the precision denominator.
    const double eps = 2.220446049250313e-16;
    const double p_tp2 = 2.0 / (3.0 + eps);  // after envelope everything before it is at least this
    EXPECT_EQ(t.precision[0], p_tp2);          // recall 0 lands on the top (false positive) entry
    EXPECT_EQ(t.scores[0], 0.9);
    EXPECT_EQ(t.precision[1], p_tp2);  // 0.5 first reached at the first TP
    EXPECT_EQ(t.scores[1], 0.8);
    EXPECT_EQ(t.precision[2], p_tp2);  // 0.75: the second TP
    EXPECT_EQ(t.scores[2], 0.6);
    EXPECT_EQ(t.precision[3], p_tp2);

    // Max-dets 1: only each image's first detection; recall reaches 0.5 only.
    const auto one = accumulate(images, 1, recall);
    EXPECT_EQ(one.recall[0], 0.5);
    EXPECT_EQ(one.precision[2], 0.0);
    EXPECT_EQ(one.scores[3], 0.0);
}

TEST(Accumulation, EqualScoresRankEarlierImageFirst) {
    const std::vector<double> recall{0.0};
    // Both images score 0.5, and only image 0 has a truth. fp_first ranks the FP first, so its TP
    // gives 1/(2+eps), which the envelope carries back to recall 0; tp_first gives 1/(1+eps) at
    // once.
    const auto fp_first = accumulate({image({0}, {0}, {0.5}, {0}), image({1}, {0}, {0.5}, {})}, 100, recall);
    const auto tp_first = accumulate({image({1}, {0}, {0.5}, {0}), image({0}, {0}, {0.5}, {})}, 100, recall);
    EXPECT_EQ(fp_first.precision[0], 1.0 / (2.0 + 2.220446049250313e-16));
    EXPECT_EQ(tp_first.precision[0], 1.0 / (1.0 + 2.220446049250313e-16));
}

TEST(Accumulation, NoCountingTruthLeavesMinusOneAndNoDetectionsGiveZero) {
    const std::vector<double> recall{0.0, 1.0};
    // The only truth is ignored, leaving zero counting truths, so recall, precision and scores all
    // stay at -1.
    const auto none = accumulate({image({1}, {0}, {0.9}, {1})}, 100, recall);
    EXPECT_EQ(none.recall[0], -1.0);
    EXPECT_EQ(none.precision, (std::vector<double>{-1, -1}));
    EXPECT_EQ(none.scores, (std::vector<double>{-1, -1}));
    // One counting truth and no detections give recall and precision 0, not -1.
    const auto empty = accumulate({image({}, {}, {}, {0})}, 100, recall);
    EXPECT_EQ(empty.recall[0], 0.0);
    EXPECT_EQ(empty.precision, (std::vector<double>{0, 0}));
    // A detection limit of 0 drops the only detection, so recall is 0.
    const auto zero_dets = accumulate({image({1}, {0}, {0.9}, {0})}, 0, recall);
    EXPECT_EQ(zero_dets.recall[0], 0.0);
}

TEST(Accumulation, RecallThresholdsAreComparedAsStored) {
    // 7 of 20 truths found: rc = 0.35 exactly, which lies below the stored 0.35000000000000003.
    const auto p = EvalParams::defaults();
    // 7.0 / 20 evaluates to 0.35, which is below the stored threshold at index 35, so that row is
    // never reached.
    ASSERT_EQ(p.recall_thresholds[35], 0.35000000000000003);
    Flags matched(7, 1);
    std::vector<double> scores(7, 0.5);
    const auto t = accumulate({image(matched, Flags(7, 0), scores, Flags(20, 0))}, 100, p.recall_thresholds);
    EXPECT_EQ(t.precision[34], 1.0);  // the envelope lifts 1 / (1 + eps) to 2 / (2 + eps) == 1
    EXPECT_EQ(t.precision[35], 0.0);
}

TEST(Params, DefaultsCarryTheLinspaceValues) {
    const auto p = EvalParams::defaults();
    // The 0.9 entry is stored as 0.8999999999999999, so the defaults are compared bit for bit.
    EXPECT_EQ(p.iou_thresholds, (std::vector<double>{0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.8999999999999999, 0.95}));
    ASSERT_EQ(p.recall_thresholds.size(), 101u);
    // Recall-threshold indices whose stored value differs from i / 100.0.
    const std::vector<int> off{35, 41, 47, 57, 69, 70, 82, 83, 94, 95};
    for (int i = 0; i <= 100; ++i) {
        const bool is_off = std::find(off.begin(), off.end(), i) != off.end();
        EXPECT_EQ(p.recall_thresholds[i] != i / 100.0, is_off) << i;
    }
    EXPECT_EQ(p.recall_thresholds[57], 0.5700000000000001);
    EXPECT_EQ(p.max_dets, (std::vector<std::uint64_t>{1, 10, 100}));
    EXPECT_EQ(p.area_ranges[2], (std::array<double, 2>{1024, 9216}));
}

// Tables with T = 2 (0.5, 0.75), R = 2, K = 2, A = 4, M = 3, filled by a rule.
AccumulatedTables filled_tables() {
    // Dimensions in the order T, R, K, A, M. Category 1 is never written and keeps the -1 that
    // fresh tables start with.
    auto t = new_accumulated_tables(2, 2, 2, 4, 3);
    for (std::size_t ti = 0; ti < 2; ++ti)
        for (std::size_t r = 0; r < 2; ++r)
            for (std::size_t a = 0; a < 4; ++a)
                for (std::size_t m = 0; m < 3; ++m) {
                    // category 1 has no truths anywhere (all -1)
                    t.precision[t.precision_index(ti, r, 0, a, m)] = 0.1 * (ti + 1) + 0.01 * r + 0.001 * a + 0.0001 * m;
                    // Area index 3 holds a recall of 0; for example, ti = 0, m = 1 gives 0.201.
                    t.recall[t.recall_index(ti, 0, a, m)] = a == 3 ? 0.0 : 0.2 * (ti + 1) + 0.001 * m;
                }
    return t;
}

TEST(Summary, SelectsThresholdsAreasAndLimits) {
    auto params = EvalParams::defaults();
    // AP50 and AP75 pick threshold rows by exact value: 0.5 is row 0 and 0.75 is row 1.
    params.iou_thresholds = {0.5, 0.75};
    params.recall_thresholds = {0.0, 1.0};
    const auto t = filled_tables();
    const auto s = summarize_coco(t, params);
    // precision at area 0, max-dets index 2: t=0 → 0.1 + 0.01r + 0.0002, t=1 → 0.2 + ...
    EXPECT_DOUBLE_EQ(s.AP, ((0.1002 + 0.1102) + 0.2002 + 0.2102) / 4);
    EXPECT_DOUBLE_EQ(s.AP50, (0.1002 + 0.1102) / 2);
    EXPECT_DOUBLE_EQ(s.AP75, (0.2002 + 0.2102) / 2);
    // APl reads area index 3, the 0.003 term.
    EXPECT_DOUBLE_EQ(s.APl, ((0.1032 + 0.1132) + 0.2032 + 0.2132) / 4);
    // AR1 is area 0 at limit index 0, averaged over thresholds: (0.2 + 0.4) / 2.
    EXPECT_DOUBLE_EQ(s.AR1, (0.2 + 0.4) / 2);
    EXPECT_DOUBLE_EQ(s.AR10, (0.201 + 0.401) / 2);
    EXPECT_DOUBLE_EQ(s.AR100, (0.202 + 0.402) / 2);
    EXPECT_EQ(s.ARl, 0.0);  // zero recall counts, only -1 is excluded

    // Category 0 matches the global summary because category 1's -1 entries are excluded.
    const auto c0 = category_summary(t, params, 0);
    EXPECT_EQ(c0.AP, s.AP);
    EXPECT_EQ(c0.AR100, s.AR100);
    const auto c1 = category_summary(t, params, 1);
    EXPECT_EQ(c1.AP, -1.0);
    EXPECT_EQ(c1.AP50, -1.0);
    EXPECT_EQ(c1.AR100, -1.0);
    const auto curves = category_pr_curves(t, params, 0);
    EXPECT_EQ(curves.recall_thresholds, params.recall_thresholds);
    EXPECT_EQ(curves.precision_at_50.size(), 2u);
    EXPECT_EQ(curves.precision_at_75, precision_along_recall(t, 1, 0, 0, 2, 0, 2));
    const std::size_t both[] = {0, 1};
    // Averaging over both threshold indices reproduces AP; an empty index set yields -1.
    EXPECT_EQ(category_mean_precision(t, 0, 2, both), c0.AP);
    EXPECT_EQ(category_mean_precision(t, 0, 2, {}), -1.0);

    // 0.75 not exactly present: AP75 and its curve vanish, AP is unaffected.
    params.iou_thresholds = {0.5, 0.7500000000000001};
    const auto off = summarize_coco(t, params);
    EXPECT_EQ(off.AP75, -1.0);
    EXPECT_EQ(off.AP, s.AP);
    EXPECT_TRUE(category_pr_curves(t, params, 0).precision_at_75.empty());
    EXPECT_EQ(category_summary(t, params, 0).AP75, -1.0);
}

TEST(Summary, AllMinusOneAndNanAreExcluded) {
    auto params = EvalParams::defaults();
    // Fresh tables hold only -1, so every summary figure is -1.
    const auto t = new_accumulated_tables(10, 101, 3, 4, 3);
    const auto s = summarize_coco(t, params);
    for (double v : {s.AP, s.AP50, s.AP75, s.APs, s.APm, s.APl, s.AR1, s.AR10, s.AR100, s.ARs, s.ARm, s.ARl}) {
        EXPECT_EQ(v, -1.0);
    }
    auto nan_tables = new_accumulated_tables(1, 1, 1, 4, 3);
    // A NaN recall is excluded in the same way as -1, leaving nothing to average.
    nan_tables.recall[0] = std::numeric_limits<double>::quiet_NaN();
    params.iou_thresholds = {0.5};
    EXPECT_EQ(summarize_ar(nan_tables, 0, 0), -1.0);
    const auto names = std::vector<std::string>{"a", "b", "c"};
    // Pairs each name with the summary of categories 0 to 2; all are -1 here.
    const auto per = category_summaries(names, 0, 3, t, EvalParams::defaults());
    ASSERT_EQ(per.size(), 3u);
    EXPECT_EQ(per[2].first, "c");
    EXPECT_EQ(per[2].second.AP, -1.0);
}

TEST(Summary, ShortParameterListsGiveMinusOneInsteadOfReadingOutOfRange) {
    auto params = EvalParams::defaults();
    // A single detection limit and a single area range, fewer than the table dimensions provide.
    params.max_dets = {100};
    params.area_ranges = {{0, 1e10}};
    auto t = new_accumulated_tables(10, 101, 1, 1, 1);
    std::fill(t.precision.begin(), t.precision.end(), 0.5);
    std::fill(t.recall.begin(), t.recall.end(), 0.25);
    const auto s = summarize_coco(t, params);
    EXPECT_EQ(s.AP, 0.5);
    // AR10 would need limit index 1 and APs would need area index 1; neither exists in the
    // parameters, so both give -1.
    EXPECT_EQ(s.AR1, 0.25);  // max-dets index 0 is the only one
    EXPECT_EQ(s.AR10, -1.0);
    EXPECT_EQ(s.APs, -1.0);
    EXPECT_EQ(s.ARl, -1.0);
    EXPECT_EQ(category_summary(t, params, 0).AR100, 0.25);
}

TEST(Values, DeploymentRatesIgnoreFlagsAndScores) {
    // Class 1 gives precision 3/(3+1) = 0.75, recall 3/5 = 0.6 and accuracy 3/(3+1+2) = 0.5. Class
    // 0 has all zeros, and its rates come out 0 rather than NaN.
    DeploymentCounters c{{0, 5}, {0, 3}, {0, 1}, {0, 0}, {0, 2}};
    const auto m = class_deployment_metrics(c, 0, 2);
    EXPECT_EQ(m[0].precision, 0.0);
    EXPECT_EQ(m[0].f1, 0.0);
    EXPECT_EQ(m[0].accuracy, 0.0);
    EXPECT_EQ(m[1].gt, 5u);
    EXPECT_EQ(m[1].precision, 0.75);
    EXPECT_EQ(m[1].recall, 0.6);
    EXPECT_EQ(m[1].f1, 0.6666666666666665);
    EXPECT_EQ(m[1].accuracy, 0.5);

    const Flags crowd{0, 0, 1, 0};
    const std::vector<double> areas{1024, 1024.5, 10, std::nan("")};
    // 1024 is inside the range because the bound is inclusive, 1024.5 is outside, the area-10
    // truth is crowd, and the NaN area compares false and so is not ignored.
    EXPECT_EQ(truth_ignore_flags(crowd, areas, 0, 4, {0, 1024}), (Flags{0, 1, 1, 0}));
    // The sub-range from 1 to 3 returns one flag per truth in it.
    EXPECT_EQ(truth_ignore_flags(crowd, areas, 1, 3, {0, 1024}), (Flags{1, 1}));

    // Rounding to six decimals turns the float 0.1f into the double 0.1 and carries 0.9999999f up
    // to 1.0.
    EXPECT_EQ(round_score6(0.1f), 0.1);
    EXPECT_EQ(round_score6(0.9999999f), 1.0);
}

}  // namespace
}  // namespace velmora::metrics
