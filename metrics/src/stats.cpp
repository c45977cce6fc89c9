/*
 * Computes count, sum, mean, median, 95th and 99th percentile, minimum and maximum of a sample set
 * after sorting a copy in IEEE 754 total order, so NaNs and signed zeros have fixed places and
 * cannot break the sort.
 */
#include "velmora/metrics/stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::metrics {

namespace {

// IEEE 754 total order on the bit pattern: negative values (and NaNs with the sign bit) reversed.
std::int64_t total_order_key(double v) {
    std::int64_t bits = 0;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof v);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

std::optional<SummaryStats> summary_stats(std::span<const double> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return std::nullopt;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](double a, double b) { return total_order_key(a) < total_order_key(b); });

    SummaryStats s;
    s.count = n;
    // Starting from -0.0 keeps a sum of only negative zeros at -0.0; starting from +0.0 would make
    // it positive.
    double sum = -0.0;
    for (double v : sorted) sum += v;
    s.sum = sum;
    s.mean = sum / static_cast<double>(n);
    if (n % 2 == 1) {
        s.median = sorted[n / 2];
    } else {
        const double a = sorted[n / 2 - 1];
        const double b = sorted[n / 2];
        constexpr double kHalfMax = 8.988465674311579e307;
        // Above kHalfMax in magnitude, a + b could overflow to infinity, so each value is halved
        // before adding.
        s.median = (std::fabs(a) <= kHalfMax && std::fabs(b) <= kHalfMax) ? (a + b) / 2.0 : a / 2.0 + b / 2.0;
    }
    auto at_quantile = [&](double q) {
        // Nearest rank by truncation: n = 10 with q = 0.95 gives index 9, the maximum; n = 100
        // gives 95. The min keeps the index inside the array.
        const auto index = static_cast<std::size_t>(std::trunc(static_cast<double>(n) * q));
        return sorted[std::min(n - 1, index)];
    };
    s.p95 = at_quantile(0.95);
    s.p99 = at_quantile(0.99);
    s.min = sorted.front();
    s.max = sorted.back();
    return s;
}

}  // namespace velmora::metrics
