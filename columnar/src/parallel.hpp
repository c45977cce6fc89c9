#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace velmora::columnar::detail {

// Runs fn(index, worker) for every index in [0, n) exactly once, on `workers` threads of which the
// caller's is worker 0. Returns when all are done.
template <typename Fn>
void parallel_for(std::size_t n, std::size_t workers, Fn&& fn) {
    std::atomic<std::size_t> next{0};
    auto work = [&](std::size_t w) {
        for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(k, w);
    };
    std::vector<std::thread> pool;
    pool.reserve(workers > 1 ? workers - 1 : 0);
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    work(0);
    for (auto& t : pool) t.join();
}

// Threads for `jobs` independent jobs: one per core (or `limit` when it is set), at most one per job.
inline std::size_t worker_count(std::size_t jobs, std::size_t limit = 0) {
    const std::size_t cores = limit ? limit : std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, std::min(cores, jobs));
}

}  // namespace velmora::columnar::detail
