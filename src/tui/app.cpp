/*
 * Turns background events and key presses into the interface's state. drain_ui_events pulls queued
 * events and handle_tui_event moves the run through Running, Finalizing, Finished or Failed,
 * forwarding most events to the profiler screen. Keys reach handle_app_key first (quit, dialogs,
 * screen switching) and only then the active screen, whose actions go to perform_action. A launch
 * passes check_elevation_needed, which may open the privilege dialog instead, then start_run,
 * which holds the launch while a child runs and starts it on ChildExited. last_launch keeps the
 * latest request so that a permission failure can offer an elevated relaunch or a plain retry.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"

namespace velmora::tui {

namespace {

// Caps one drain, so the call returns even while messages keep arriving and keys and drawing still
// get a turn.
constexpr std::size_t kDrainLimit = 1023;
constexpr const char* kLogTarget = "velmora_profiler::tui::app";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// A case-sensitive substring test; callers lower-case the text first.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Two tiers: a generic permission phrase is enough on its own, while a device word also needs
// "permission" or "denied". Example: "dmabuf import: access denied" matches no first-tier phrase,
// but has "dmabuf" and "denied", so it returns true.
bool error_asks_for_elevation(const std::string& text) {
    const std::string lower = ascii_lower(text);
    if (contains_any(lower,
                     {"operation not permitted", "permission denied", "not permitted", "eacces", "eperm"})) {
        return true;
    }
    return contains_any(lower, {"ara240 proxy", "ara-2 proxy", "ara2 proxy", "dma allocation failed",
                                "/dev/dri", "renderd", "dmabuf", "egl"}) &&
           contains_any(lower, {"permission", "denied"});
}

App::App(AppOptions options, EventSender events_tx, std::shared_ptr<TaskSpawner> spawner, const Host& host)
    : model_path(options.model_path),
      session_id(options.session_id),
      profiler(options.batch_size),
      events(std::move(events_tx)),
      spawner_(std::move(spawner)),
      host_(&host) {
    profiler.model_path = model_path;
    launch_rows = onnx_rows(host);
    sudo_available = find_in_path(host.path_env(), "sudo");
    // Opens on the profiler screen when a model or session was given, otherwise on help.
    active_screen = model_path || session_id ? Screen::Profiler : Screen::Help;
}

// Only a Running run counts frames; events arriving after Finalizing don't change the statistics.
void App::on_frame(const TuiEvent::FrameCompleted& frame) {
    auto* r = std::get_if<RunState::Running>(&run.state);
    if (r == nullptr) return;
    const auto now = Clock::now();
    if (!r->first_frame) {
        r->first_frame = now;
        r->time_to_first_frame_ms = ms_between(r->started, now);
    }
    ++r->frames;
    if (frame.frames_total) r->total = frame.frames_total;
    // A zero duration is skipped to avoid dividing by zero. Example: total_us 25000 gives 40 fps
    // and 25 ms latency.
    if (frame.measurement.total_us != 0) {
        r->last_fps = 1'000'000.0 / static_cast<double>(frame.measurement.total_us);
        r->last_latency_ms = static_cast<double>(frame.measurement.total_us) / 1000.0;
    }
    r->recent.push_back(now);
    while (!r->recent.empty() && r->recent.front() < now - std::chrono::seconds(1)) r->recent.pop_front();
    r->frames_last_second = r->recent.size();
}

// Counts are carried over from Running or Finalizing, preferring the reported total over the
// counted frames; from any other state they stay empty.
void App::on_finished(const TuiEvent::ProfilingFinished& finished) {
    RunState::Finished f;
    if (const auto* r = std::get_if<RunState::Running>(&run.state)) {
        f.total = r->total, f.time_to_first_frame_ms = r->time_to_first_frame_ms;
        f.frames = r->total ? r->total : std::optional<std::uint64_t>(r->frames);
    } else if (const auto* z = std::get_if<RunState::Finalizing>(&run.state)) {
        f.total = z->total, f.time_to_first_frame_ms = z->time_to_first_frame_ms;
        f.frames = z->total ? z->total : std::optional<std::uint64_t>(z->frames);
    }
    f.mean_ms = finished.completion.mean_ms;
    f.total_time_ms = finished.completion.total_time_ms;
    f.fps = finished.completion.fps.mean;
    run.state = f;
}

// Snapshots the counts, stops the profiler's run, and offers the privilege dialog only for a
// permission-like error when elevation hasn't been tried, a launch exists to retry, sudo exists
// and no password is in use.
void App::on_error(const std::string& text) {
    last_error = text;
    RunState::Failed failed;
    failed.error = text;
    const auto now = Clock::now();
    if (const auto* r = std::get_if<RunState::Running>(&run.state)) {
        failed.total = r->total, failed.frames = r->frames;
        if (r->first_frame) failed.ms_since_first_frame = ms_between(*r->first_frame, now);
    } else if (const auto* z = std::get_if<RunState::Finalizing>(&run.state)) {
        failed.total = z->total, failed.frames = z->frames;
        if (z->first_frame) failed.ms_since_first_frame = ms_between(*z->first_frame, now);
    }
    run.state = std::move(failed);
    profiler.run_active = false;
    if (error_asks_for_elevation(text) && !elevation_attempted && last_launch && sudo_available &&
        sudo_password.state == SudoPassword::State::None) {
        privilege_dialog = PrivilegeDialog{text};
        // Choice 0 is the option that Enter turns into an elevated relaunch.
        privilege_choice = 0;
    }
}

// Frees the child slot first, so the held launch is spawned rather than held again.
void App::on_child_exited() {
    child_active = false;
    if (held_launch) {
        BenchRun next = std::move(*held_launch);
        held_launch.reset();
        start_run(std::move(next.request), std::move(next.session_id), std::move(next.mode));
    }
}

void App::handle_tui_event(TuiEvent event) {
    std::visit(Overloaded{
                   [&](const TuiEvent::FrameCompleted& f) { on_frame(f); },
                   [&](const TuiEvent::PipelineConfig&) {},
                   [&](const TuiEvent::ProfilingFinished& f) {
                       // A ProfilingFinished after a failure is ignored, so the failure stays
                       // shown.
                       if (!std::holds_alternative<RunState::Failed>(run.state)) on_finished(f);
                   },
                   [&](const TuiEvent::Finalizing&) {
                       // Finalizing is only entered from Running; the per-second window and last
                       // rates are dropped in that step.
                       if (auto* r = std::get_if<RunState::Running>(&run.state)) {
                           run.state = RunState::Finalizing{r->total, r->time_to_first_frame_ms, r->started,
                                                            r->first_frame, r->frames};
                       }
                   },
                   [&](const TuiEvent::ChildExited&) { on_child_exited(); },
                   [&](const TuiEvent::PipelineWarning& w) {
                       VELMORA_WARN(kLogTarget, "Pipeline warning surfaced to TUI").field("warning", w.text);
                   },
                   [&](const TuiEvent::SystemSample& s) { samples.push_back(s.sample); },
                   [&](const TuiEvent::Error& e) { on_error(e.text); },
               },
               event.payload);
    // The profiler screen gets every event except Finalizing, ChildExited and a ProfilingFinished
    // arriving after a failure. Because this test runs after the visit and on_finished never
    // leaves the state Failed, a ProfilingFinished is dropped only when the run was already Failed
    // before it arrived.
    const bool passed_on = !std::holds_alternative<TuiEvent::Finalizing>(event.payload) &&
                           !std::holds_alternative<TuiEvent::ChildExited>(event.payload);
    const bool dropped = std::holds_alternative<TuiEvent::ProfilingFinished>(event.payload) &&
                         std::holds_alternative<RunState::Failed>(run.state);
    if (passed_on && !dropped) profiler.handle_event(event);
}

std::size_t App::drain_ui_events() {
    std::size_t applied = 0;
    while (applied < kDrainLimit) {
        auto event = events->try_recv();
        if (!event) break;
        handle_tui_event(std::move(*event));
        ++applied;
    }
    return applied;
}

// The dialog consumes every key. Arrows and Tab toggle between the two choices. Enter on choice 0
// asks for an elevated relaunch; choice 1 retries without elevation only from the pre-launch
// dialog (no error) and otherwise just closes it.
bool App::handle_privilege_key(const Key& key) {
    switch (key.code) {
        case KeyCode::Left:
        case KeyCode::Right:
        case KeyCode::Up:
        case KeyCode::Down:
        case KeyCode::Tab:
            privilege_choice ^= 1;
            break;
        case KeyCode::Enter: {
            // Read before reset, since reset destroys the dialog.
            const bool before = !privilege_dialog->error.has_value();
            privilege_dialog.reset();
            if (privilege_choice == 0) {
                request_elevated_relaunch();
            } else if (before && last_launch) {
                elevation_attempted = true;
                BenchRun again = std::move(*last_launch);
                last_launch.reset();
                start_run(std::move(again.request), std::move(again.session_id), ElevationMode::none());
            }
            break;
        }
        case KeyCode::Esc:
            privilege_dialog.reset();
            break;
        default:
            break;
    }
    return true;
}

// Order matters: Ctrl+C quits at once, a pending quit confirmation takes the next key (anything
// but y/Y cancels), then the launch dialog, the privilege dialog, the F-key screen switches and
// finally q.
bool App::handle_app_key(const Key& key) {
    if (key.code == KeyCode::Char && key.ctrl && (key.ch == U'c' || key.ch == U'C')) {
        should_quit = true;
        return true;
    }
    if (quit_confirm) {
        if (key.is_char(U'y') || key.is_char(U'Y')) {
            should_quit = true;
        } else {
            quit_confirm = false;
        }
        return true;
    }
    if (handle_launch_dialog_key(*this, key)) return true;
    if (privilege_dialog) return handle_privilege_key(key);
    switch (key.code) {
        case KeyCode::F1:
            active_screen = Screen::Help;
            return true;
        case KeyCode::F2:
            active_screen = Screen::Studio;
            return true;
        case KeyCode::F3:
            active_screen = Screen::Files;
            return true;
        case KeyCode::F4:
            active_screen = Screen::Profiler;
            return true;
        default:
            break;
    }
    if (key.is_char(U'q')) {
        // Every screen here takes no free text, so q always asks to quit.
        quit_confirm = true;
        return true;
    }
    return false;
}

// Only Help and Files handle keys; only Files can return an action.
void App::handle_screen_key(const Key& key) {
    std::optional<AppAction> action;
    switch (active_screen) {
        case Screen::Help:
            help.handle_key(key);
            break;
        case Screen::Files:
            action = files.handle_key(key);
            break;
        case Screen::Studio:
        case Screen::Profiler:
            break;
    }
    if (action) perform_action(std::move(*action));
}

void App::perform_action(AppAction action) {
    std::visit(Overloaded{
                   [&](AppAction::OpenModel& open) {
                       model_path = open.path;
                       profiler.model_path = open.path;
                       active_screen = Screen::Profiler;
                   },
                   [&](AppAction::LaunchLocal& launch) {
                       // A local launch clears read-only mode before the delegate choice begins.
                       read_only = false;
                       choose_tflite_delegate(*this, std::move(launch.request));
                   },
               },
               action.value);
}

// Each launch clears the held password and the attempt flag. Elevation is needed when not root,
// the real-time priority soft limit is 0 or unknown, and sudo exists. Without a delegate it also
// needs a model extension other than ONNX on the CPU provider. Examples: "m.onnx" with "CPU"
// starts at once, "m.tflite" opens the dialog, and a model with no extension starts at once.
void App::check_elevation_needed(LaunchRequest request) {
    sudo_password.release(SudoPassword::State::None);
    elevation_attempted = false;
    bool needed = host_->euid() != 0 && host_->rtprio_soft_limit().value_or(0) == 0 && sudo_available;
    if (needed && !request.delegate) {
        const auto ext = extension_of(request.model);
        needed = ext && !(ascii_lower(*ext) == "onnx" && equals_ignore_ascii_case(request.provider, "cpu"));
    }
    if (!needed) {
        // The session id is copied out before the request is moved.
        auto session = request.session_id;
        start_run(std::move(request), std::move(session), ElevationMode::none());
        return;
    }
    auto session = request.session_id;
    last_launch = BenchRun{std::move(request), std::move(session), {}};
    privilege_dialog = PrivilegeDialog{};
    privilege_choice = 0;
}

void App::start_run(LaunchRequest request, std::optional<std::string> session, ElevationMode mode) {
    // A launch made while a child runs overwrites any earlier held one.
    if (child_active) {
        // One child at a time: both would write the same output directory. The newest launch
        // waits for the running child's exit.
        held_launch = BenchRun{std::move(request), std::move(session), std::move(mode)};
        return;
    }
    // Copies rather than moves, since the request and session are moved into the spawn below; the
    // mode is left default.
    last_launch = BenchRun{request, session, {}};
    // An elevated launch marks the password as used, which keeps on_error from offering the
    // privilege dialog again.
    sudo_password.release(mode.kind == ElevationMode::Kind::None ? SudoPassword::State::None
                                                                 : SudoPassword::State::Used);
    last_error.reset();
    profiler.error.reset();
    profiler.reset_run();
    profiler.run_active = true;
    samples.clear();
    RunState::Running running;
    running.started = Clock::now();
    // Only a run without a session has a known frame total, its iteration count.
    if (!session) running.total = request.iterations;
    run.state = std::move(running);
    spawn(BenchRun{std::move(request), std::move(session), std::move(mode)});
}

void App::spawn(BenchRun next) {
    // Set before spawning, so a launch made before ChildExited is held.
    child_active = true;
    spawner_->spawn_bench_child(std::move(next), events);
}

// Only records the relaunch for the caller to pick up, without spawning and with a default mode.
void App::request_elevated_relaunch() {
    elevation_attempted = true;
    if (last_launch) pending_relaunch = BenchRun{last_launch->request, last_launch->session_id, {}};
}

}  // namespace velmora::tui
