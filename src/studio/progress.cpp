/*
 * Posts Studio progress reports without making the reporting code wait on the network.
 * `post_studio_progress` appends to a process-wide queue served by one detached thread. That
 * thread fetches the session and updates its inference stage, and `drain_studio_progress` waits
 * for the queue to empty. `HeartbeatCallback` counts pipeline frames and runs its own thread. That
 * thread turns the counts into `heartbeat_report` values for a sink, which defaults to the queue.
 * `StageThrottle` and the percent helpers gate and scale these reports.
 */
#include "studio/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "studio/studio_client.hpp"
#include "velmora/client/ids.hpp"
#include "velmora/client/sessions.hpp"
#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

namespace velmora::studio {

namespace {

namespace vp = velmora::vision_pipeline;
// Log target for the debug messages written when a post fails.
constexpr const char* kTarget = "velmora_profiler::studio";

// ---- the process-wide "studio-progress" thread ----

/// The queue of reports waiting to be posted; `busy` counts the report being posted.
struct ProgressQueue {
    std::mutex mutex;
    std::condition_variable wake;
    // Notified by the worker whenever it finds the queue empty before waiting, which is the moment
    // a drain can succeed.
    std::condition_variable drained;
    std::deque<ProgressUpdate> queue;
    // Set from pop until the post returns, so a drain does not succeed while a popped report is
    // still on the wire.
    bool busy = false;
    // Set on the first post even if the spawn fails, so a failed spawn is never retried.
    bool started = false;
    // True only when the thread was created; both post and drain look at it.
    bool running = false;
};

ProgressQueue& progress_queue() {
    // Intentionally leaked: the detached worker may still hold the mutex while static destructors
    // run at exit.
    static auto* queue = new ProgressQueue();  // lives until the process ends; never destroyed
    return *queue;
}

// Each report builds its own client from the environment and refetches the session to learn its
// docker task id. A failed `update_stage` is only logged and still returns success. Failures
// before that point return an error, which the worker logs.
Result<void> post_inference_progress(const ProgressUpdate& update) {
    auto client = studio_client_from_env();
    if (!client) return std::unexpected(std::move(client).error());
    auto id = client::ValidationSessionID::parse(update.session_id);
    if (!id) return std::unexpected(ErrorReport(id.error().display()));
    auto session = client::validation_session(*client, *id);
    if (!session) return std::unexpected(ErrorReport(session.error().display()));
    auto posted = client::update_stage(*client, session->docker_task.id, "inference", "running", update.message,
                                       update.percent);
    if (!posted) {
        VELMORA_DEBUG(kTarget, "Studio progress report failed: {}", posted.error().display());
    }
    return {};
}

// Clears `busy` and signals `drained` at the top of every loop, before blocking. A waiting drain
// therefore wakes once the last report is posted and none are left.
void studio_progress_thread() {
    auto& q = progress_queue();
    for (;;) {
        std::unique_lock lock(q.mutex);
        q.busy = false;
        if (q.queue.empty()) q.drained.notify_all();
        q.wake.wait(lock, [&q] { return !q.queue.empty(); });
        auto update = std::move(q.queue.front());
        q.queue.pop_front();
        q.busy = true;
        // The lock is released for the network call, so `post_studio_progress` never waits on a
        // post in flight.
        lock.unlock();
        if (auto done = post_inference_progress(update); !done) {
            VELMORA_DEBUG(kTarget, "Studio session fetch failed: {}", done.error().format_chain());
        }
    }
}

// Runs under `q.mutex`, called from `post_studio_progress`. `std::thread` throws
// `std::system_error` when no thread can be created; in that case `running` stays false.
void start_progress_thread(ProgressQueue& q) {
    q.started = true;
    try {
        std::thread(studio_progress_thread).detach();
        q.running = true;
    } catch (const std::system_error&) {
        // Without the thread every report is dropped.
    }
}

// ---- the heartbeat ----

struct HeartbeatState {
    std::string session_id;
    // Incremented with relaxed ordering; the heartbeat only needs an approximate count.
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> stop{false};
};

// Sleeps in 25 slices so a stop is noticed within one slice; with the 5000 ms default each slice
// is 200 ms. The first report is only sent after a full period, and a report is skipped whenever
// `heartbeat_report` yields none.
void run_progress_heartbeat(const std::shared_ptr<HeartbeatState>& state, const ProgressSink& sink,
                            std::chrono::milliseconds period) {
    constexpr int kSteps = 25;
    const auto step = period / kSteps;
    for (;;) {
        for (int i = 0; i < kSteps; ++i) {
            if (state->stop.load(std::memory_order_acquire)) return;
            std::this_thread::sleep_for(step);
        }
        const auto done = state->done.load(std::memory_order_relaxed);
        const auto total = state->total.load(std::memory_order_acquire);
        // Once done reaches total, or while total is 0, nothing is sent, but the loop keeps
        // running until stopped.
        if (auto report = heartbeat_report(state->session_id, done, total)) sink(std::move(*report));
    }
}

// The state is shared with the heartbeat thread, and the thread's lambda holds its own copies of
// the state pointer, sink and period.
class HeartbeatCallback final : public vp::EventCallback {
  public:
    HeartbeatCallback(std::string session_id, ProgressSink sink, std::chrono::milliseconds period)
        : state_(std::make_shared<HeartbeatState>()), sink_(std::move(sink)), period_(period) {
        state_->session_id = std::move(session_id);
    }
    ~HeartbeatCallback() override { stop(); }
    HeartbeatCallback(const HeartbeatCallback&) = delete;
    HeartbeatCallback& operator=(const HeartbeatCallback&) = delete;

    void emit(vp::PipelineEvent event) override {
        // The overload set below picks a handler for each payload type; the template catches every
        // other payload and ignores it.
        std::visit([this](const auto& payload) { on(payload); }, event.payload);
    }

  private:
    void on(const vp::PipelineTopology& config) {
        // The total is refreshed on every topology event, even while a thread runs. A missing
        // `expected_frames` becomes 0, which suppresses reports.
        state_->total.store(config.expected_frames.value_or(0), std::memory_order_release);
        if (thread_) return;
        // `stop` leaves the flag set; clearing it first lets a later topology event start a fresh
        // thread that does not exit at once.
        state_->stop.store(false, std::memory_order_release);
        auto started = vp::NamedThread::spawn("studio-progress-heartbeat", 0,
                                              [state = state_, sink = sink_, period = period_] {
                                                  run_progress_heartbeat(state, sink, period);
                                              });
        // If the spawn fails, the run simply has no heartbeat.
        if (started) thread_ = std::move(*started);
    }
    void on(const vp::FrameMeasurement&) { state_->done.fetch_add(1, std::memory_order_relaxed); }
    void on(const vp::PipelineEvent::Error&) { stop(); }
    void on(const vp::PipelineEvent::Finalizing&) { stop(); }
    void on(const vp::RunCompletion&) { stop(); }
    template <class Other>
    void on(const Other&) {}

    // Sets the flag before joining, so the join waits at most about one sleep slice plus a sink
    // call. Resetting `thread_` allows a later restart, and the destructor uses this same path.
    void stop() {
        state_->stop.store(true, std::memory_order_release);
        if (!thread_) return;
        (void)thread_->join();
        thread_.reset();
    }

    std::shared_ptr<HeartbeatState> state_;
    ProgressSink sink_;
    std::chrono::milliseconds period_;
    std::optional<vp::NamedThread> thread_;
};

}  // namespace

// The 128-bit product keeps done × 100 from overflowing. For total 1000: done 1 gives 100 < 1000,
// so 1; done 500 gives 50000 / 1000 = 50; done 1000 gives 100, capped to 99. A total of 0 also
// gives 99.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(done) * 100;
    if (scaled < total) return 1;
    if (total == 0) return 99;
    return static_cast<std::uint8_t>(std::min<unsigned __int128>(scaled / total, 99));
}

std::optional<ProgressUpdate> heartbeat_report(const std::string& session_id, std::uint64_t done,
                                               std::uint64_t total) {
    if (done >= total) return std::nullopt;
    // `progress_percent` would return 1 for zero frames done, so 0 is chosen here explicitly.
    const std::uint8_t percent = done == 0 ? 0 : progress_percent(done, total);
    return ProgressUpdate{session_id, std::to_string(done) + "/" + std::to_string(total) + " frames", percent};
}

bool StageThrottle::due(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
    if (total == 0 || done == 0 || done >= total) return false;
    // A clock reading earlier than the last report counts as not due. With the last report at t, t
    // + 4.9 s is not due and t + 5 s is due.
    if (last_ && (now < *last_ || now - *last_ < std::chrono::seconds(5))) return false;
    last_ = now;
    return true;
}

// If no thread could be started, the report is silently dropped.
void post_studio_progress(ProgressUpdate update) {
    auto& q = progress_queue();
    std::lock_guard lock(q.mutex);
    if (!q.started) start_progress_thread(q);
    if (!q.running) return;
    q.queue.push_back(std::move(update));
    q.wake.notify_one();
}

// Returns true at once when no worker exists, since nothing can be queued in that case.
bool drain_studio_progress(std::chrono::milliseconds limit) {
    auto& q = progress_queue();
    std::unique_lock lock(q.mutex);
    if (!q.running) return true;
    return q.drained.wait_for(lock, limit, [&q] { return q.queue.empty() && !q.busy; });
}

std::unique_ptr<vp::EventCallback> progress_heartbeat(std::string session_id, ProgressSink sink,
                                                      std::chrono::milliseconds period) {
    return std::make_unique<HeartbeatCallback>(std::move(session_id), std::move(sink), period);
}

std::string validation_details_url(std::string_view web, std::string_view session_id) {
    return std::string(web) + "/validation/" + std::string(session_id) + "/details";
}

// OSC 8 form: an opening sequence carrying the URL, the URL again as visible text, then a closing
// sequence with an empty URL, each ended by ESC backslash.
std::string terminal_hyperlink(const std::string& url, bool terminal) {
    if (!terminal) return url;
    return "\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\";
}

std::string terminal_hyperlink(const std::string& url) { return terminal_hyperlink(url, ::isatty(STDOUT_FILENO) == 1); }

std::string val_group_param(const client::ParameterMap& params) {
    const auto it = params.find("val_group");
    if (it == params.end()) return "val";
    // A `val_group` that is present but not a string also falls back to "val".
    if (const auto* text = std::get_if<std::string>(&it->second.value)) return *text;
    return "val";
}

}  // namespace velmora::studio
