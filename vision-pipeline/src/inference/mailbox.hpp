#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::vision_pipeline::inference::detail {

/// An unbounded single-producer single-consumer channel: `send` never blocks; `receive` blocks
/// until a value arrives or the channel is closed and drained. The receiver spins briefly before
/// sleeping, because the engine's replies usually arrive within microseconds of the wait.
template <class T>
class Mailbox {
public:
    /// False when the channel is closed (the value is dropped).
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            queue_.push_back(std::move(value));
            pending_.fetch_add(1, std::memory_order_release);
        }
        ready_.notify_one();
        return true;
    }

    /// The next value; none once the channel is closed and empty.
    std::optional<T> receive(int spin_iterations = 0) {
        for (int i = 0; i < spin_iterations && pending_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__)
            _mm_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
            if (closed_flag_.load(std::memory_order_relaxed)) break;
        }
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        pending_.fetch_sub(1, std::memory_order_relaxed);
        return value;
    }

    /// Ends the channel: later sends fail; the receiver drains what is queued, then gets none.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            closed_flag_.store(true, std::memory_order_relaxed);
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
    std::atomic<std::size_t> pending_{0};
    std::atomic<bool> closed_flag_{false};
};

}  // namespace velmora::vision_pipeline::inference::detail
