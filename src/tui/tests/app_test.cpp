// The application object: message and key sequences, the launch decision, one child at a time,
// and the 1024-message batches of the loop.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/event_loop.hpp"
#include "tui/tests/tui_fakes.hpp"

namespace velmora::tui {
namespace {

using testing::AppFixture;
using testing::FakeHost;

// Builds a FrameCompleted event from nothing but `total_us`, so one frame's latency and rate
// follow from that field alone. For example, frame(2000, 22) gives 2000 µs, which is 2.0 ms, and
// 1000 / 2.0 = 500 fps. Leaving `frames_total` empty means the event carries no new expected
// total.
TuiEvent frame(std::uint64_t total_us, std::optional<std::uint64_t> frames_total = std::nullopt) {
    vision_pipeline::FrameMeasurement m;
    m.total_us = total_us;
    return {TuiEvent::FrameCompleted{m, frames_total}};
}

// A completion with only `mean_ms` set. Its frame count is left at the default, so the 40 that the
// Finished state reports must come from the request.
TuiEvent finished() {
    vision_pipeline::RunCompletion c;
    c.mean_ms = 4.5;
    return {TuiEvent::ProfilingFinished{c}};
}

// A plain ONNX request with 40 iterations. The provider and delegate are left at their defaults.
LaunchRequest onnx_cpu() {
    LaunchRequest r;
    r.model = "/m/model.onnx";
    r.iterations = 40;
    return r;
}

// Each case feeds events in order and then checks which RunState alternative holds, by its index.
// The per-alternative checks below only run for cases that end in that alternative.
TEST(AppMessages, RunStateFollowsTheMessages) {
    struct Case {
        const char* name;
        bool start;
        std::vector<TuiEvent> events;
        std::size_t state;  // index of RunState's alternative
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"frames while idle change nothing", false, {frame(1000), frame(1000)}, 0, 0},
        {"frames count while running", true, {frame(1000), frame(0), frame(2000, 22)}, 1, 3},
        {"finalizing then finished", true, {frame(1000), {TuiEvent::Finalizing{}}, finished()}, 3, 1},
        {"finished after an error stays failed",
         true,
         {frame(1000), {TuiEvent::Error{"boom"}}, finished()},
         4,
         1},
        {"finalizing while idle does nothing", false, {{TuiEvent::Finalizing{}}}, 0, 0},
    };
    // The effective uid is 0 so that `check_elevation_needed` starts the run at once, because root
    // never asks (see TheLaunchDecision). That gives a Running state without any dialog.
    for (const auto& c : cases) {
        FakeHost host;
        host.effective_uid = 0;
        AppFixture f(host);
        // Without a start the run stays in its initial alternative. That is why frames and
        // Finalizing leave it at index 0 with no count.
        if (c.start) f.app->check_elevation_needed(onnx_cpu());
        for (const auto& e : c.events) f.app->handle_tui_event(e);
        EXPECT_EQ(f.app->run.state.index(), c.state) << c.name;
        // Only the "frames count while running" case gets here. It has three frames, and frame(0)
        // still counts. The last frame's 22 overrides the 40 iterations as the total, and its 2000
        // µs sets the latency and rate.
        if (const auto* r = std::get_if<RunState::Running>(&f.app->run.state)) {
            EXPECT_EQ(r->frames, c.frames) << c.name;
            EXPECT_EQ(r->total, 22U) << c.name;  // frames_total replaces the iteration count
            EXPECT_DOUBLE_EQ(r->last_latency_ms, 2.0);
            EXPECT_DOUBLE_EQ(r->last_fps, 500.0);
        }
        // One frame arrived, yet the count is 40. Finished takes the run's expected total, not the
        // number of frames seen.
        if (const auto* d = std::get_if<RunState::Finished>(&f.app->run.state)) {
            EXPECT_EQ(d->frames, 40U) << c.name;  // the expected total of a local run
            EXPECT_DOUBLE_EQ(d->mean_ms, 4.5);
        }
        // The Error moves the run to Failed and keeps the one frame seen so far. The later
        // ProfilingFinished does not leave Failed, and the profiler panel is stopped and shows the
        // same text.
        if (const auto* failed = std::get_if<RunState::Failed>(&f.app->run.state)) {
            EXPECT_EQ(failed->error, "boom");
            EXPECT_EQ(failed->frames, c.frames);
            EXPECT_FALSE(f.app->profiler.run_active);
            EXPECT_EQ(f.app->profiler.error, "boom");
        }
    }
}

// The total is known before any frame arrives. The one recorded spawn ran without elevation
// because root never needs it.
TEST(AppMessages, ALocalRunExpectsItsIterationsFromTheStart) {
    FakeHost host;
    host.effective_uid = 0;
    AppFixture f(host);
    f.app->check_elevation_needed(onnx_cpu());
    const auto& r = std::get<RunState::Running>(f.app->run.state);
    EXPECT_EQ(r.total, 40U);
    EXPECT_TRUE(f.app->profiler.run_active);
    ASSERT_EQ(f.spawner->runs.size(), 1U);
    EXPECT_EQ(f.spawner->runs[0].mode.kind, ElevationMode::Kind::None);
}

// Each key goes to the app first and falls through to the screen only if the app does not consume
// it. A fresh fixture shows Help, so `Help` in a case means the screen never changed. In the quit
// dialog, `n` and F3 cancel without quitting, `y` or `Y` confirm, and `y` outside the dialog is
// ignored.
TEST(AppKeys, QuitAndScreenKeys) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        bool quit;
        Screen screen;
    };
    const auto ch = Key::character;
    const Case cases[] = {
        {"q n q y quits", {ch(U'q'), ch(U'n'), ch(U'q'), ch(U'y')}, true, Screen::Help},
        {"q Y quits", {ch(U'q'), ch(U'Y')}, true, Screen::Help},
        {"q then F3 only cancels", {ch(U'q'), Key::of(KeyCode::F3)}, false, Screen::Help},
        {"ctrl-c quits at once", {Key::control(U'c')}, true, Screen::Help},
        {"ctrl-c in the quit dialog", {ch(U'q'), Key::control(U'c')}, true, Screen::Help},
        {"function keys switch",
         {Key::of(KeyCode::F3), Key::of(KeyCode::F2), Key::of(KeyCode::F4)},
         false,
         Screen::Profiler},
        {"y alone does nothing", {ch(U'y')}, false, Screen::Help},
    };
    for (const auto& c : cases) {
        AppFixture f;
        for (const auto& k : c.keys) {
            // This mirrors the loop's dispatch order: app keys (dialogs, quit, Ctrl-C) take
            // precedence over the active screen's keys.
            if (!f.app->handle_app_key(k)) f.app->handle_screen_key(k);
        }
        EXPECT_EQ(f.app->should_quit, c.quit) << c.name;
        EXPECT_EQ(f.app->active_screen, c.screen) << c.name;
    }
    // Ctrl-C is consumed by `handle_app_key` even while the delegate choice dialog is open, so it
    // cannot be swallowed by that dialog.
    AppFixture f;
    choose_tflite_delegate(*f.app, onnx_cpu());
    EXPECT_TRUE(f.app->handle_app_key(Key::control(U'c')));  // also while the launch dialog is open
    EXPECT_TRUE(f.app->should_quit);
}

// The OpenModel action sets the path in two places, the app and the profiler panel, and switches
// to the Profiler screen.
TEST(AppKeys, EnterOnAModelFileOpensItInTheProfiler) {
    AppFixture f;
    f.app->perform_action({AppAction::OpenModel{"/x/model.onnx"}});
    EXPECT_EQ(f.app->active_screen, Screen::Profiler);
    EXPECT_EQ(f.app->model_path, "/x/model.onnx");
    EXPECT_EQ(f.app->profiler.model_path, "/x/model.onnx");
}

// The cases show that asking needs all of these: a non-root uid, a real-time priority limit of 0
// (a failed query counts as 0), sudo available, and a request that is not ONNX on CPU without a
// delegate. Extensions compare without regard to case ("m.ONNX" with "CPU" starts at once). A name
// with no extension, or a dot-only name such as ".tflite", also starts at once.
TEST(Elevation, TheLaunchDecision) {
    struct Case {
        const char* name;
        uid_t euid;
        std::optional<std::uint64_t> rtprio;
        bool sudo;
        std::string model;
        std::string provider;
        std::optional<std::string> delegate;
        bool asks;
    };
    const Case cases[] = {
        {"root never asks", 0, 0, true, "m.tflite", "cpu", "vx", false},
        {"a real-time allowance never asks", 1000, 10, true, "m.tflite", "cpu", "vx", false},
        {"no sudo never asks", 1000, 0, false, "m.tflite", "cpu", "vx", false},
        {"a failed limit query counts as 0", 1000, std::nullopt, true, "m.hef", "cpu", {}, true},
        {"ONNX on CPU starts at once", 1000, 0, true, "m.ONNX", "CPU", {}, false},
        {"ONNX on CPU with a delegate asks", 1000, 0, true, "m.ONNX", "CPU", "vx", true},
        {"ONNX on CUDA asks", 1000, 0, true, "m.onnx", "cuda", {}, true},
        {"no extension starts at once", 1000, 0, true, "/m/model", "cpu", {}, false},
        {"a dot-only name has no extension", 1000, 0, true, "/m/.tflite", "cpu", {}, false},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.effective_uid = c.euid;
        host.rtprio = c.rtprio;
        AppFixture f(host);
        // A password is held before each decision so the test can check that every outcome
        // discards it. When the dialog opens, the state is also reset to None.
        f.app->sudo_available = c.sudo;
        f.app->sudo_password.state = SudoPassword::State::Held;
        f.app->sudo_password.held = Secret("hunter2");
        LaunchRequest r;
        r.model = c.model;
        r.provider = c.provider;
        r.delegate = c.delegate;
        f.app->check_elevation_needed(r);
        EXPECT_EQ(f.app->privilege_dialog.has_value(), c.asks) << c.name;
        // Asking and spawning exclude each other: a dialog means no run, and no dialog means
        // exactly one run.
        EXPECT_EQ(f.spawner->runs.size(), c.asks ? 0U : 1U) << c.name;
        EXPECT_TRUE(f.app->sudo_password.held.text().empty()) << c.name;
        if (c.asks) {
            EXPECT_EQ(f.app->sudo_password.state, SudoPassword::State::None) << c.name;
        }
    }
}

// The dialog is forced by the cuda provider with sudo available. Enter on the first option spawns
// nothing and stores a pending relaunch for the password step. Right then Enter continues
// unelevated. Tab then Left returns to the first option. Esc closes the dialog, so the next Enter
// does nothing. The dialog swallows `q` and F3, so neither the quit dialog nor a screen switch
// happens.
TEST(Elevation, PrivilegeDialogKeys) {
    struct Case {
        const char* name;
        std::vector<Key> keys;
        std::size_t runs;
        bool relaunch;
    };
    const Key enter = Key::of(KeyCode::Enter);
    const Case cases[] = {
        {"run with sudo asks for the password", {enter}, 0, true},
        {"continue without elevation starts", {Key::of(KeyCode::Right), enter}, 1, false},
        {"two toggles come back", {Key::of(KeyCode::Tab), Key::of(KeyCode::Left), enter}, 0, true},
        {"esc launches nothing", {Key::of(KeyCode::Esc), enter}, 0, false},
        {"other keys are swallowed", {Key::character(U'q'), Key::of(KeyCode::F3)}, 0, false},
    };
    for (const auto& c : cases) {
        AppFixture f;
        f.app->sudo_available = true;
        LaunchRequest r = onnx_cpu();
        r.provider = "cuda";
        f.app->check_elevation_needed(r);
        ASSERT_TRUE(f.app->privilege_dialog) << c.name;
        for (const auto& k : c.keys) f.app->handle_app_key(k);
        EXPECT_EQ(f.spawner->runs.size(), c.runs) << c.name;
        EXPECT_EQ(f.app->pending_relaunch.has_value(), c.relaunch) << c.name;
        EXPECT_FALSE(f.app->quit_confirm) << c.name;
        EXPECT_EQ(f.app->active_screen, Screen::Help) << c.name;
    }
}

// The classifier matches permission-style texts ("Permission denied", "EACCES", "EGL_BAD_ACCESS",
// lowercase "permission"). Other EGL failures and missing models do not match. Each text is then
// sent during an unelevated run with sudo available, and only matching texts open the dialog,
// which keeps the error text.
TEST(Elevation, ErrorsThatAskForElevation) {
    struct Case {
        const char* text;
        bool asks;
    };
    const Case cases[] = {
        {"open: Permission denied", true},       {"EACCES on /dev/x", true},
        {"EGL_BAD_ACCESS: access denied", true}, {"EGL initialization failed", false},
        {"dmabuf: permission needed", true},     {"model not found", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_asks_for_elevation(c.text), c.asks) << c.text;
        AppFixture f;
        f.app->sudo_available = true;
        f.app->start_run(onnx_cpu(), std::nullopt, ElevationMode::none());
        f.app->handle_tui_event({TuiEvent::Error{c.text}});
        EXPECT_EQ(f.app->privilege_dialog.has_value(), c.asks) << c.text;
        if (c.asks) {
            EXPECT_EQ(f.app->privilege_dialog->error, c.text);
        }
    }
    // After a run under sudo, or without sudo in PATH, the same error opens nothing.
    AppFixture elevated;
    // The same error opens nothing here, because the run was already elevated, so asking again
    // could not help.
    elevated.app->sudo_available = true;
    elevated.app->start_run(onnx_cpu(), std::nullopt, ElevationMode::no_password());
    elevated.app->handle_tui_event({TuiEvent::Error{"Permission denied"}});
    EXPECT_FALSE(elevated.app->privilege_dialog);
    AppFixture no_sudo;
    // Here sudo is not available, so there is no elevation to offer.
    no_sudo.app->sudo_available = false;
    no_sudo.app->start_run(onnx_cpu(), std::nullopt, ElevationMode::none());
    no_sudo.app->handle_tui_event({TuiEvent::Error{"Permission denied"}});
    EXPECT_FALSE(no_sudo.app->privilege_dialog);
}

// Root starts each confirmed launch at once, as long as no child is running. Each launch opens the
// delegate dialog and confirms it with Enter.
TEST(OneChildAtATime, ALaunchDuringARunWaitsForItsExitAndTheNewestWins) {
    FakeHost host;
    host.effective_uid = 0;
    AppFixture f(host);
    auto launch = [&](std::uint64_t iterations) {
        LaunchRequest r = onnx_cpu();
        r.iterations = iterations;
        choose_tflite_delegate(*f.app, r);
        f.app->handle_app_key(Key::of(KeyCode::Enter));
    };
    // Launch 1 spawns. Launch 2 is held because a child is still running, and launch 3 replaces
    // it, so only one spawn is recorded.
    launch(1);
    launch(2);  // held
    launch(3);  // replaces the held one
    ASSERT_EQ(f.spawner->runs.size(), 1U);
    // Events still belong to the first run until its child exits: its total is 1.
    f.app->handle_tui_event(frame(1000));
    EXPECT_EQ(std::get<RunState::Running>(f.app->run.state).total, 1U);  // still the first run's state
    // The exit starts the held launch, the one with 3 iterations, with a fresh Running state at 0
    // frames. A second exit finds nothing held and spawns nothing.
    f.app->handle_tui_event({TuiEvent::ChildExited{}});
    ASSERT_EQ(f.spawner->runs.size(), 2U);
    EXPECT_EQ(f.spawner->runs[1].request.iterations, 3U);
    EXPECT_EQ(std::get<RunState::Running>(f.app->run.state).frames, 0U);
    f.app->handle_tui_event({TuiEvent::ChildExited{}});
    EXPECT_EQ(f.spawner->runs.size(), 2U);
}

// Each call applies at most 1024 queued messages: 2000 becomes 1024, then 2000 − 1024 = 976, then
// 0 once the queue is empty. No message is lost across batches.
TEST(EventLoop, TwoThousandQueuedMessagesApplyAs1024Then976) {
    AppFixture f;
    for (int i = 0; i < 2000; ++i) f.channel->send({TuiEvent::PipelineWarning{"w"}});
    EXPECT_EQ(apply_message_batch(*f.app), 1024U);
    EXPECT_EQ(apply_message_batch(*f.app), 976U);
    EXPECT_EQ(apply_message_batch(*f.app), 0U);
    EXPECT_EQ(f.app->profiler.warnings.size(), 2000U);
}

}  // namespace
}  // namespace velmora::tui
