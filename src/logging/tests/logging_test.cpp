/*
 * Tests the logging set-ups by running each case in a forked child, because the process-wide
 * subscriber installs only once per process, and then reading what the child left behind. That
 * output is its standard error, captured in a file, a pipe or a pseudo-terminal, plus profiler.log
 * and trace.pftrace under a per-test temporary directory. The fixture creates and removes that
 * directory around each test. Its run helper sets the environment, calls init_logging, emits one
 * event per level and closes the guard. Checks compare contents by substring, with the escape byte
 * standing for colour.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; when the file cannot be opened nothing is extracted and the
// result is an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process-wide subscriber can be installed once per process, so each case runs in a child
// whose standard error goes to `stderr_path`, or, with `terminal`, to a pseudo-terminal whose
// output the parent copies into `stderr_path`. Returns the child's exit status.
int run_in_child(const fs::path& stderr_path, const std::function<int()>& body, bool terminal = false) {
    // Both descriptors stay -1 unless a terminal is asked for; a failed openpty returns 125 as the
    // status without forking.
    int master = -1, slave = -1;
    if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 125;
    // The child points descriptor 2 at the capture target and runs the body; the parent only
    // collects terminal output and the exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // On a terminal the child writes to the pty's slave end, so standard error is a tty;
        // otherwise a freshly truncated file drops the previous case's output.
        const int fd = terminal ? slave : ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
        // The child drops its copy of the master so that only the parent reads from it.
        if (terminal) ::close(master);
        // Standard error is flushed by hand because _exit skips stdio flushing, atexit handlers
        // and static destructors, so the parent's test state is not torn down in the child.
        const int code = body();
        std::fflush(stderr);
        ::_exit(code);
    }
    if (terminal) {
        // Read until the child's end closes (EIO), so that a full terminal buffer never blocks it.
        ::close(slave);
        // Truncated here so that the file holds only this case's terminal output.
        std::ofstream out(stderr_path, std::ios::binary | std::ios::trunc);
        char buffer[4096];
        // Each read writes exactly the n bytes received; a zero-byte read also ends the loop.
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.write(buffer, n);
        ::close(master);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do, so a crash
    // (e.g. signal 11 gives 139) never reads as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives each test its own scratch directory, its console capture and its log directory.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins the process id and the test name so that separate test processes and
        // separate tests never share files; leftovers of an earlier run are removed first.
        root_ = fs::temp_directory_path() / ("velmora-logging-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs init_logging in a child with the given environment, logs one event per level, closes.
    int run(std::uint8_t verbosity, const char* filter_env, const char* no_color, bool terminal = false) {
        // The lambda captures by reference and runs in the forked copy of this fixture before
        // run_in_child returns.
        return run_in_child(root_ / "stderr.txt", [&] {
            // The environment is changed only in the child, so the parent and later cases keep
            // theirs.
            if (filter_env) ::setenv("VELMORA_LOG", filter_env, 1); else ::unsetenv("VELMORA_LOG");
            if (no_color) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
            // The run directory sits two levels below root_ and does not exist yet, so
            // init_logging must create the missing parents.
            auto guard = init_logging(root_ / "out" / "run", verbosity);
            // Status 3 marks a failed set-up, which the callers' ASSERT_EQ against 0 reports.
            if (!guard) return 3;
            VELMORA_ERROR("velmora_profiler", "an error event");
            // The uid field checks that fields follow the message as name=value in profiler.log.
            VELMORA_WARN("velmora_profiler::privilege", "a warn event").field("uid", 0u);
            VELMORA_INFO("velmora_profiler", "an info event");
            VELMORA_DEBUG("velmora_vision_pipeline::orchestrator", "a debug event");
            VELMORA_TRACE("velmora_profiler", "a trace event");
            // close flushes the trace before the child exits; its result is not checked, only that
            // closed() is then true.
            guard->close();
            EXPECT_TRUE(guard->closed());
            return 0;
        }, terminal);
    }
    std::string console() const { return slurp(root_ / "stderr.txt"); }
    std::string log_file() const { return slurp(root_ / "out" / "run" / "profiler.log"); }
    fs::path root_;
};

// With verbosity 2 the console shows debug but not trace, while profiler.log keeps only the error
// and warning lines; the INFO capture-start record reaches the console alone.
TEST_F(LoggingTest, ConsoleFollowsVerbosityWhileTheFileKeepsWarnings) {
    ASSERT_EQ(run(2, nullptr, "1"), 0);
    const std::string c = console();
    EXPECT_NE(c.find("a debug event"), std::string::npos) << c;
    EXPECT_NE(c.find("pftrace capture started"), std::string::npos);
    EXPECT_EQ(c.find("a trace event"), std::string::npos);
    const std::string f = log_file();
    EXPECT_NE(f.find("ERROR velmora_profiler: an error event"), std::string::npos) << f;
    EXPECT_NE(f.find(" WARN velmora_profiler::privilege: a warn event uid=0"), std::string::npos) << f;
    EXPECT_EQ(f.find("info event"), std::string::npos);
    EXPECT_EQ(f.find("debug event"), std::string::npos);
    EXPECT_EQ(f.find("pftrace capture started"), std::string::npos);
    // A non-empty trace.pftrace shows that the trace layers wrote data before close.
    EXPECT_GT(fs::file_size(root_ / "out" / "run" / "trace.pftrace"), 0u);
}

TEST_F(LoggingTest, FilterVariableReplacesVerbosity) {
    struct Case {
        std::uint8_t verbosity;
        const char* env;
        bool debug_shown;
        bool info_shown;
    };
    // A valid VELMORA_LOG replaces the -v level even when it is stricter, and an unparsable one is
    // ignored. Without the variable, 0 hides info and 1 shows info but not debug; errors appear in
    // every case.
    for (const Case c : {Case{3, "velmora_profiler=warn", false, false},  // valid: overrides -vvv
                         Case{2, "not a=valid=directive", true, true},   // invalid: back to -vv
                         Case{0, nullptr, false, false}, Case{1, nullptr, false, true}}) {
        ASSERT_EQ(run(c.verbosity, c.env, "1"), 0);
        const std::string out = console();
        EXPECT_EQ(out.find("a debug event") != std::string::npos, c.debug_shown) << out;
        EXPECT_EQ(out.find("an info event") != std::string::npos, c.info_shown) << out;
        EXPECT_NE(out.find("an error event"), std::string::npos);
    }
}

// Colour, seen as an escape byte, appears only on a terminal with NO_COLOR unset or empty, never
// in a plain file, and never in profiler.log.
TEST_F(LoggingTest, ColourOnlyOnATerminalAndUnlessNoColorIsSet) {
    struct Case {
        bool terminal;
        const char* no_color;
        bool colour;
    };
    for (const Case c : {Case{true, nullptr, true}, Case{true, "", true}, Case{true, "1", false},
                         Case{false, nullptr, false}, Case{false, "", false}}) {
        // Verbosity 0 still shows the error event, which carries the colour being checked.
        ASSERT_EQ(run(0, nullptr, c.no_color, c.terminal), 0);
        const std::string out = console();
        EXPECT_NE(out.find("an error event"), std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour)
            << "terminal=" << c.terminal << " NO_COLOR=" << (c.no_color ? c.no_color : "unset");
        EXPECT_EQ(log_file().find('\x1b'), std::string::npos);
    }
}

// A pipe is neither a file nor a terminal, so the console must be uncoloured here too.
TEST_F(LoggingTest, APipedConsoleHasNoColour) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        ::unsetenv("NO_COLOR");
        auto guard = init_logging(root_ / "out" / "run", 0);
        VELMORA_WARN("velmora_profiler", "a piped warning");
        if (guard) guard->close();
        ::_exit(guard ? 0 : 3);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so read returns 0 once the child's copy closes at exit.
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(out.find("a piped warning"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// Both files are seeded with filler, which a run must fully discard: no 'x' in profiler.log, a
// trace under 5,000,000 bytes and no run of 'y'.
TEST_F(LoggingTest, EachRunTruncatesItsFiles) {
    const fs::path dir = root_ / "out" / "run";
    fs::create_directories(dir);
    std::ofstream(dir / "profiler.log") << std::string(5000, 'x');
    std::ofstream(dir / "trace.pftrace") << std::string(5000000, 'y');
    ASSERT_EQ(run(0, nullptr, "1"), 0);
    EXPECT_EQ(log_file().find('x'), std::string::npos);
    EXPECT_LT(fs::file_size(dir / "trace.pftrace"), 5000000u);
    EXPECT_EQ(slurp(dir / "trace.pftrace").find("yyyy"), std::string::npos);
}

TEST_F(LoggingTest, Failures) {
    // A directory that cannot be created (a file stands in the way): nothing is installed or made.
    std::ofstream(root_ / "file") << "x";
    ASSERT_EQ(run_in_child(root_ / "stderr.txt", [&] {
                  auto r = init_logging(root_ / "file" / "out", 0);
                  if (r) return 1;
                  // The message names the directory that could not be created, and the chain holds
                  // at least one cause beneath it.
                  if (r.error().display() != "Failed to create trace output directory: " + (root_ / "file" / "out").string())
                      return 2;
                  if (r.error().chain().size() < 2) return 3;
                  // Nothing was installed: a second set-up still succeeds.
                  auto again = init_logging(root_ / "ok", 0);
                  // A successful second set-up in the same process shows that the failed one
                  // installed nothing.
                  return again ? 0 : 4;
              }),
              0);

    // A profiler.log that cannot be created (a directory of that name).
    fs::create_directories(root_ / "blocked" / "profiler.log");
    // A directory named profiler.log makes the log file fail to open after the trace output was
    // already created.
    ASSERT_EQ(run_in_child(root_ / "stderr.txt", [&] {
                  auto r = init_logging(root_ / "blocked", 0);
                  if (r) return 1;
                  return r.error().display() == "Failed to create log file: " + (root_ / "blocked" / "profiler.log").string()
                             ? 0
                             : 2;
              }),
              0);

    // A second installation in one process.
    ASSERT_EQ(run_in_child(root_ / "stderr.txt", [&] {
                  auto first = init_logging(root_ / "a", 0);
                  if (!first) return 1;
                  // The first call installed the subscriber, so the second must fail with the
                  // installation message.
                  auto second = init_logging(root_ / "b", 0);
                  if (second) return 2;
                  return second.error().display() == "Failed to install global tracing subscriber (already installed?)" ? 0
                                                                                                                         : 3;
              }),
              0);

    // Console-only set-ups ignore a failed installation.
    ASSERT_EQ(run_in_child(root_ / "stderr.txt", [&] {
                  // In one process the later console set-ups cannot install, which must pass
                  // silently while an error event still reaches standard error.
                  init_console_logging(0);
                  init_console_logging(1);
                  init_tui_logging();
                  VELMORA_ERROR("velmora_profiler", "still logged");
                  return 0;
              }),
              0);
    EXPECT_NE(console().find("still logged"), std::string::npos);
}

TEST_F(LoggingTest, TuiConsoleShowsErrorsOnly) {
    ASSERT_EQ(run_in_child(root_ / "stderr.txt", [&] {
                  ::unsetenv("VELMORA_LOG");
                  // With VELMORA_LOG unset the terminal console drops warnings and keeps errors.
                  init_tui_logging();
                  VELMORA_WARN("velmora_profiler", "tui warn");
                  VELMORA_ERROR("velmora_profiler", "tui error");
                  return 0;
              }),
              0);
    EXPECT_EQ(console().find("tui warn"), std::string::npos);
    EXPECT_NE(console().find("tui error"), std::string::npos);
}

}  // namespace
}  // namespace velmora::logging
