#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace velmora::metrics {

/// Statistics of a series of samples. p95 and p99 are sorted samples at index
/// min(n - 1, floor(q * n)), without interpolation.
struct SummaryStats {
    std::uint64_t count = 0;
    double mean = 0.0;
    double median = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
    double min = 0.0;
    double max = 0.0;
    double sum = 0.0;
};

/// Summarises `samples` (left unchanged); absent for an empty list. Samples are ordered by the IEEE 754
/// total order (stable), summed in ascending order from -0.0; the median of two huge values never
/// overflows.
std::optional<SummaryStats> summary_stats(std::span<const double> samples);

}  // namespace velmora::metrics
