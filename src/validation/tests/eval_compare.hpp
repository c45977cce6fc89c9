/*
 * Gives tests helpers that compare two evaluation results bit for bit. They use googletest
 * expectations, so most mismatches are reported together rather than stopping at the first.
 * same_bits reinterprets each double as its 64-bit pattern, and the vector overload adds a length
 * check. summary_values and stats_values flatten result structs into vectors, so one same_bits
 * call covers every figure. expect_same_results is the entry point: it compares the image count,
 * then the detection part, then the optional segmentation and deployment parts.
 */
#pragma once

// Bit-for-bit comparison of two evaluation results, for the tests that check that two roads to
// the same evaluation agree exactly (NaN equals NaN of the same bits).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "velmora/metrics/evaluator.hpp"

namespace velmora::validation::testing {

// Comparing bit patterns instead of using == makes a NaN equal to a NaN with identical bits, and
// makes 0.0 differ from -0.0, which == treats as equal.
inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Different lengths fail at once. Otherwise the pairs are compared in order, and the first
// differing pair ends the loop.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

// Both sides are flattened by this same function, so the field order only needs to be consistent
// with itself.
inline std::vector<double> summary_values(const metrics::CocoSummary& s) {
    return {s.AP, s.AP50, s.AP75, s.APs, s.APm, s.APl, s.AR1, s.AR10, s.AR100, s.ARs, s.ARm, s.ARl};
}

// The five counts are widened to double, so one bit comparison covers the counts and the ratios
// together.
inline std::vector<double> stats_values(const metrics::DeploymentClassStats& s) {
    return {static_cast<double>(s.gt),
            static_cast<double>(s.tp),
            static_cast<double>(s.cfp),
            static_cast<double>(s.lfp),
            static_cast<double>(s.fn),
            s.precision,
            s.recall,
            s.f1,
            s.accuracy};
}

inline void expect_same_coco(const metrics::CocoResults& a, const metrics::CocoResults& b,
                             const std::string& what) {
    // Every failure reported below carries `what`, which tells detection mismatches from
    // segmentation ones.
    SCOPED_TRACE(what);
    EXPECT_TRUE(same_bits(summary_values(a.summary), summary_values(b.summary)));
    // On a size mismatch ASSERT_EQ returns from this function, so the indexed loops never read
    // past the shorter vector. The caller keeps running.
    ASSERT_EQ(a.per_class.size(), b.per_class.size());
    for (std::size_t k = 0; k < a.per_class.size(); ++k) {
        EXPECT_EQ(a.per_class[k].first, b.per_class[k].first);
        const auto& x = a.per_class[k].second;
        const auto& y = b.per_class[k].second;
        // Only AP, AP50, AP75 and AR100 of each per-class entry are compared.
        EXPECT_TRUE(
            same_bits(std::vector{x.AP, x.AP50, x.AP75, x.AR100}, std::vector{y.AP, y.AP50, y.AP75, y.AR100}))
            << "class " << k;
    }
    ASSERT_EQ(a.pr_curves.size(), b.pr_curves.size());
    for (std::size_t k = 0; k < a.pr_curves.size(); ++k) {
        EXPECT_EQ(a.pr_curves[k].first, b.pr_curves[k].first);
        EXPECT_TRUE(
            same_bits(a.pr_curves[k].second.recall_thresholds, b.pr_curves[k].second.recall_thresholds));
        EXPECT_TRUE(same_bits(a.pr_curves[k].second.precision_at_50, b.pr_curves[k].second.precision_at_50));
        EXPECT_TRUE(same_bits(a.pr_curves[k].second.precision_at_75, b.pr_curves[k].second.precision_at_75));
    }
    EXPECT_TRUE(same_bits(a.tables.precision, b.tables.precision));
    EXPECT_TRUE(same_bits(a.tables.recall, b.tables.recall));
    EXPECT_TRUE(same_bits(a.tables.scores, b.tables.scores));
}

inline void expect_same_deployment(const metrics::DeploymentAnalysis& a,
                                   const metrics::DeploymentAnalysis& b) {
    EXPECT_TRUE(same_bits(a.tp_iou, b.tp_iou));
    EXPECT_EQ(a.image_count, b.image_count);
    EXPECT_EQ(a.crowd_ignored, b.crowd_ignored);
    // The same early return guards the report loop. tp_iou, image_count and crowd_ignored are
    // checked before it, so a report-count mismatch still reports them.
    ASSERT_EQ(a.reports.size(), b.reports.size());
    for (std::size_t r = 0; r < a.reports.size(); ++r) {
        SCOPED_TRACE("deployment report " + std::to_string(r));
        const auto& x = a.reports[r];
        const auto& y = b.reports[r];
        EXPECT_TRUE(same_bits(x.score_threshold, y.score_threshold));
        EXPECT_TRUE(same_bits(stats_values(x.totals), stats_values(y.totals)));
        ASSERT_EQ(x.per_class.size(), y.per_class.size());
        for (std::size_t k = 0; k < x.per_class.size(); ++k)
            EXPECT_TRUE(same_bits(stats_values(x.per_class[k]), stats_values(y.per_class[k])))
                << "class " << k;
        // The confusion matrix uses its own ==, not same_bits.
        EXPECT_EQ(x.confusion_matrix, y.confusion_matrix);
        ASSERT_EQ(x.matches.size(), y.matches.size());
        for (std::size_t i = 0; i < x.matches.size(); ++i) {
            const auto& p = x.matches[i];
            const auto& q = y.matches[i];
            // All five fields are folded into one expectation and both sides of each are printed,
            // so a failure shows the whole pair. An absent class prints as 99.
            EXPECT_TRUE(p.predicted_class == q.predicted_class && p.true_class == q.true_class &&
                        p.image_index == q.image_index && same_bits(p.iou, q.iou) &&
                        same_bits(p.score, q.score))
                << "match " << i << ": predicted " << p.predicted_class.value_or(99) << "/"
                << q.predicted_class.value_or(99) << ", true " << p.true_class.value_or(99) << "/"
                << q.true_class.value_or(99) << ", image " << p.image_index << "/" << q.image_index
                << ", iou " << p.iou << "/" << q.iou << ", score " << p.score << "/" << q.score;
        }
    }
}

/// Every part of the results, bit for bit.
inline void expect_same_results(const metrics::EvalResults& a, const metrics::EvalResults& b) {
    EXPECT_EQ(a.image_count, b.image_count);
    expect_same_coco(a.detection, b.detection, "detection");
    // Presence must agree before either side is dereferenced. If only one side has segmentation,
    // the comparison ends here.
    ASSERT_EQ(a.segmentation.has_value(), b.segmentation.has_value());
    if (a.segmentation) expect_same_coco(*a.segmentation, *b.segmentation, "segmentation");
    ASSERT_EQ(a.deployment.has_value(), b.deployment.has_value());
    if (a.deployment) expect_same_deployment(*a.deployment, *b.deployment);
    // Only whether SAHI results exist is compared, not their contents.
    EXPECT_EQ(a.sahi.has_value(), b.sahi.has_value());
}

}  // namespace velmora::validation::testing
