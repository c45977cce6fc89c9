/*
 * Checks summary_stats against hand-computed cases. Percentiles are taken straight from the sorted
 * samples, and the median averages the middle pair when the count is even. Empty input gives an
 * absent result, and the caller's vector is left unchanged. Signed zeros and NaNs are placed by a
 * total order, and the sum is built in ascending order.
 */
#include "velmora/metrics/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace velmora::metrics {
namespace {

// Yields the values 1..n in an order fixed by seeding the generator with n, so each case is
// unsorted yet reproducible.
std::vector<double> iota_shuffled(int n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 1.0);
    std::mt19937 rng(n);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

TEST(SummaryStats, PercentilesPickSortedSamplesWithoutInterpolation) {
    struct Case {
        std::vector<double> samples;
        double median, p95, p99, min, max, sum;
    };
    // The p95 and p99 expectations match the sorted element at zero-based index floor(p·n): for
    // 100 samples floor(95) = 95 gives 96, and for 21 samples floor(19.95) = 19 gives 20.
    const Case cases[] = {
        {{7.5}, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5},
        {{3.0, 1.0}, 2.0, 3.0, 3.0, 1.0, 3.0, 4.0},
        {iota_shuffled(20), 10.5, 20, 20, 1, 20, 210},
        {iota_shuffled(21), 11, 20, 21, 1, 21, 231},
        {iota_shuffled(100), 50.5, 96, 100, 1, 100, 5050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples.size());
        const auto s = summary_stats(c.samples);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->count, c.samples.size());
        EXPECT_EQ(s->median, c.median);
        EXPECT_EQ(s->p95, c.p95);
        EXPECT_EQ(s->p99, c.p99);
        EXPECT_EQ(s->min, c.min);
        EXPECT_EQ(s->max, c.max);
        EXPECT_EQ(s->sum, c.sum);
        EXPECT_EQ(s->mean, c.sum / static_cast<double>(c.samples.size()));
    }
}

TEST(SummaryStats, EmptyIsAbsentAndInputIsUntouched) {
    EXPECT_FALSE(summary_stats({}));
    std::vector<double> v{3, 1, 2};
    (void)summary_stats(v);
    EXPECT_EQ(v, (std::vector<double>{3, 1, 2}));
}

TEST(SummaryStats, TotalOrderSignedZeroNanAndHugeMedian) {
    // Averaging the middle pair as (a + b) / 2 would overflow to infinity here, so the expected
    // 1e308 needs an averaging form that stays finite.
    const auto huge = summary_stats(std::vector<double>{1e308, 1e308});
    EXPECT_EQ(huge->median, 1e308);

    // -0.0 orders before 0.0, so each zero ends up on its own side of the range.
    const auto zeros = summary_stats(std::vector<double>{0.0, -0.0});
    EXPECT_TRUE(std::signbit(zeros->min));
    EXPECT_FALSE(std::signbit(zeros->max));
    // The sum starts from -0.0, so all negative zeros keep their sign.
    EXPECT_TRUE(std::signbit(summary_stats(std::vector<double>{-0.0, -0.0})->sum));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A positive NaN sorts above every number, so it becomes the max and makes the sum NaN, while
    // min and median come from the sorted 1, 2, NaN.
    const auto with_nan = summary_stats(std::vector<double>{nan, 2.0, 1.0});
    EXPECT_TRUE(std::isnan(with_nan->max));
    EXPECT_TRUE(std::isnan(with_nan->sum));
    EXPECT_EQ(with_nan->min, 1.0);
    EXPECT_EQ(with_nan->median, 2.0);

    // Negating the NaN sets its sign bit, which places it below every number, so here it becomes
    // the min.
    const auto neg_nan = summary_stats(std::vector<double>{1.0, -nan});
    EXPECT_TRUE(std::isnan(neg_nan->min));
    EXPECT_EQ(neg_nan->max, 1.0);
}

TEST(SummaryStats, SumIsInAscendingOrder) {
    // 1e16 + 1 + 1 loses both ones when added large-first; ascending order keeps them.
    const auto s = summary_stats(std::vector<double>{1e16, 1.0, 1.0});
    EXPECT_EQ(s->sum, (1.0 + 1.0) + 1e16);
}

}  // namespace
}  // namespace velmora::metrics
