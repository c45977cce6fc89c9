#include "tui/events.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velmora::tui {

Result<std::shared_ptr<EventChannel>> EventChannel::create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(ErrorReport::from_io(std::error_code(errno, std::generic_category()))
                                   .context("Failed to create the event channel"));
    }
    return std::shared_ptr<EventChannel>(new EventChannel(fd));
}

EventChannel::~EventChannel() { ::close(fd_); }

void EventChannel::signal() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

void EventChannel::send(TuiEvent event) {
    bool was_empty = false;
    {
        const std::lock_guard lock(mutex_);
        was_empty = queue_.empty();
        queue_.push_back(std::move(event));
    }
    // Only the first message of a burst makes the descriptor readable; `rearm` keeps it readable
    // while messages remain, so a flood costs one write, not one per message.
    if (was_empty) signal();
}

std::optional<TuiEvent> EventChannel::try_recv() {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    TuiEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

void EventChannel::rearm() {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    if (pending() > 0) signal();
}

std::size_t EventChannel::pending() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace velmora::tui
