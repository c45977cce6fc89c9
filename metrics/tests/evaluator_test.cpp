/*
 * Drives Evaluator through its call order: create from a config, update once per image, then a
 * consuming finalize on the moved-from value. The cases check that input checks run in a fixed
 * order and that a rejected sample leaves the image count unchanged. They also check that -1 marks
 * metrics with nothing to measure, that scoring cuts detections per category while the deployment
 * analysis keeps them, and how crowd truths and mask mode change matching.
 */
#include "velmora/metrics/evaluator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::metrics {
namespace {

// Names the categories c0, c1, ... in order, so per-class results can be checked by name. The two
// score thresholds give finalize two deployment reports.
EvaluatorConfig config(std::size_t categories, bool masks = false) {
    EvaluatorConfig c;
    for (std::size_t i = 0; i < categories; ++i) c.categories.push_back("c" + std::to_string(i));
    c.score_thresholds = std::vector<double>{0.1, 0.5};
    c.mask_mode = masks;
    c.pr_curves = true;
    return c;
}

// Positional initialisation follows the field order the cases below also use. A detection is mask,
// box, category, score; a truth is area override, mask, box, category, crowd flag. Both helpers
// leave the optional parts empty.
EvalDetection det(float score, std::uint64_t cls, Box b) { return {std::nullopt, b, cls, score}; }
EvalTruth truth(std::uint64_t cls, Box b, bool crowd = false) { return {std::nullopt, std::nullopt, b, cls, crowd}; }

TEST(Evaluator, InputChecksRunInOrderAndLeaveNothingBehind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        EvalSample sample;
        std::optional<std::string_view> error;
    };
    // Worked sizes: 65536 x 65536 is 2^32 pixels, one past the u32 range, and is rejected like a
    // zero width. 65535 x 65537 is 2^32 - 1 and is accepted. In the second case both the detection
    // category and the truth box are bad, and only the truth error is reported.
    const Case cases[] = {
        {"NaN score", {{det(NAN, 0, {0, 0, 1, 1})}, {}, "a", 10, 10}, "detection score is not finite"},
        {"bad category and a NaN truth box: the truth check comes first",
         {{det(0.5f, 7, {0, 0, 1, 1})}, {truth(0, {nan, 0, 1, 1})}, "a", 10, 10},
         "truth bbox has a non-finite component"},
        {"infinite detection box", {{det(0.5f, 0, {0, 0, INFINITY, 1})}, {}, "a", 10, 10},
         "detection bbox has a non-finite component"},
        {"area override", {{}, {{1.0 / 0.0, std::nullopt, {0, 0, 1, 1}, 0, false}}, "a", 10, 10},
         "truth area override is not finite"},
        {"zero width", {{}, {}, "a", 0, 10}, "sample size is zero or its pixel count overflows u32"},
        {"2^32 pixels", {{}, {}, "a", 65536, 65536}, "sample size is zero or its pixel count overflows u32"},
        {"2^32 - 1 pixels", {{}, {}, "a", 65535, 65537}, std::nullopt},
        {"detection category", {{det(0.5f, 2, {0, 0, 1, 1})}, {}, "a", 10, 10}, "detection category index out of range"},
        {"truth category", {{}, {truth(2, {0, 0, 1, 1})}, "a", 10, 10}, "truth category index out of range"},
        {"truth polygon without rings fails in box mode",
         {{}, {{std::nullopt, EvalMask{Polygon{}}, {0, 0, 1, 1}, 0, false}}, "a", 10, 10}, "polygon mask has no rings"},
        {"a detection's bad mask is not looked at in box mode",
         {{{EvalMask{Polygon{}}, {0, 0, 1, 1}, 0, 0.5f}}, {}, "a", 10, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh evaluator per case makes image_count depend on this case alone.
        auto ev = Evaluator::create(config(2));
        ASSERT_TRUE(ev);
        const auto r = ev->update(c.sample);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display(), *c.error);
            EXPECT_EQ(ev->image_count(), 0u);
        } else {
            EXPECT_TRUE(r);
            EXPECT_EQ(ev->image_count(), 1u);
        }
    }
    // An empty category list is rejected at create, before any update.
    EXPECT_EQ(Evaluator::create(EvaluatorConfig{}).error().display(), "no categories");
}

// Finalize with no updates still returns one per-class entry per configured category and a
// deployment section with one report per score threshold. There is no segmentation section because
// mask mode is off.
TEST(Evaluator, NoImagesGivesMinusOneEverywhere) {
    auto results = std::move(*Evaluator::create(config(3))).finalize();
    EXPECT_EQ(results.image_count, 0u);
    EXPECT_EQ(results.detection.summary.AP, -1.0);
    EXPECT_EQ(results.detection.summary.ARl, -1.0);
    for (const auto& [name, m] : results.detection.per_class) EXPECT_EQ(m.AR100, -1.0);
    EXPECT_EQ(results.detection.per_class[2].first, "c2");
    ASSERT_TRUE(results.deployment);
    EXPECT_EQ(results.deployment->image_count, 0u);
    EXPECT_EQ(results.deployment->reports.size(), 2u);
    EXPECT_FALSE(results.segmentation);
}

// The box areas are 100, 2500 and 22500, so every size-restricted AP and AR reaches 1. The
// trailing empty image only raises image_count to 4.
TEST(Evaluator, PerfectDetectionsScoreOneAndEmptyImagesCount) {
    auto ev = std::move(*Evaluator::create(config(2)));
    // A small, a medium and a large object, found exactly.
    const Box boxes[] = {{1, 1, 10, 10}, {5, 5, 50, 50}, {0, 0, 150, 150}};
    for (const auto& b : boxes) {
        ASSERT_TRUE(ev.update({{det(0.9f, 0, b)}, {truth(0, b)}, "img", 200, 200}));
    }
    ASSERT_TRUE(ev.update({{}, {}, "empty", 200, 200}));
    const auto r = std::move(ev).finalize();
    EXPECT_EQ(r.image_count, 4u);
    const auto& s = r.detection.summary;
    for (double v : {s.AP, s.AP50, s.AP75, s.APs, s.APm, s.APl, s.AR1, s.AR10, s.AR100, s.ARs, s.ARm, s.ARl}) {
        EXPECT_DOUBLE_EQ(v, 1.0);
    }
    EXPECT_DOUBLE_EQ(r.detection.per_class[0].second.AP, 1.0);
    EXPECT_EQ(r.detection.per_class[1].second.AP, -1.0);  // category 1 never appears
    ASSERT_EQ(r.detection.pr_curves.size(), 2u);
    // The unseen category still gets a 101-point curve, holding -1.
    EXPECT_TRUE(r.detection.pr_curves[1].second.precision_at_50.size() == 101);
    EXPECT_EQ(r.detection.pr_curves[1].second.precision_at_50[0], -1.0);
    // Each 0.9 detection clears both score thresholds, so the three exact hits are true positives
    // in the second report.
    EXPECT_EQ(r.deployment->reports[1].totals.tp, 3u);
}

TEST(Evaluator, DetectionsAreCutPerCategoryButDeploymentSeesAll) {
    auto cfg = config(1);
    cfg.tp_iou = 0.5;
    auto ev = std::move(*Evaluator::create(cfg));
    EvalSample s{{}, {truth(0, {0, 0, 10, 10})}, "a", 100, 100};
    // 150 detections; only the 100 best-scoring are kept. The one hit has the lowest score, so it is cut.
    for (int i = 0; i < 150; ++i) s.detections.push_back(det(0.99f - 0.001f * i, 0, {50, 50, 5, 5}));
    // The hit's 0.2 is below the lowest miss score, 0.99 - 0.149 = 0.841, so it ranks 151st.
    s.detections.push_back(det(0.2f, 0, {0, 0, 10, 10}));
    ASSERT_TRUE(ev.update(s));
    const auto r = std::move(ev).finalize();
    EXPECT_EQ(r.detection.summary.AR100, 0.0);
    // The deployment analysis is not cut: the hit is assigned.
    EXPECT_EQ(r.deployment->reports[0].totals.tp, 1u);
    // Each of the 150 misses counts as an lfp in the deployment totals.
    EXPECT_EQ(r.deployment->reports[0].totals.lfp, 150u);
}

TEST(Evaluator, CrowdTruthsAreIgnoredAndLeftOutOfDeployment) {
    auto ev = std::move(*Evaluator::create(config(1)));
    // The crowd truth spans 40..80 on both axes and the second detection 50..60.
    ASSERT_TRUE(ev.update({{det(0.9f, 0, {0, 0, 10, 10}), det(0.8f, 0, {50, 50, 10, 10})},
                           {truth(0, {0, 0, 10, 10}), truth(0, {40, 40, 40, 40}, true)},
                           "a", 100, 100}));
    const auto r = std::move(ev).finalize();
    // The second detection lies inside the crowd region: ignored, so precision stays 1.
    EXPECT_DOUBLE_EQ(r.detection.summary.AP, 1.0);
    // The crowd truth counts only in crowd_ignored and not in gt, and the detection inside it
    // still counts as one lfp.
    EXPECT_EQ(r.deployment->crowd_ignored, 1u);
    EXPECT_EQ(r.deployment->reports[0].totals.gt, 1u);
    EXPECT_EQ(r.deployment->reports[0].totals.lfp, 1u);
}

TEST(Evaluator, MaskModeUsesMaskIouAndBoxAreas) {
    auto ev = std::move(*Evaluator::create(config(1, true)));
    // Truth: the left half of a 10 x 10 box as a polygon; detection: the same box, no mask.
    const Polygon half{{{0, 0, 5, 0, 5, 10, 0, 10}}};
    EvalTruth t{std::nullopt, EvalMask{half}, {0, 0, 10, 10}, 0, false};
    ASSERT_TRUE(ev.update({{det(0.9f, 0, {0, 0, 5, 10})}, {t}, "a", 20, 20}));
    auto r = std::move(ev).finalize();
    ASSERT_TRUE(r.segmentation);
    // Box IoU 0.5: matched only at the 0.5 threshold; the mask (box polygon) IoU is 1.
    EXPECT_DOUBLE_EQ(r.detection.summary.AR100, 0.1);
    EXPECT_DOUBLE_EQ(r.segmentation->summary.AR100, 1.0);
    // The truth area is its mask's 50 pixels: small in both evaluations.
    EXPECT_DOUBLE_EQ(r.segmentation->summary.ARs, 1.0);
    // No truth is medium, so ARm has nothing to measure.
    EXPECT_EQ(r.segmentation->summary.ARm, -1.0);
}

}  // namespace
}  // namespace velmora::metrics
