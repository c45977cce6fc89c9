#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>

#include "velmora/decoder/records.hpp"

namespace velmora::decoder {

/// Routes, for its lifetime, the count of candidates that floating-point decodes called on this
/// thread drop because the score or a box coordinate is not finite (a model that produced Inf or
/// NaN) into `count`. Such candidates never reach the detections whether or not a tally is
/// installed. Installs nest; the previous one is restored on destruction.
class NonFiniteTally {
public:
    explicit NonFiniteTally(std::atomic<std::uint64_t>& count) noexcept;
    ~NonFiniteTally();
    NonFiniteTally(const NonFiniteTally&) = delete;
    NonFiniteTally& operator=(const NonFiniteTally&) = delete;

private:
    std::atomic<std::uint64_t>* previous_;
};

namespace detail {
/// The calling thread's installed count, or null.
std::atomic<std::uint64_t>* non_finite_sink() noexcept;
/// Whether a candidate that passed the score threshold may be kept: its score and every corner
/// finite. Tested only on passing candidates, so the per-anchor path pays nothing.
inline bool finite_candidate(float score, const BoundingBox& b) noexcept {
    return std::isfinite(score) && std::isfinite(b.xmin) && std::isfinite(b.ymin) && std::isfinite(b.xmax) &&
           std::isfinite(b.ymax);
}
/// Adds `dropped` to `sink` when both are non-zero.
inline void add_non_finite(std::atomic<std::uint64_t>* sink, std::uint64_t dropped) noexcept {
    if (sink != nullptr && dropped != 0) sink->fetch_add(dropped, std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace velmora::decoder
