#include "logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The process-wide subscriber can be installed once per process, so each case runs in a child
// whose standard error goes to `stderr_path`. Returns the child's exit status.
int run_in_child(const fs::path& stderr_path, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
        const int code = body();
        std::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("velmora-logging-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs init_logging in a child with the given environment, logs one event per level, closes.
    int run(std::uint8_t verbosity, const char* filter_env, const char* no_color) {
        return run_in_child(root_ / "stderr.txt", [&] {
            if (filter_env) ::setenv("VELMORA_LOG", filter_env, 1); else ::unsetenv("VELMORA_LOG");
            if (no_color) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
            auto guard = init_logging(root_ / "out" / "run", verbosity);
            if (!guard) return 3;
            VELMORA_ERROR("velmora_profiler", "an error event");
            VELMORA_WARN("velmora_profiler::privilege", "a warn event").field("uid", 0u);
            VELMORA_INFO("velmora_profiler", "an info event");
            VELMORA_DEBUG("velmora_vision_pipeline::orchestrator", "a debug event");
            VELMORA_TRACE("velmora_profiler", "a trace event");
            guard->close();
            EXPECT_TRUE(guard->closed());
            return 0;
        });
    }
    std::string console() const { return slurp(root_ / "stderr.txt"); }
    std::string log_file() const { return slurp(root_ / "out" / "run" / "profiler.log"); }
    fs::path root_;
};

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
    EXPECT_GT(fs::file_size(root_ / "out" / "run" / "trace.pftrace"), 0u);
}

TEST_F(LoggingTest, FilterVariableReplacesVerbosity) {
    struct Case {
        std::uint8_t verbosity;
        const char* env;
        bool debug_shown;
        bool info_shown;
    };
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

TEST_F(LoggingTest, ColourUnlessNoColorIsSet) {
    ASSERT_EQ(run(0, nullptr, "1"), 0);
    EXPECT_EQ(console().find('\x1b'), std::string::npos);
    ASSERT_EQ(run(0, nullptr, ""), 0);
    EXPECT_NE(console().find('\x1b'), std::string::npos);
    EXPECT_EQ(log_file().find('\x1b'), std::string::npos);
    ASSERT_EQ(run(0, nullptr, nullptr), 0);
    EXPECT_NE(console().find('\x1b'), std::string::npos);
}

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
                  if (r.error().display() != "Failed to create trace output directory: " + (root_ / "file" / "out").string())
                      return 2;
                  if (r.error().chain().size() < 2) return 3;
                  // Nothing was installed: a second set-up still succeeds.
                  auto again = init_logging(root_ / "ok", 0);
                  return again ? 0 : 4;
              }),
              0);

    // A profiler.log that cannot be created (a directory of that name).
    fs::create_directories(root_ / "blocked" / "profiler.log");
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
                  auto second = init_logging(root_ / "b", 0);
                  if (second) return 2;
                  return second.error().display() == "Failed to install global tracing subscriber (already installed?)" ? 0
                                                                                                                         : 3;
              }),
              0);

    // Console-only set-ups ignore a failed installation.
    ASSERT_EQ(run_in_child(root_ / "stderr.txt", [&] {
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
