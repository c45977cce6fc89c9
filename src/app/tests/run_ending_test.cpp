// How a profiling run ends when it is stopped from outside, when an output cannot be written and
// when the run fails: the status, the exact texts, and outputs that outside readers (DuckDB for the
// predictions, `report` for the trace) read back holding exactly the frames the run reported.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/duckdb_read.hpp"
#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"
#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
namespace vp = vision_pipeline;
using testing::events_of;
using testing::quote;
using testing::read_all;
using testing::run_program;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::size_t lines_starting(const std::string& text, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : lines_of(text)) n += line.starts_with(prefix) ? 1 : 0;
    return n;
}

std::size_t lines_containing(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : lines_of(text)) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::size_t count_tag(const std::vector<vp::PipelineEvent>& events, std::string_view tag) {
    std::size_t n = 0;
    for (const auto& e : events) n += e.tag() == tag ? 1 : 0;
    return n;
}

/// What the run does to its standard error's reader once a line holding the trigger has arrived.
enum class Action { Signal, ClosePipe };

struct Interrupted {
    int status = -1;
    std::string err;  // everything read before EOF (or before the pipe was closed)
};

/// Runs the program with standard error on a pipe; once its output holds `trigger` it sends
/// `signo` or closes the reading end, and, when `second` is given, sends `second_signo` once the
/// output also holds `second`.
Interrupted run_interrupted(const std::vector<std::string>& args, std::string_view trigger, Action action,
                            int signo, std::string_view second = {}, int second_signo = 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    const testing::CStrings argv(testing::program_args(args));
    const testing::CStrings envp(
        testing::environment_with({{"NO_COLOR", "1"}, {"VELMORA_OUTPUT_OWNER", std::nullopt}}));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // The child starts with default dispositions and nothing blocked, whatever the test runner has.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv.data()[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    Interrupted run;
    if (spawned != 0) {
        ::close(fds[0]);
        return run;
    }
    int reader = fds[0];
    bool triggered = false, second_sent = second.empty();
    char buf[65536];
    while (reader >= 0) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n <= 0) break;
        run.err.append(buf, static_cast<std::size_t>(n));
        if (triggered && !second_sent && run.err.find(second) != std::string::npos) {
            second_sent = true;
            ::kill(pid, second_signo);
        }
        if (triggered || run.err.find(trigger) == std::string::npos) continue;
        triggered = true;
        if (action == Action::Signal) {
            ::kill(pid, signo);
        } else {
            ::close(reader);
            reader = -1;
        }
    }
    if (reader >= 0) ::close(reader);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

/// The distinct image names of a predictions table as DuckDB counts them, or DuckDB's error.
std::optional<std::uint64_t> duckdb_frames(const fs::path& parquet, std::string* error) {
    std::string out;
    if (testing::duckdb_select(parquet, "count(DISTINCT name)", out)) return std::stoull(out);
    *error = out;
    return std::nullopt;
}

/// The frames `report` finds in a trace, or nothing when it refuses the file.
std::optional<std::uint64_t> report_frames(const fs::path& trace, std::string* error) {
    const auto result = run_program({{"report", "--json", trace.string()}, {}, {}});
    const auto doc = nlohmann::json::parse(result.out, nullptr, false);
    if (result.status != 0 || doc.is_discarded()) {
        *error = result.err + result.out;
        return std::nullopt;
    }
    return doc.at("timing").at("trace").at("frame_count").get<std::uint64_t>();
}

class RunEnding : public testing::SampleSuite<"velmora-ending-", 5> {
  protected:
    static void SetUpTestSuite() {
        SampleSuite::SetUpTestSuite();
        if (!ready_) return;
        // A folder long enough to stop mid-run: the sample's pictures many times over, as links.
        fs::create_directories(*dir_ / "many");
        for (int copy = 0; copy < 40; ++copy) {
            for (const auto& entry : fs::directory_iterator(*dir_ / "sample/images")) {
                fs::create_hard_link(
                    entry.path(),
                    *dir_ / "many" / ("c" + std::to_string(copy) + "_" + entry.path().filename().string()));
            }
        }
    }
    void SetUp() override {
        SampleSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (auto missing = testing::duckdb_unavailable()) GTEST_SKIP() << *missing;
    }

    static std::vector<std::string> bench_args(const fs::path& images, const fs::path& out) {
        return {"bench-internal", "--model",       (*dir_ / "sample/model.onnx").string(),
                "--images",       images.string(), "-o",
                out.string()};
    }
    static std::size_t sample_pictures() {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(*dir_ / "sample/images"), {}));
    }
};

constexpr std::string_view kFirstIteration = "PROF:{\"type\":\"iteration\"";

TEST_F(RunEnding, AStopRequestCompletesEveryOutputWithTheFramesReported) {
    struct Case {
        const char* name;
        Action action;
        int signo;
        std::string_view trigger;  // what the run has written when it is stopped
        int status;
    };
    const Case cases[] = {
        {"sigint", Action::Signal, SIGINT, kFirstIteration, 130},
        {"sigterm", Action::Signal, SIGTERM, kFirstIteration, 143},
        {"sighup", Action::Signal, SIGHUP, kFirstIteration, 129},
        // Stopped as the pipeline starts: the outputs are whole, with no frame or a few.
        {"sigterm-at-start", Action::Signal, SIGTERM, "PROF:{\"type\":\"config\"", 143},
        // `2>&1 | grep -m1 iteration`: the reader goes away after the first frame.
        {"closed-pipe", Action::ClosePipe, 0, kFirstIteration, 141},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = *dir_ / c.name;
        const auto run = run_interrupted(bench_args(*dir_ / "many", out), c.trigger, c.action, c.signo);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string log = read_all(out / "profiler.log");
        std::string why;
        const auto parquet = duckdb_frames(out / "predictions.parquet", &why);
        ASSERT_TRUE(parquet) << why;
        const auto traced = report_frames(out / "trace.pftrace", &why);
        ASSERT_TRUE(traced) << why;
        EXPECT_EQ(*parquet, *traced);

        if (c.action == Action::ClosePipe) {
            EXPECT_EQ(
                lines_containing(log,
                                 "WARN velmora_profiler::tui::bench: Event stream closed (Broken pipe): no "
                                 "further events; stopping the run"),
                1U)
                << log;
            EXPECT_GE(*parquet, 1U);  // the frame whose event the reader saw
            continue;
        }
        const std::string warning =
            std::string("Received SIG") + sigabbrev_np(c.signo) +
            ": stopping the run; frames in flight finish (a second signal ends it at once)";
        EXPECT_EQ(lines_containing(log, "WARN velmora_profiler: " + warning), 1U) << log;
        const auto events = events_of(run.err);
        std::size_t warnings = 0;
        for (const auto& e : events) {
            if (const auto* w = std::get_if<vp::PipelineEvent::Warning>(&e.payload))
                warnings += w->message == warning;
        }
        EXPECT_EQ(warnings, 1U);
        const std::size_t iterations = count_tag(events, "iteration");
        EXPECT_EQ(*parquet, iterations);
        ASSERT_FALSE(events.empty());
        if (iterations == 0) {
            // Nothing measured: the run ends with its error, and says so once.
            EXPECT_EQ(events.back().tag(), "error");
            EXPECT_EQ(lines_starting(run.err, "Error: "), 1U) << run.err;
            continue;
        }
        ASSERT_EQ(events.back().tag(), "complete") << run.err;
        EXPECT_EQ(std::get<vp::RunCompletion>(events.back().payload).iterations, iterations);
        EXPECT_EQ(lines_starting(run.err, "Error: "), 0U) << run.err;
    }
}

TEST_F(RunEnding, ASecondSignalEndsTheRunAtOnce) {
    // SIGTERM asks the run to stop; a SIGINT as soon as the run has said so does not wait for the
    // wind-down: the status is the second signal's, and the run never reaches its "finalizing" event.
    const fs::path out = *dir_ / "twice";
    const auto run =
        run_interrupted(bench_args(*dir_ / "many", out), kFirstIteration, Action::Signal, SIGTERM,
                        "PROF:{\"type\":\"warning\",\"message\":\"Received SIGTERM", SIGINT);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_EQ(count_tag(events_of(run.err), "finalizing"), 0U) << run.err;
}

TEST_F(RunEnding, AnOutputThatCannotBeWrittenFailsTheRunAndTheOthersComplete) {
    struct Case {
        const char* file;
        const char* error;  // the "Error: " line
    };
    const Case cases[] = {
        {"predictions.parquet",
         "Error: Failed to finalize predictions: Failed to finalize Parquet file: {out}/"
         "predictions.parquet: failed to write: No space left on device ({n}/{n} frames written)"},
        {"trace.pftrace", "Error: Failed to write trace file: {out}/trace.pftrace"},
        {"profiler.log", "Error: Failed to write log file: {out}/profiler.log"},
    };
    const std::string n = std::to_string(sample_pictures());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = *dir_ / (std::string("full-") + c.file);
        fs::create_directories(out);
        fs::create_symlink("/dev/full", out / c.file);
        const auto result =
            run_program({bench_args(*dir_ / "sample/images", out), {{"NO_COLOR", "1"}}, *dir_});
        EXPECT_EQ(result.status, 1) << result.err;
        std::string expected = c.error;
        for (std::string_view key : {"{out}", "{n}"}) {
            for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
                expected.replace(at, key.size(), key == "{out}" ? out.string() : n);
            }
        }
        EXPECT_EQ(lines_starting(result.err, "Error: "), 1U) << result.err;
        EXPECT_EQ(lines_starting(result.err, expected), 1U) << result.err;
        const auto events = events_of(result.err);
        const bool predictions_lost = c.file == std::string_view("predictions.parquet");
        // A lost predictions table makes the run's result its "error" event; nothing claims completion.
        EXPECT_EQ(count_tag(events, "complete"), predictions_lost ? 0U : 1U);
        EXPECT_EQ(count_tag(events, "error"), predictions_lost ? 1U : 0U);

        std::string why;
        if (!predictions_lost) {
            const auto parquet = duckdb_frames(out / "predictions.parquet", &why);
            ASSERT_TRUE(parquet) << why;
            EXPECT_EQ(*parquet, sample_pictures());
        }
        if (c.file != std::string_view("trace.pftrace")) {
            const auto traced = report_frames(out / "trace.pftrace", &why);
            ASSERT_TRUE(traced) << why;
            EXPECT_EQ(*traced, sample_pictures());
        }
        if (c.file != std::string_view("profiler.log")) {
            const std::string log = read_all(out / "profiler.log");
            // The run's own error stands in the log once.
            EXPECT_EQ(lines_containing(log, expected.substr(std::string_view("Error: ").size())), 1U) << log;
        }
    }
}

TEST_F(RunEnding, AFailedRunShowsItsErrorOnceOnStandardErrorAndInTheLog) {
    const fs::path no_pictures = *dir_ / "no-pictures";
    fs::create_directories(no_pictures);
    std::ofstream(no_pictures / "notes.txt") << "not a picture\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;  // the "Error: " line
        const char* cause;  // in the log's record of the error
        bool events;        // a bench run's event stream ends with its "error" event
    };
    const fs::path out = *dir_ / "failed";
    const Case cases[] = {
        {"no pictures", bench_args(no_pictures, out), "Error: Validation pipeline failed",
         "No supported images found in ", true},
        {"no model",
         {"bench-internal", "--model", (*dir_ / "missing.onnx").string(), "-o", out.string()},
         "Error: Validation pipeline failed",
         "Model file not found: ",
         true},
        {"validate",
         {"validate", "-m", (*dir_ / "missing.onnx").string(), "-o", out.string()},
         "Error: Model not found: " + (*dir_ / "missing.onnx").string(),
         "Model not found: ",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            run_program({c.args, {{"NO_COLOR", "1"}, {"VELMORA_OUTPUT_OWNER", std::nullopt}}, *dir_});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(lines_starting(result.err, c.error), 1U) << result.err;
        EXPECT_EQ(lines_starting(result.err, "Error: "), 1U) << result.err;
        const std::string log = read_all(out / "profiler.log");
        const std::string record =
            "ERROR velmora_profiler::exit: " + c.error.substr(std::string_view("Error: ").size());
        EXPECT_EQ(lines_containing(log, record), 1U) << log;
        for (const auto& line : lines_of(log)) {
            if (line.find("velmora_profiler::exit") != std::string::npos) {
                EXPECT_NE(line.find(c.cause), std::string::npos) << line;
            }
        }
        if (!c.events) continue;
        EXPECT_NE(result.err.find("\n\nCaused by:\n"), std::string::npos) << result.err;
        const auto events = events_of(result.err);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().tag(), "error");
        EXPECT_EQ(count_tag(events, "complete"), 0U);
    }
}

}  // namespace
}  // namespace velmora::app
