#pragma once

// The interface's application object: run state, dialogs, the message and key handlers, and the
// start of a run.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/actions.hpp"
#include "tui/dialogs/launch_dialog.hpp"
#include "tui/events.hpp"
#include "tui/key.hpp"
#include "tui/launch.hpp"
#include "tui/screens/files_screen.hpp"
#include "tui/screens/help_screen.hpp"
#include "tui/screens/profiler_screen.hpp"

namespace velmora::tui {

enum class Screen : std::uint8_t { Help = 0, Files = 1, Studio = 2, Profiler = 3 };

using Clock = std::chrono::steady_clock;

struct RunState {
    struct Idle {};
    struct Running {
        std::optional<std::uint64_t> total;
        Clock::time_point started;
        std::optional<Clock::time_point> first_frame;
        std::optional<double> time_to_first_frame_ms;
        std::uint64_t frames = 0;
        std::deque<Clock::time_point> recent;
        std::size_t frames_last_second = 0;
        double last_fps = 0.0;
        double last_latency_ms = 0.0;
    };
    struct Finalizing {
        std::optional<std::uint64_t> total;
        std::optional<double> time_to_first_frame_ms;
        Clock::time_point started;
        std::optional<Clock::time_point> first_frame;
        std::uint64_t frames = 0;
    };
    struct Finished {
        std::optional<std::uint64_t> total;
        std::optional<double> time_to_first_frame_ms;
        std::optional<std::uint64_t> frames;
        double mean_ms = 0.0;
        double total_time_ms = 0.0;
        double fps = 0.0;
    };
    struct Failed {
        std::optional<std::uint64_t> total;
        std::optional<std::uint64_t> frames;
        std::string error;
        double ms_since_first_frame = 0.0;
    };
    std::variant<Idle, Running, Finalizing, Finished, Failed> state;
};

/// One child run as handed to the spawner.
struct BenchRun {
    LaunchRequest request;
    std::optional<std::string> session_id;
    ElevationMode mode;
};

/// Starts the interface's background tasks. The real one runs detached threads; tests record.
class TaskSpawner {
  public:
    virtual ~TaskSpawner() = default;
    virtual void spawn_bench_child(BenchRun run, EventSender sender) = 0;
};

struct PrivilegeDialog {
    /// Set after a failure: the error text; absent before a launch.
    std::optional<std::string> error;
};

/// The sudo password as the App holds it.
struct SudoPassword {
    enum class State : std::uint8_t { None, Used, Held };
    State state = State::None;
    Secret held;
    void release(State next) {
        held.clear();
        state = next;
    }
};

struct AppOptions {
    std::optional<std::string> model_path;
    std::optional<std::string> session_id;
    std::uint64_t batch_size = 1;
};

class App {
  public:
    App(AppOptions options, EventSender events, std::shared_ptr<TaskSpawner> spawner, const Host& host);

    FileBrowser files;
    RunState run;
    std::optional<std::string> model_path;
    std::optional<std::string> session_id;
    std::optional<std::string> last_error;
    bool read_only = false;
    ProfilerScreen profiler;
    std::string runtime_label;
    std::vector<vision_pipeline::SystemSample> samples;
    std::optional<DelegateDialog> delegate_dialog;
    std::optional<DepthDialog> depth_dialog;
    std::optional<BenchRun> last_launch;
    std::optional<BenchRun> pending_relaunch;
    std::optional<LaunchDialog> launch_dialog;
    std::vector<RuntimeRow> launch_rows;
    std::size_t launch_selection = 0;
    std::optional<PrivilegeDialog> privilege_dialog;
    std::uint8_t privilege_choice = 0;
    SudoPassword sudo_password;
    EventSender events;
    HelpScreen help;
    bool should_quit = false;
    bool quit_confirm = false;
    bool tiling_enabled = false;
    bool elevation_attempted = false;
    bool sudo_available = false;
    Screen active_screen = Screen::Help;
    /// Capture, preprocess, inference, postprocess, mask: 0 = Auto, else 1 to 8.
    std::array<std::uint8_t, 5> depths{};

    /// A child is running (started, no `ChildExited` yet).
    bool child_active = false;
    /// A launch made while a child runs; started when it exits (the newest wins).
    std::optional<BenchRun> held_launch;

    const Host& host() const { return *host_; }

    void handle_tui_event(TuiEvent event);
    /// Applies up to 1023 queued messages without waiting; returns how many.
    std::size_t drain_ui_events();
    /// Application-level and dialog keys; false when the key is the active screen's.
    bool handle_app_key(const Key& key);
    /// The active screen's keys, and the action it returns.
    void handle_screen_key(const Key& key);
    void perform_action(AppAction action);
    void start_run(LaunchRequest request, std::optional<std::string> session_id, ElevationMode mode);
    void request_elevated_relaunch();
    /// Starts the run at once, or opens the privilege dialog when real-time scheduling needs sudo.
    void check_elevation_needed(LaunchRequest request);

  private:
    void on_frame(const TuiEvent::FrameCompleted& frame);
    void on_finished(const TuiEvent::ProfilingFinished& finished);
    void on_error(const std::string& text);
    void on_child_exited();
    bool handle_privilege_key(const Key& key);
    void spawn(BenchRun run);

    std::shared_ptr<TaskSpawner> spawner_;
    const Host* host_;
};

/// Whether an error text asks for elevation (permission words, or a device word with "permission"
/// or "denied").
bool error_asks_for_elevation(const std::string& text);

}  // namespace velmora::tui
