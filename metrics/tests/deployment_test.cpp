#include "velmora/metrics/deployment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

namespace velmora::metrics {
namespace {

DeploymentDetection det(double score, std::uint64_t cls, Box b) { return {score, cls, b}; }
DeploymentTruth gt(std::uint64_t cls, Box b) { return {cls, b}; }

double cost_of(const std::vector<double>& cost, std::size_t n, const std::vector<std::size_t>& owner) {
    double total = 0;
    for (std::size_t j = 0; j < n; ++j) total += cost[owner[j] * n + j];
    return total;
}

TEST(Hungarian, OptimalOnSmallMatricesByBruteForce) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 300; ++iter) {
        const std::size_t n = 1 + rng() % 6;
        std::vector<double> cost(n * n);
        // Integer costs make many ties; the optimum must still be found.
        for (auto& c : cost) c = iter % 2 ? static_cast<double>(rng() % 4) : std::uniform_real_distribution<>(0, 1)(rng);
        const auto owner = hungarian_assign(cost, n);
        std::vector<std::size_t> rows(n);
        std::iota(rows.begin(), rows.end(), 0);
        EXPECT_TRUE(std::is_permutation(owner.begin(), owner.end(), rows.begin()));
        double best = 1e300;
        std::vector<std::size_t> perm(rows);
        do {
            best = std::min(best, cost_of(cost, n, perm));
        } while (std::next_permutation(perm.begin(), perm.end()));
        EXPECT_NEAR(cost_of(cost, n, owner), best, 1e-12);
    }
}

TEST(Deployment, AssignmentBeatsGreedyPairing) {
    DeploymentImage image;
    image.detections = {det(0.9, 0, {0, 0, 10, 12}), det(0.8, 0, {0, 0, 10, 10})};
    image.truths = {gt(0, {0, 0, 10, 10}), gt(0, {0, 2, 10, 10})};
    // Greedy by score would give detection 0 truth 0 (IoU 100/120) and detection 1 truth 1 (80/120);
    // the assignment gives detection 0 truth 1 (100/120) and detection 1 truth 0 (1.0).
    const auto a = evaluate_at_threshold(std::span(&image, 1), 1, {{0.1}, 0.8, true});
    const auto& r = a.reports[0];
    EXPECT_EQ(r.per_class[0].tp, 2u);
    EXPECT_EQ(r.per_class[0].fn, 0u);
    ASSERT_EQ(r.matches.size(), 2u);
    EXPECT_EQ(r.matches[1].iou, 1.0);
}

TEST(Deployment, CountsConfusionAndMatches) {
    std::vector<DeploymentImage> images(4);
    // Image 0: class 1 detection on a class 2 truth at IoU 0.8 → cfp(1), fn(2), cell (1, 2).
    images[0].detections = {det(0.5, 1, {0, 0, 10, 10})};
    images[0].truths = {gt(2, {0, 0, 10, 8})};
    // Image 1: same class at IoU 0.3 → lfp and fn, cells (0, K) and (K, 0); a second detection
    // below the 0.5 threshold but at the 0.1 one, and a score exactly at 0.5.
    images[1].detections = {det(0.5, 0, {0, 0, 10, 10}), det(0.0999999, 0, {50, 50, 5, 5}), det(0.2, 2, {80, 80, 5, 5})};
    images[1].truths = {gt(0, {0, 7, 10, 3})};
    images[1].crowd_count = 2;
    // Image 2: no overlap at all, still paired (cost 1 beats the dummy) → lfp + fn.
    images[2].detections = {det(0.7, 1, {0, 0, 5, 5})};
    images[2].truths = {gt(1, {100, 100, 5, 5})};
    // Image 3: truths only.
    images[3].truths = {gt(0, {0, 0, 5, 5}), gt(1, {0, 0, 5, 5})};

    const auto a = evaluate_at_threshold(images, 3, {{0.1, 0.5}, 0.5, true});
    EXPECT_EQ(a.image_count, 4u);
    EXPECT_EQ(a.crowd_ignored, 2u);
    ASSERT_EQ(a.reports.size(), 2u);
    const std::size_t side = 4;
    for (const auto& r : a.reports) {
        SCOPED_TRACE(r.score_threshold);
        const auto& pc = r.per_class;
        EXPECT_EQ(pc[1].cfp, 1u);
        EXPECT_EQ(pc[2].fn, 1u);
        EXPECT_EQ(r.confusion_matrix[1 * side + 2], 1u);
        EXPECT_EQ(pc[0].gt, 2u);
        EXPECT_EQ(pc[1].gt, 2u);
        EXPECT_EQ(pc[2].gt, 1u);
        EXPECT_EQ(r.confusion_matrix[3 * side + 3], 0u);
        // Column sums equal gt; row sums equal kept detections per class.
        for (std::size_t g = 0; g < 3; ++g) {
            std::uint64_t col = 0;
            for (std::size_t p = 0; p < side; ++p) col += r.confusion_matrix[p * side + g];
            EXPECT_EQ(col, pc[g].gt);
            EXPECT_EQ(pc[g].gt, pc[g].tp + pc[g].fn);
            std::uint64_t row = 0;
            for (std::size_t x = 0; x < side; ++x) row += r.confusion_matrix[g * side + x];
            EXPECT_EQ(row, pc[g].tp + pc[g].cfp + pc[g].lfp);
        }
        EXPECT_EQ(r.totals.gt, 5u);
        EXPECT_EQ(r.totals.tp, 0u);
        EXPECT_EQ(r.totals.precision, 0.0);
    }
    // At 0.1 the 0.2 detection of class 2 is kept (an lfp), the 0.0999999 one is not.
    EXPECT_EQ(a.reports[0].per_class[2].lfp, 1u);
    EXPECT_EQ(a.reports[1].per_class[2].lfp, 0u);
    EXPECT_EQ(a.reports[0].per_class[0].lfp, 1u);  // the IoU 0.3 pair
    // Match records: the low-IoU pair keeps both classes and its IoU; missed truths have NaN scores.
    const auto& m = a.reports[1].matches;
    const auto pair = std::find_if(m.begin(), m.end(), [](const DeploymentMatch& x) { return x.image_index == 1; });
    ASSERT_NE(pair, m.end());
    EXPECT_EQ(pair->predicted_class, 0u);
    EXPECT_EQ(pair->true_class, 0u);
    EXPECT_DOUBLE_EQ(pair->iou, 0.3);
    EXPECT_EQ(pair->score, 0.5);
    std::size_t missed = 0;
    for (const auto& x : m) {
        if (!x.predicted_class) {
            ++missed;
            EXPECT_TRUE(std::isnan(x.score));
        }
    }
    EXPECT_EQ(missed, 2u);  // image 3's two truths
    const auto none = evaluate_at_threshold(images, 3, {{}, 0.5, false});
    EXPECT_TRUE(none.reports.empty());
    EXPECT_EQ(none.crowd_ignored, 2u);
    EXPECT_EQ(none.image_count, 4u);
}

}  // namespace
}  // namespace velmora::metrics
