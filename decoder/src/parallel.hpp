#pragma once
// Order-preserving data-parallel collection over anchor ranges.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <vector>

namespace velmora::decoder::detail {

/// Anchors per task: below this a frame runs on the caller's thread with no pool hand-off.
inline constexpr std::uint64_t kAnchorGrain = 4096;

/// Runs `f(begin, end, out)` over contiguous ranges of [0, n), each appending to a list of its own,
/// and joins the lists in range order: the result equals one sequential pass.
template <class Out, class F>
std::vector<Out> parallel_collect(std::uint64_t n, F&& f) {
    std::vector<Out> result;
    if (n <= kAnchorGrain) {
        f(std::uint64_t{0}, n, result);
        return result;
    }
    const std::uint64_t chunks = (n + kAnchorGrain - 1) / kAnchorGrain;
    std::vector<std::vector<Out>> parts(chunks);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
                              const std::uint64_t b = c * kAnchorGrain;
                              const std::uint64_t e = b + kAnchorGrain < n ? b + kAnchorGrain : n;
                              f(b, e, parts[c]);
                          }
                      });
    std::size_t total = 0;
    for (const auto& p : parts) total += p.size();
    result.reserve(total);
    for (auto& p : parts) result.insert(result.end(), p.begin(), p.end());
    return result;
}

}  // namespace velmora::decoder::detail
