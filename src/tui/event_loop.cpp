/*
 * Runs the interface: run_tui sets up the event channel, the terminal, a hang-up eventfd fed by
 * the SIGHUP handler, a periodic redraw timer and the standard-error hold, then hands them to
 * Loop. Loop polls the terminal, the channel's descriptor, the timer and the hang-up descriptor
 * together and serves one ready source per turn, so keys, messages and redraws interleave. A
 * pending relaunch is handled between turns by giving the terminal back for a password prompt. On
 * the way out the terminal is restored and the held lines are printed, whether the loop ended by
 * quitting or by an error.
 */
#include "tui/event_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "tui/bench_child.hpp"
#include "tui/frame.hpp"
#include "tui/held_log.hpp"
#include "tui/sudo_prompt.hpp"
#include "tui/terminal.hpp"
#include "velmora/common/log.hpp"

namespace velmora::tui {

namespace {

constexpr long kTickNs = 33'000'000;

/// Written by the SIGHUP handler; the loop polls it.
int g_hangup_fd = -1;

// Only writes to the eventfd, which is async-signal-safe; the loop then sees the hang-up as a
// readable descriptor. While the descriptor is -1 nothing is written.
extern "C" void on_hangup(int) {
    const std::uint64_t one = 1;
    if (g_hangup_fd >= 0) (void)!::write(g_hangup_fd, &one, sizeof one);
}

ErrorReport io_error(const char* what) {
    return ErrorReport::from_io(std::error_code(errno, std::generic_category())).context(what);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

/// A 33 ms periodic timer whose first expiry is at once.
Result<int> make_tick_timer() {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error("Failed to create the redraw timer"));
    itimerspec period{};
    period.it_interval.tv_nsec = kTickNs;
    // A 1 ns first expiry makes the timer readable at once, so the first redraw does not wait a
    // full 33 ms.
    period.it_value.tv_nsec = 1;
    ::timerfd_settime(fd, 0, &period, nullptr);
    return fd;
}

void install_signal_handlers(int hangup_fd) {
    // A child's closed pipe must not end the interface; writes report EPIPE instead.
    ::signal(SIGPIPE, SIG_IGN);
    g_hangup_fd = hangup_fd;
    struct sigaction sa {};
    sa.sa_handler = on_hangup;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
}

Result<void> draw(App& app, Terminal& terminal) {
    Buffer frame(terminal.size());
    draw_app(app, frame);
    return terminal.draw(frame);
}

std::string chain_text(const ErrorReport& e) { return e.format_chain(); }

class Loop {
  public:
    Loop(App& app, Terminal& terminal, HeldLog& held, int tick_fd, int hangup_fd)
        : app_(app), terminal_(terminal), held_(held), tick_fd_(tick_fd), hangup_fd_(hangup_fd) {}

    Result<void> run() {
        if (auto d = draw(app_, terminal_); !d) return d;
        while (!app_.should_quit) {
            if (app_.pending_relaunch) {
                if (auto r = relaunch(); !r) return r;
            }
            if (auto r = turn(); !r) return r;
        }
        return {};
    }

  private:
    enum Source : std::size_t { kTerminal, kMessages, kTick, kHangup, kSources };

    Result<void> turn() {
        std::array<pollfd, kSources> fds{{{STDIN_FILENO, POLLIN, 0},
                                          {app_.events->fd(), POLLIN, 0},
                                          {tick_fd_, POLLIN, 0},
                                          {hangup_fd_, POLLIN, 0}}};
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            // A signal: a resize is seen by the next key read, a hang-up by its descriptor.
            if (errno == EINTR) return read_terminal(false);
            return std::unexpected(io_error("Failed to wait for terminal input"));
        }
        // Checked before the other sources so that a hang-up ends the loop even when they are
        // ready too.
        if (fds[kHangup].revents != 0)
            return std::unexpected(ErrorReport("Failed to read terminal input: hang-up"));
        // Only one source is served per turn, so the scan starts at a random one of terminal,
        // messages and tick; a source that stays ready then cannot starve the others.
        const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kTick)(random_);
        for (std::size_t k = 0; k <= kTick; ++k) {
            const std::size_t s = (start + k) % (kTick + 1);
            if (fds[s].revents == 0) continue;
            if (s == kTerminal) return read_terminal(true);
            if (s == kMessages) {
                apply_message_batch(app_);
                return {};
            }
            // The timerfd stays readable until its expiration count is read; without this read,
            // poll would return at once on every turn.
            std::uint64_t expirations = 0;
            (void)!::read(tick_fd_, &expirations, sizeof expirations);
            return draw(app_, terminal_);
        }
        return {};
    }

    Result<void> read_terminal(bool readable) {
        const TerminalInput input = terminal_.read_input(readable);
        for (const Key& key : input.keys) {
            // Keys the app handles itself never reach the screen, and any keys left after one that
            // quits are dropped.
            if (!app_.handle_app_key(key)) app_.handle_screen_key(key);
            if (app_.should_quit) return {};
        }
        if (input.closed) return std::unexpected(ErrorReport("Failed to read terminal input: end of input"));
        return {};
    }

    Result<void> relaunch() {
        // The run is taken out and cleared before prompting, so a failed prompt is not retried on
        // the next turn.
        BenchRun run = std::move(*app_.pending_relaunch);
        app_.pending_relaunch.reset();
        // The terminal and standard error are given back so the password prompt shows on the real
        // terminal; the hold starts again afterwards either way.
        terminal_.restore();
        held_.release();
        auto mode = prompt_sudo_password();
        held_.begin();
        if (mode) {
            app_.start_run(std::move(run.request), std::move(run.session_id), std::move(*mode));
        } else {
            app_.handle_tui_event(
                {TuiEvent::Error{"Could not obtain elevated privileges: " + chain_text(mode.error())}});
        }
        return draw(app_, terminal_);
    }

    App& app_;
    Terminal& terminal_;
    HeldLog& held_;
    int tick_fd_;
    int hangup_fd_;
    std::minstd_rand random_{std::random_device{}()};
};

BenchChildOptions child_options(const Host& host) {
    BenchChildOptions o;
    o.uid = host.uid();
    o.gid = host.gid();
    o.log_filter = host.env("VELMORA_LOG");
    return o;
}

}  // namespace

// Returns 0 when the queue was empty, for example when a signal arrives for messages that were
// already taken. rearm runs in every case, so the descriptor is readable again only while messages
// remain; how many messages follow the first one is decided by drain_ui_events.
std::size_t apply_message_batch(App& app) {
    auto first = app.events->try_recv();
    std::size_t applied = 0;
    if (first) {
        app.handle_tui_event(std::move(*first));
        applied = 1 + app.drain_ui_events();
    }
    app.events->rearm();
    return applied;
}

Result<void> run_tui(AppOptions options) {
    auto channel = EventChannel::create();
    if (!channel) return std::unexpected(std::move(channel.error()));
    auto terminal = Terminal::create();
    if (!terminal) return std::unexpected(std::move(terminal.error()));
    // If eventfd fails the value is -1; poll ignores negative descriptors, so the loop then runs
    // without hang-up detection.
    const Fd hangup(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    install_signal_handlers(hangup.get());
    auto tick = make_tick_timer();
    if (!tick) return std::unexpected(std::move(tick.error()));
    const Fd tick_fd(*tick);
    HeldLog held;
    held.begin();
    const Rect size = (*terminal)->size();
    VELMORA_DEBUG("velmora_profiler::tui::app", "Terminal interface started")
        .field("columns", static_cast<std::uint64_t>(size.width))
        .field("lines", static_cast<std::uint64_t>(size.height));
    Result<void> result;
    {
        const Host& host = real_host();
        App app(std::move(options), *channel, std::make_shared<ThreadSpawner>(child_options(host)), host);
        result = Loop(app, **terminal, held, tick_fd.get(), hangup.get()).run();
    }
    (*terminal)->restore();
    held.release();
    return result;
}

}  // namespace velmora::tui
