// The child run: its argument list, the stream reader's line handling, scripted children (spawn
// failure, diagnostics only, junk, huge lines, a crash), a fake sudo that logs its arguments, and
// the real program on the generated sample.

#include "tui/bench_child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/sample_suite.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::tui {
namespace {

namespace fs = std::filesystem;
namespace vp = vision_pipeline;

/// Everything the channel holds, in order.
std::vector<TuiEvent> drain(const EventSender& channel) {
    // Reads until `try_recv` gives nothing, so this only sees what was already queued when it is
    // called.
    std::vector<TuiEvent> out;
    while (auto e = channel->try_recv()) out.push_back(std::move(*e));
    return out;
}

/// The kinds of the messages ("Frame", "Config", ...), for compact sequence checks.
std::vector<std::string> kinds(const std::vector<TuiEvent>& events) {
    // `names[index()]` relies on this order being the order of TuiEvent's payload alternatives.
    // Adding or moving an alternative means changing this table too.
    static const char* names[] = {"Frame",  "Config",  "Finished", "Finalizing",
                                  "Exited", "Warning", "System",   "Error"};
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(names[e.payload.index()]);
    return out;
}

// Gives the first Error's text, or an empty string when there is none. A `find("")` on that result
// always succeeds, which is how the cases say "no error text required".
std::string error_text(const std::vector<TuiEvent>& events) {
    for (const auto& e : events) {
        if (const auto* err = std::get_if<TuiEvent::Error>(&e.payload)) return err->text;
    }
    return {};
}

// Encodes a payload as the child would print it, through the pipeline's own `prof_line`. The
// result is dereferenced, so every payload used here must produce a line.
std::string prof(vp::PipelineEvent::Payload payload) {
    return *vp::prof_line(vp::PipelineEvent{std::move(payload)});
}

// The topology's last field is the expected frame count. Frames parsed after this line carry it as
// `frames_total` (22 in the ChildStream test).
std::string config_line(std::uint64_t expected) {
    vp::PipelineTopology t{1, 2, 3, 4, 5, expected};
    return prof(t);
}

// Only the frame id and a fixed 1000 µs are set, which is enough for the reader to emit a Frame
// message.
std::string frame_line(std::uint64_t id) {
    vp::FrameMeasurement m;
    m.frame_id = id;
    m.total_us = 1000;
    return prof(m);
}

std::string complete_line() { return prof(vp::RunCompletion{}); }

// A unique directory under /tmp per test. Everything written there is removed recursively when the
// Scratch object is destroyed.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/tui-child-XXXXXX";
        // `mkdtemp` rewrites the X's in the local buffer. `dir` copies the result before the
        // buffer goes out of scope.
        dir = ::mkdtemp(tmpl);
    }
    ~Scratch() { fs::remove_all(dir); }
    // Binary mode keeps bytes such as `\xff` unchanged. `owner_all` sets the mode to owner read,
    // write and execute, which is all a script run by its owner needs.
    fs::path write(const std::string& name, const std::string& text, bool executable = false) const {
        std::ofstream(dir / name, std::ios::binary) << text;
        if (executable) fs::permissions(dir / name, fs::perms::owner_all);
        return dir / name;
    }
    fs::path dir;
};

// With only a model and iterations, every other option appears with its default: warmup 5, output
// ./results, provider cpu, batch 1 and every depth 0. `--sahi` is absent because there are no
// images.
TEST(BenchArgs, ListsPerElevationMode) {
    LaunchRequest r;
    r.model = "m.onnx";
    r.iterations = 7;
    r.sahi = true;  // ignored without images
    const auto plain = build_bench_args("/exe", r, std::nullopt, ElevationMode::Kind::None, 1000, 100);
    const std::vector<std::string> want_plain{"/exe",
                                              "bench-internal",
                                              "--model",
                                              "m.onnx",
                                              "--warmup",
                                              "5",
                                              "--iterations",
                                              "7",
                                              "--output",
                                              "./results",
                                              "--provider",
                                              "cpu",
                                              "--batch-size",
                                              "1",
                                              "--inference-depth",
                                              "0",
                                              "--capture-depth",
                                              "0",
                                              "--preprocess-depth",
                                              "0",
                                              "--postprocess-depth",
                                              "0",
                                              "--mask-depth",
                                              "0"};
    EXPECT_EQ(plain, want_plain);

    r.images = "imgs";
    r.output = "out dir";
    r.delegate = "vx";
    r.conf_threshold = 0.001F;
    // In Password mode the list is wrapped in `sudo -S -p ""`, so sudo reads the password from
    // stdin with an empty prompt. The environment kept across sudo is listed explicitly, and `--`
    // ends sudo's options.
    const auto sudo = build_bench_args("/exe", r, "v-1", ElevationMode::Kind::Password, 1000, 100);
    const std::vector<std::string> head{
        "sudo",
        "-S",
        "-p",
        "",
        "--preserve-env=HOME,USER,LOGNAME,VELMORA_CACHE,XDG_CACHE_HOME,VELMORA_LOG",
        "--",
        "/exe",
        "bench-internal"};
    // The first eight entries are sudo and its options, followed by the program and its
    // subcommand.
    EXPECT_EQ(std::vector<std::string>(sudo.begin(), sudo.begin() + 8), head);
    const std::vector<std::string> tail{"--images",
                                        "imgs",
                                        "--conf-threshold",
                                        "0.001",
                                        "--iou-threshold",
                                        "0.7",
                                        "--pre-nms-top-k",
                                        "8400",
                                        "--max-det",
                                        "300",
                                        "--sahi",
                                        "--session-id",
                                        "v-1",
                                        "--output-owner",
                                        "1000:100"};
    // The last 15 entries carry the image options, `--sahi` (now kept because images are set), the
    // session id, and the owner as uid:gid, built from 1000 and 100.
    EXPECT_EQ(std::vector<std::string>(sudo.end() - 15, sudo.end()), tail);
    // An output path with a space stays a single argument, because the list is passed as separate
    // arguments, not as a shell string.
    EXPECT_NE(std::find(sudo.begin(), sudo.end(), "out dir"), sudo.end());
    // NoPassword mode replaces `-S -p ""` with `-n`, so the preserve-env entry moves up to index
    // 2.
    const auto no_password = build_bench_args("/exe", r, std::nullopt, ElevationMode::Kind::NoPassword, 0, 0);
    EXPECT_EQ(no_password[1], "-n");
    EXPECT_EQ(no_password[2].substr(0, 16), "--preserve-env=H");
}

// The scratch directory holds an executable `sudo`. Subdirectory `d` has a directory named sudo,
// and `n` has a plain file with no execute bits.
TEST(SudoSearch, SkipsEmptyEntriesAndNeedsAnExecutableFile) {
    Scratch s;
    s.write("sudo", "#!/bin/sh\n", true);
    fs::create_directory(s.dir / "d");
    fs::create_directory(s.dir / "d" / "sudo");
    s.write("noexec", "");
    fs::create_directory(s.dir / "n");
    std::ofstream(s.dir / "n" / "sudo") << "";
    const std::string dir = s.dir.string();
    // Empty PATH entries are skipped rather than failing the search, so the scratch entry is still
    // reached.
    EXPECT_TRUE(find_in_path("::" + dir, "sudo"));
    EXPECT_FALSE(find_in_path(dir + "/d:" + dir + "/n", "sudo"));  // a directory, a file without x bits
    // A PATH of only empty entries, or no PATH at all, finds nothing.
    EXPECT_FALSE(find_in_path("::", "sudo"));
    EXPECT_FALSE(find_in_path(std::nullopt, "sudo"));
}

// Each case feeds chunks, then flushes, and compares the message kinds and how many diagnostic
// lines are kept. Malformed `PROF:` lines vanish without becoming diagnostics. A leading space
// stops the prefix from matching, so that line is a diagnostic. Lines split across reads are
// joined. Invalid UTF-8 is kept as a diagnostic without stopping later parsing. The first `sudo:`
// line becomes the single Error, and the rest stay diagnostics. Whitespace-only lines are dropped.
// `finish` counts an unterminated last line.
TEST(ChildStream, LinesBecomeMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> kinds;
        std::size_t recent;
    };
    const std::string cfg = config_line(22);
    const Case cases[] = {
        {"config then frames",
         {cfg + "\n" + frame_line(1) + "\r\n" + frame_line(2) + "\n"},
         {"Config", "Frame", "Frame"},
         0},
        {"junk events are dropped silently", {"PROF:{junk\nPROF:\n"}, {}, 0},
        {"a space before the prefix is diagnostic", {" " + frame_line(1) + "\n"}, {}, 1},
        {"lines split across reads", {cfg.substr(0, 10), cfg.substr(10) + "\n"}, {"Config"}, 0},
        {"bad bytes are decoded and reading goes on",
         {"bad \xff\xfe bytes\n" + complete_line() + "\n"},
         {"Finished"},
         1},
        {"sudo failures end the run", {"sudo: a password is required\n"}, {"Error"}, 0},
        {"only the first sudo line is the error",
         {"Sorry, try again.\nsudo: no password was provided\nsudo: 1 incorrect\n"},
         {"Error"},
         2},
        {"blank lines are not kept", {"   \n\t\n"}, {}, 0},
        {"an unterminated last line counts", {"last words"}, {}, 1},
    };
    for (const auto& c : cases) {
        auto channel = *EventChannel::create();
        ChildStreamReader reader(channel);
        for (const auto& chunk : c.chunks) reader.feed(chunk);
        reader.finish();
        EXPECT_EQ(kinds(drain(channel)), c.kinds) << c.name;
        EXPECT_EQ(reader.recent_lines().size(), c.recent) << c.name;
    }
    // A frame before the config line has no expected total. After config_line(22), frames carry
    // 22.
    auto channel = *EventChannel::create();
    ChildStreamReader reader(channel);
    reader.feed(frame_line(1) + "\n" + cfg + "\n" + frame_line(2) + "\n");
    const auto events = drain(channel);
    EXPECT_FALSE(std::get<TuiEvent::FrameCompleted>(events[0].payload).frames_total);
    EXPECT_EQ(std::get<TuiEvent::FrameCompleted>(events[2].payload).frames_total, 22U);
}

// Ten coloured lines go in, and the tail keeps only the last eight (3 to 10) with their escape
// sequences removed.
TEST(ChildStream, TheErrorTailKeepsTheLastEightLinesWithoutEscapes) {
    auto channel = *EventChannel::create();
    ChildStreamReader reader(channel);
    for (int i = 1; i <= 10; ++i) reader.feed("\x1b[31mline " + std::to_string(i) + "\x1b[0m\n");
    EXPECT_EQ(
        reader.missing_result_text(),
        "Child process exited without producing a result (no complete or error event received). Last stderr:"
        "\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
    // With no diagnostics, the text ends without the "Last stderr:" part.
    ChildStreamReader empty(channel);
    EXPECT_EQ(empty.missing_result_text(),
              "Child process exited without producing a result (no complete or error event received)");
    // Both CSI colour sequences and OSC 8 hyperlink wrappers ending in ESC backslash are removed,
    // while the visible link text stays.
    EXPECT_EQ(strip_ansi("a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b\x1b[1;38;5;178mc"), "alinkbc");
}

/// Runs `script` (a shell script body) as the child and returns its messages.
std::vector<TuiEvent> run_script(const Scratch& s, const std::string& body, BenchChildOptions options = {},
                                 ElevationMode mode = {}) {
    // Writes the body as an executable shell script, points the options at it, and puts the output
    // under the scratch directory. The cases expect Exited last right after this call, so the run
    // is complete when `run_bench_child` returns.
    options.program = s.write("child.sh", "#!/bin/sh\n" + body, true).string();
    auto channel = *EventChannel::create();
    LaunchRequest r;
    r.model = "m.onnx";
    r.output = (s.dir / "results").string();
    run_bench_child(BenchRun{r, std::nullopt, std::move(mode)}, channel, options);
    return drain(channel);
}

TEST(ChildRun, ScriptedChildren) {
    Scratch s;
    s.write("three.txt",
            config_line(3) + "\n" + frame_line(1) + "\n" + frame_line(2) + "\n" + frame_line(3) + "\n");
    s.write("done.txt", complete_line() + "\n");
    const std::string dir = s.dir.string();
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> kinds;
        std::string error_has;
    };
    // A child that exits without a result gets an Error built from its last eight stderr lines,
    // then Exited. In the crash case the PROF lines become messages and are not part of the stderr
    // tail, so the tail begins at the spawn error line. Junk and bad bytes still allow the
    // Finished result. The last case shows the child's stdout is /dev/null and its log filter
    // defaults to `velmora_profiler=warn`.
    const Case cases[] = {
        {"ten diagnostic lines, then exit",
         "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"diag $i\" >&2; done\nexit 3\n",
         {"Error", "Exited"},
         "Last stderr:\ndiag 3\ndiag 4\ndiag 5\ndiag 6\ndiag 7\ndiag 8\ndiag 9\ndiag 10"},
        {"a crash after three frames",
         "cat '" + dir +
             "/three.txt' >&2\necho 'Error: Failed to spawn pipeline thread: oops' >&2\nkill -SEGV $$\n",
         {"Config", "Frame", "Frame", "Frame", "Error", "Exited"},
         "Last stderr:\nError: Failed to spawn pipeline thread: oops"},
        {"junk and bad bytes do not stop the run",
         "printf 'PROF:{junk\\n\\377\\376 odd\\n' >&2\ncat '" + dir + "/done.txt' >&2\n",
         {"Finished", "Exited"},
         ""},
        {"stdout is /dev/null and the log filter is set",
         "echo \"out=$(readlink /proc/$$/fd/1)\" >&2\necho \"log=$VELMORA_LOG\" >&2\n",
         {"Error", "Exited"},
         "out=/dev/null\nlog=velmora_profiler=warn"},
    };
    for (const auto& c : cases) {
        const auto events = run_script(s, c.body);
        EXPECT_EQ(kinds(events), c.kinds) << c.name;
        EXPECT_NE(error_text(events).find(c.error_has), std::string::npos)
            << c.name << ": " << error_text(events);
    }
    // A log filter given in the options replaces the default in the child's environment.
    BenchChildOptions parent_filter;
    parent_filter.log_filter = "velmora_profiler=trace";
    const auto events = run_script(s, "echo \"log=$VELMORA_LOG\" >&2\n", parent_filter);
    EXPECT_NE(error_text(events).find("log=velmora_profiler=trace"), std::string::npos);
}

/// Peak resident memory of this process, KiB.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The child writes 100 000 000 bytes without a newline before the completion line. Peak memory of
// this process may grow by less than 16 MiB, so the reader must cap an over-long line instead of
// buffering it. Parsing still resumes on the next line.
TEST(ChildRun, AHundredMegabyteLineIsCutAndTheRunGoesOn) {
    Scratch s;
    s.write("done.txt", complete_line() + "\n");
    const long before = peak_rss_kib();
    const auto events = run_script(s, "head -c 100000000 /dev/zero | tr '\\0' x >&2\necho >&2\ncat '" +
                                          s.dir.string() + "/done.txt' >&2\n");
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"Finished", "Exited"}));
    EXPECT_LT(peak_rss_kib() - before, 16 * 1024);  // the line is never held whole
}

// A spawn failure still produces Error followed by Exited, with the system's message in the text.
TEST(ChildRun, EarlyFailuresStillEndWithChildExited) {
    BenchChildOptions missing;
    missing.program = "/nonexistent/velmora-profiler";
    auto channel = *EventChannel::create();
    LaunchRequest r;
    r.model = "m.onnx";
    run_bench_child(BenchRun{r, std::nullopt, {}}, channel, missing);
    auto events = drain(channel);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"Error", "Exited"}));
    EXPECT_EQ(error_text(events), "Failed to spawn bench process: No such file or directory");

    Scratch s;
    s.write("file", "x");
    // This test also uses the missing program, yet the error is about the output directory. That
    // shows elevated runs prepare the directory before trying to spawn.
    r.output = (s.dir / "file" / "results").string();  // under a regular file: cannot be made
    run_bench_child(BenchRun{r, std::nullopt, ElevationMode::no_password()}, channel, missing);
    events = drain(channel);
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"Error", "Exited"}));
    EXPECT_EQ(error_text(events).rfind(
                  "Failed to prepare output directory for elevated run: Failed to create output "
                  "directory: " +
                      *r.output + ": ",
                  0),
              0U)
        << error_text(events);
}

/// Puts `dir` first on PATH for the test's lifetime.
struct PathFirst {
    // Saves PATH (an empty string when it is unset) and prepends `dir`, so a fake sudo there is
    // found first. The destructor puts the saved value back.
    explicit PathFirst(const fs::path& dir) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", saved.c_str(), 1); }
    std::string saved;
};

// The fake sudo logs each argument on its own line and reads one password line when the first
// argument is `-S`. It then runs everything after `--`, so the child script still produces real
// events.
TEST(ChildRun, FakeSudoGetsThePromptlessArgumentsAndThePassword) {
    Scratch s;
    s.write("done.txt", config_line(1) + "\n" + complete_line() + "\n");
    const std::string log = (s.dir / "sudo.log").string();
    // Logs its arguments one per line, reads the password when -S is given, runs what follows "--".
    s.write("sudo",
            "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" + log +
                "'; done\ncase \"$1\" in -S) read pw; echo \"password=$pw\" >> '" + log +
                "';; esac\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n",
            true);
    const PathFirst path(s.dir);
    BenchChildOptions options;
    options.uid = 1000;
    options.gid = 1000;
    const auto events = run_script(s, "cat '" + s.dir.string() + "/done.txt' >&2\n", options,
                                   ElevationMode::with_password(Secret("pw 1")));
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"Config", "Finished", "Exited"}));
    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    const std::string child = (s.dir / "child.sh").string();
    // Logged arguments are checked as a prefix: the promptless sudo options, the preserved
    // environment, `--`, then the program path and subcommand.
    EXPECT_EQ(
        got.str().substr(0, 200).rfind("[-S]\n[-p]\n[]\n[--preserve-env=HOME,USER,LOGNAME,VELMORA_CACHE,"
                                       "XDG_CACHE_HOME,VELMORA_LOG]\n[--]\n[" +
                                           child + "]\n[bench-internal]\n",
                                       0),
        0U)
        << got.str();
    // The uid and gid from the options appear as the owner. The password with its space arrives as
    // one stdin line, after all arguments have been logged.
    EXPECT_NE(got.str().find("[--output-owner]\n[1000:1000]\npassword=pw 1\n"), std::string::npos)
        << got.str();
    EXPECT_TRUE(fs::is_directory(s.dir / "results"));  // made before an elevated child starts
}

/// Runs this test binary's RealSudo.Inner as `user`; its status.
int run_inner_as(const std::string& user, const std::string& password, const fs::path& script,
                 const fs::path& out, const char* expect) {
    // Re-runs this test binary as `user` through `su`, limited to RealSudo.Inner and configured by
    // environment variables. The status is 0 when that inner test passes.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "su " + user + " -s /bin/sh -c \"VELMORA_TUI_SUDO_PASSWORD='" + password +
                            "' VELMORA_TUI_SUDO_SCRIPT='" + script.string() + "' VELMORA_TUI_SUDO_OUT='" +
                            out.string() + "' VELMORA_TUI_SUDO_EXPECT=" + expect + " '" + self +
                            "' --gtest_filter=RealSudo.Inner\" >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// Skipped unless it runs as root with useradd and sudo. It makes a user whose sudoers rule
// requires a password. The scratch directory is world-writable with the sticky bit, and the script
// and events file are readable by others, so the user can run the child and create its output
// folders.
TEST(RealSudo, PasswordModeWithARealSudoAndAPasswordRule) {
    const std::string user = "velmora-tui-sudo";
    if (::geteuid() != 0 || std::system("command -v useradd >/dev/null && command -v sudo >/dev/null") != 0) {
        GTEST_SKIP() << "needs root, useradd and sudo to make a throw-away user";
    }
    const fs::path rule = "/etc/sudoers.d/velmora-tui-test";
    const bool made = std::system(("useradd -M -s /bin/sh " + user + " 2>/dev/null && echo '" + user +
                                   ":Pw-for-test-1' | chpasswd")
                                      .c_str()) == 0;
    if (!made) GTEST_SKIP() << "cannot make the throw-away user";
    std::ofstream(rule) << user << " ALL=(ALL) ALL\n";
    fs::permissions(rule, fs::perms::owner_read | fs::perms::group_read);
    Scratch s;
    fs::permissions(s.dir, fs::perms::all | fs::perms::sticky_bit);
    s.write("events.txt", config_line(1) + "\n" + complete_line() + "\n");
    const fs::path script =
        s.write("child.sh", "#!/bin/sh\ncat '" + (s.dir / "events.txt").string() + "' >&2\n", true);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(s.dir / "events.txt",
                    fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
    const int good = run_inner_as(user, "Pw-for-test-1", script, s.dir / "out1", "ok");
    const int bad = run_inner_as(user, "wrong", script, s.dir / "out2", "wrong");
    // The rule and the user are removed before any assertion, so a failing expectation still
    // cleans up.
    fs::remove(rule);
    (void)std::system(("userdel " + user + " 2>/dev/null").c_str());
    EXPECT_EQ(good, 0);
    EXPECT_EQ(bad, 0);
    // The inner runs made their output folders, so they ran rather than skipped.
    EXPECT_TRUE(fs::is_directory(s.dir / "out1"));
    EXPECT_TRUE(fs::is_directory(s.dir / "out2"));
}

// Does nothing unless started by the outer test. With the right password the fake child's events
// arrive normally. With a wrong one, sudo's own complaint becomes the Error, prefixed with
// "Elevated run failed: ".
TEST(RealSudo, Inner) {
    const char* password = std::getenv("VELMORA_TUI_SUDO_PASSWORD");
    if (password == nullptr) GTEST_SKIP() << "run by PasswordModeWithARealSudoAndAPasswordRule";
    BenchChildOptions options;
    options.program = std::getenv("VELMORA_TUI_SUDO_SCRIPT");
    options.uid = ::getuid();
    options.gid = ::getgid();
    auto channel = *EventChannel::create();
    LaunchRequest r;
    r.model = "m.onnx";
    r.output = std::getenv("VELMORA_TUI_SUDO_OUT");
    run_bench_child(BenchRun{r, std::nullopt, ElevationMode::with_password(Secret(password))}, channel,
                    options);
    const auto events = drain(channel);
    if (std::string(std::getenv("VELMORA_TUI_SUDO_EXPECT")) == "ok") {
        EXPECT_EQ(kinds(events), (std::vector<std::string>{"Config", "Finished", "Exited"}));
    } else {
        EXPECT_EQ(kinds(events), (std::vector<std::string>{"Error", "Exited"}));
        EXPECT_EQ(error_text(events).rfind("Elevated run failed: sudo: ", 0), 0U) << error_text(events);
    }
}

using SampleRun = app::testing::SampleSuite<"tui-child-sample-", 11>;

// Runs the real profiler on the generated sample. Iterations are set to 1000, but the expected
// frame count equals the number of images, and each frame's `frames_total` reports that count.
TEST_F(SampleRun, TheRealChildReportsEveryImage) {
    const fs::path sample = *dir_ / "sample";
    const auto images = static_cast<std::uint64_t>(
        std::distance(fs::directory_iterator(sample / "images"), fs::directory_iterator()));
    BenchChildOptions options;
    options.program = VELMORA_PROFILER_EXE;
    LaunchRequest r;
    r.model = (sample / "model.onnx").string();
    r.images = (sample / "images").string();
    r.output = (*dir_ / "results").string();
    r.iterations = 1000;
    r.warmup = 1;
    auto channel = *EventChannel::create();
    run_bench_child(BenchRun{r, std::nullopt, {}}, channel, options);
    const auto events = drain(channel);
    // The first message must be the configuration, and the last two must be Finished then Exited,
    // with no Error anywhere in between.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(error_text(events), "");
    const auto* config = std::get_if<TuiEvent::PipelineConfig>(&events.front().payload);
    ASSERT_NE(config, nullptr) << kinds(events).front();
    std::uint64_t frames = 0;
    for (const auto& e : events) {
        if (const auto* f = std::get_if<TuiEvent::FrameCompleted>(&e.payload)) {
            ++frames;
            EXPECT_EQ(f->frames_total, images);
        }
    }
    EXPECT_EQ(frames, images);
    const auto k = kinds(events);
    ASSERT_GE(k.size(), 2U);
    EXPECT_EQ(k[k.size() - 2], "Finished");
    EXPECT_EQ(k.back(), "Exited");
}

}  // namespace
}  // namespace velmora::tui
