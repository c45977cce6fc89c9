#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::vision_pipeline {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

/// What every channel core offers to others: whether all its receivers are gone, and a way to
/// wake its waiters when a channel they watch loses its receivers.
class ChannelCoreBase {
public:
    virtual ~ChannelCoreBase() = default;

    bool receivers_gone() const noexcept { return receivers_gone_.load(std::memory_order_acquire); }

    /// `watcher` is woken when this channel's last receiver goes. Registering twice is harmless.
    void add_receiver_watcher(const std::shared_ptr<ChannelCoreBase>& watcher) {
        std::lock_guard lock(watch_mutex_);
        if (receivers_gone()) return;
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            auto w = it->lock();
            if (!w) {
                it = watchers_.erase(it);
                continue;
            }
            if (w == watcher) return;
            ++it;
        }
        watchers_.push_back(watcher);
    }

    /// Wakes every thread blocked on this channel so it re-checks its conditions.
    virtual void wake_all() = 0;

protected:
    void mark_receivers_gone() {
        std::vector<std::weak_ptr<ChannelCoreBase>> watchers;
        {
            std::lock_guard lock(watch_mutex_);
            receivers_gone_.store(true, std::memory_order_release);
            watchers.swap(watchers_);
        }
        wake_all();
        for (auto& w : watchers) {
            if (auto core = w.lock()) core->wake_all();
        }
    }

private:
    std::atomic<bool> receivers_gone_{false};
    std::mutex watch_mutex_;
    std::vector<std::weak_ptr<ChannelCoreBase>> watchers_;
};

template <typename T>
class ChannelCore final : public ChannelCoreBase {
public:
    /// capacity: nullopt for unbounded, 0 for a rendezvous channel.
    explicit ChannelCore(std::optional<std::size_t> capacity) : capacity_(capacity) {
        // A bounded queue never grows past its capacity, so reserve its ring once.
        if (capacity_) ring_.resize(std::max<std::size_t>(*capacity_, 1));
    }

    void wake_all() override {
        std::lock_guard lock(mutex_);
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ == 0) not_empty_.notify_all();
    }
    void add_receiver() {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }
    void drop_receiver() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --receivers_ == 0;
        }
        if (last) mark_receivers_gone();
    }

    std::expected<void, T> send(T value) {
        std::unique_lock lock(mutex_);
        if (!capacity_) {
            if (receivers_ == 0) return std::unexpected(std::move(value));
            unbounded_.push_back(std::move(value));
            not_empty_.notify_one();
            return {};
        }
        const std::size_t limit = std::max<std::size_t>(*capacity_, 1);
        not_full_.wait(lock, [&] { return receivers_ == 0 || count_ < limit; });
        if (receivers_ == 0) return std::unexpected(std::move(value));
        push(std::move(value));
        not_empty_.notify_one();
        if (*capacity_ == 0) {
            // Rendezvous: hand over only once a receiver has taken the value.
            const std::uint64_t ticket = pushed_;
            not_full_.wait(lock, [&] { return popped_ >= ticket || receivers_ == 0; });
            if (popped_ < ticket) {
                // Nobody took it: take it back so the caller keeps ownership.
                T back = std::move(*ring_[head_]);
                ring_[head_].reset();
                head_ = (head_ + 1) % ring_.size();
                --count_;
                return std::unexpected(std::move(back));
            }
        }
        return {};
    }

    enum class Wait { Item, Disconnected, ConsumerGone };

    /// Blocks for an item; gives up when no sender is left and nothing is queued, or when `consumer`
    /// (if given) has lost all its receivers.
    std::pair<Wait, std::optional<T>> recv(const ChannelCoreBase* consumer) {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] {
            return size() != 0 || senders_ == 0 || (consumer && consumer->receivers_gone());
        });
        if (size() != 0) return {Wait::Item, pop()};
        if (senders_ == 0) return {Wait::Disconnected, std::nullopt};
        return {Wait::ConsumerGone, std::nullopt};
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(mutex_);
        if (size() == 0) return std::nullopt;
        return pop();
    }

    bool wait_receivers_gone_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lock(mutex_);
        return not_full_.wait_for(lock, timeout, [&] { return receivers_ == 0; });
    }

    std::size_t len() {
        std::lock_guard lock(mutex_);
        // A rendezvous channel holds nothing between operations.
        if (capacity_ && *capacity_ == 0) return 0;
        return size();
    }
    std::optional<std::size_t> capacity() const noexcept { return capacity_; }
    bool senders_gone() {
        std::lock_guard lock(mutex_);
        return senders_ == 0;
    }

private:
    std::size_t size() const { return capacity_ ? count_ : unbounded_.size(); }

    void push(T value) {
        ring_[(head_ + count_) % ring_.size()].emplace(std::move(value));
        ++count_;
        ++pushed_;
    }

    T pop() {
        if (!capacity_) {
            T v = std::move(unbounded_.front());
            unbounded_.pop_front();
            return v;
        }
        T v = std::move(*ring_[head_]);
        ring_[head_].reset();
        head_ = (head_ + 1) % ring_.size();
        --count_;
        ++popped_;
        not_full_.notify_all();
        return v;
    }

    const std::optional<std::size_t> capacity_;
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<std::optional<T>> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t pushed_ = 0;
    std::uint64_t popped_ = 0;
    std::deque<T> unbounded_;
    std::size_t senders_ = 0;
    std::size_t receivers_ = 0;
};

}  // namespace detail

/// The sending end of a multi-producer multi-consumer channel. Copies are further senders; the
/// channel closes for its receivers when the last sender is closed or destroyed.
template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) core_->add_sender();
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { close(); }

    /// Sends `value`, blocking while a bounded channel is full (a rendezvous channel until a receiver
    /// takes it). Fails, handing `value` back, once every receiver is gone or on a closed handle.
    std::expected<void, T> send(T value) {
        if (!core_) return std::unexpected(std::move(value));
        return core_->send(std::move(value));
    }

    /// Releases this handle now instead of at destruction. Idempotent.
    void close() {
        if (core_) {
            core_->drop_sender();
            core_.reset();
        }
    }

    bool is_open() const noexcept { return core_ != nullptr; }
    /// Messages queued right now (0 for a rendezvous channel and for a closed handle).
    std::size_t len() const { return core_ ? core_->len() : 0; }
    /// nullopt for an unbounded channel.
    std::optional<std::size_t> capacity() const { return core_ ? core_->capacity() : std::nullopt; }
    /// True when no receiver is left to take what is sent (also on a closed handle).
    bool receivers_gone() const noexcept { return !core_ || core_->receivers_gone(); }
    /// Waits up to `timeout` for every receiver to go; true when they have.
    bool wait_receivers_gone_for(std::chrono::nanoseconds timeout) const {
        return !core_ || core_->wait_receivers_gone_for(timeout);
    }

private:
    template <typename U>
    friend class Receiver;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// How a guarded receive ended.
enum class RecvStatus : std::uint8_t {
    Item,          ///< an item was received
    Disconnected,  ///< no sender is left and nothing is queued
    ConsumerGone,  ///< the watched downstream channel has no receiver left
};

/// The receiving end. Copies are further receivers; senders fail once the last receiver is closed.
template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& other) : core_(other.core_) {
        if (core_) core_->add_receiver();
    }
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Receiver() { close(); }

    /// Blocks for the next message; nullopt once no sender is left and the queue is empty.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        return core_->recv(nullptr).second;
    }

    /// Like `recv`, but also gives up when `consumer`'s channel has lost all its receivers: a stage
    /// waiting for a free buffer to fill for a consumer that has failed must not wait forever.
    template <typename U>
    std::pair<RecvStatus, std::optional<T>> recv_unless_gone(const Sender<U>& consumer) {
        if (!core_) return {RecvStatus::Disconnected, std::nullopt};
        if (!consumer.core_) return {RecvStatus::ConsumerGone, std::nullopt};
        consumer.core_->add_receiver_watcher(core_);
        auto [wait, item] = core_->recv(consumer.core_.get());
        using W = typename detail::ChannelCore<T>::Wait;
        RecvStatus status = wait == W::Item           ? RecvStatus::Item
                            : wait == W::Disconnected ? RecvStatus::Disconnected
                                                      : RecvStatus::ConsumerGone;
        return {status, std::move(item)};
    }

    /// The next message if one is queued, without blocking.
    std::optional<T> try_recv() { return core_ ? core_->try_recv() : std::nullopt; }

    /// Releases this handle now instead of at destruction. Idempotent.
    void close() {
        if (core_) {
            core_->drop_receiver();
            core_.reset();
        }
    }

    bool is_open() const noexcept { return core_ != nullptr; }
    std::size_t len() const { return core_ ? core_->len() : 0; }
    std::optional<std::size_t> capacity() const { return core_ ? core_->capacity() : std::nullopt; }
    /// True when no sender is left (queued messages may still wait).
    bool senders_gone() const { return !core_ || core_->senders_gone(); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::optional<std::size_t>);
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

/// A channel with one sender and one receiver to start with. capacity: nullopt for unbounded,
/// 0 for a rendezvous channel, otherwise the number of messages it holds before senders block.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    core->add_sender();
    core->add_receiver();
    return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    return make_channel<T>(capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return make_channel<T>(std::nullopt);
}

}  // namespace velmora::vision_pipeline
