#include "app/stop_signals.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "velmora/common/log.hpp"
#include "velmora/common/thread.hpp"

namespace velmora::app {
namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool RunStop::request(int signo) noexcept {
    int none = 0;
    if (!signal_.compare_exchange_strong(none, signo, std::memory_order_acq_rel)) return false;
    cancel_->store(true, std::memory_order_release);
    return true;
}

std::string_view signal_name(int signo) noexcept {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal";
    }
}

std::string stop_warning(int signo) {
    return fmt::format(
        "Received {}: stopping the run; frames in flight finish (a second signal ends it at once)",
        signal_name(signo));
}

StopSignals::StopSignals(std::shared_ptr<RunStop> stop, std::function<void(int)> on_stop)
    : stop_(std::move(stop)), on_stop_(std::move(on_stop)) {
    const sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe_);
    watcher_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    // The watcher waits in sigwaitinfo: a signal sent to that thread alone wakes it, and the flag
    // tells it apart from a real request.
    closing_.store(true, std::memory_order_release);
    ::pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    ::sigaction(SIGPIPE, &previous_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void StopSignals::watch() {
    set_current_thread_name("stop-signals");
    const sigset_t set = stop_signal_set();
    bool seen = false;
    for (;;) {
        siginfo_t info{};
        const int signo = ::sigwaitinfo(&set, &info);
        if (closing_.load(std::memory_order_acquire)) return;
        if (signo < 0) continue;  // EINTR
        // A second signal: the user does not want to wait for the run to wind down.
        if (seen) ::_exit(stopped_exit_status(signo));
        seen = true;
        (void)stop_->request(signo);  // a closed event stream may have asked first
        VELMORA_WARN("velmora_profiler", "{}", stop_warning(signo));
        if (on_stop_) on_stop_(signo);
    }
}

}  // namespace velmora::app
