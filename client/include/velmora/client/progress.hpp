#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::client {

/// One progress message: units done, units expected and an optional status line.
struct Progress {
    std::uint64_t current = 0;
    std::uint64_t total = 0;
    std::optional<std::string> status;
    bool operator==(const Progress&) const = default;
};

namespace detail {
struct ProgressQueue {
    explicit ProgressQueue(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Progress> messages;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

/// The sending side of a bounded progress channel. Copies are further senders of the same channel;
/// the channel ends when the last one is released.
class ProgressSender {
  public:
    ProgressSender(const ProgressSender& other);
    ProgressSender& operator=(const ProgressSender& other);
    ProgressSender(ProgressSender&& other) noexcept = default;
    ProgressSender& operator=(ProgressSender&& other) noexcept;
    ~ProgressSender();

    /// Waits for room, then queues the message; false when the receiver is gone.
    bool send(Progress message) const;
    /// Queues the message when there is room; false when the channel is full or the receiver gone.
    bool try_send(Progress message) const;

  private:
    friend std::pair<ProgressSender, class ProgressReceiver> progress_channel(std::size_t);
    explicit ProgressSender(std::shared_ptr<detail::ProgressQueue> queue);
    void release() noexcept;
    std::shared_ptr<detail::ProgressQueue> queue_;
};

/// The receiving side; dropping it makes every later send fail.
class ProgressReceiver {
  public:
    ProgressReceiver(ProgressReceiver&&) noexcept = default;
    ProgressReceiver& operator=(ProgressReceiver&&) noexcept = default;
    ~ProgressReceiver();
    /// The next message, waiting for one; none once every sender is gone and the queue is empty.
    std::optional<Progress> recv();

  private:
    friend std::pair<ProgressSender, ProgressReceiver> progress_channel(std::size_t);
    explicit ProgressReceiver(std::shared_ptr<detail::ProgressQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<detail::ProgressQueue> queue_;
};

/// A channel holding at most `capacity` messages (at least 1).
std::pair<ProgressSender, ProgressReceiver> progress_channel(std::size_t capacity);

/// Sends on an optional sender, ignoring a receiver that is gone.
inline void send_progress(const std::optional<ProgressSender>& sender, Progress message) {
    if (sender) (void)sender->send(std::move(message));
}

}  // namespace velmora::client
