/*
 * Implements a bounded progress channel whose senders and single receiver share one ProgressQueue,
 * guarded by one mutex and condition variable. Each live sender is counted in the queue, so recv
 * can tell when no more messages can arrive. The receiver marks itself gone on destruction, so
 * blocked senders stop waiting.
 */
#include "velmora/client/progress.hpp"

namespace velmora::client {

ProgressSender::ProgressSender(std::shared_ptr<detail::ProgressQueue> queue) : queue_(std::move(queue)) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

ProgressSender::ProgressSender(const ProgressSender& other) : ProgressSender(other.queue_) {}

ProgressSender& ProgressSender::operator=(const ProgressSender& other) {
    // Builds a registered copy and move-assigns it, which releases this sender's old registration
    // first.
    if (this != &other) *this = ProgressSender(other);
    return *this;
}

ProgressSender& ProgressSender::operator=(ProgressSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ProgressSender::~ProgressSender() { release(); }

void ProgressSender::release() noexcept {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        --queue_->senders;
    }
    // Notifying after the count drops lets a receiver blocked on an empty queue return nullopt
    // once the last sender is gone.
    queue_->changed.notify_all();
    queue_.reset();
}

bool ProgressSender::send(Progress message) const {
    std::unique_lock lock(queue_->mutex);
    // Blocks while the queue holds `capacity` messages. Returns false once the receiver has been
    // destroyed.
    queue_->changed.wait(lock, [&] { return queue_->receiver_gone || queue_->messages.size() < queue_->capacity; });
    if (queue_->receiver_gone) return false;
    queue_->messages.push_back(std::move(message));
    queue_->changed.notify_all();
    return true;
}

bool ProgressSender::try_send(Progress message) const {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone || queue_->messages.size() >= queue_->capacity) return false;
    queue_->messages.push_back(std::move(message));
    queue_->changed.notify_all();
    return true;
}

ProgressReceiver::~ProgressReceiver() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->receiver_gone = true;
        // Dropping pending messages frees space, and the notify below wakes any sender blocked on
        // a full queue so it sees receiver_gone.
        queue_->messages.clear();
    }
    queue_->changed.notify_all();
}

std::optional<Progress> ProgressReceiver::recv() {
    std::unique_lock lock(queue_->mutex);
    queue_->changed.wait(lock, [&] { return !queue_->messages.empty() || queue_->senders == 0; });
    // Queued messages are still delivered after every sender is gone. recv returns nullopt only
    // when the queue is empty and no sender remains.
    if (queue_->messages.empty()) return std::nullopt;
    Progress message = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    queue_->changed.notify_all();
    return message;
}

std::pair<ProgressSender, ProgressReceiver> progress_channel(std::size_t capacity) {
    auto queue = std::make_shared<detail::ProgressQueue>(capacity);
    return {ProgressSender(queue), ProgressReceiver(queue)};
}

}  // namespace velmora::client
