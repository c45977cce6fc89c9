/*
 * Tests write_metrics_yaml and apply_measured_timing. write_metrics_yaml writes a payload's YAML
 * as metrics.yaml in an output directory. apply_measured_timing fills a payload's system and
 * timing sections from a parsed trace. Each MetricsFile test runs in a fresh temporary directory
 * named after the process, which is removed afterwards. The tests check the file against the
 * payload's own to_yaml output, the kept mode and owner on replacement, the failure messages and
 * the surviving file, and that a Python script reads the YAML back as the payload's pretty JSON.
 */
#include "validation/metrics_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/metrics/sections.hpp"

namespace velmora::validation {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists the names in dir, so a test can check that no temporary file is left beside metrics.yaml.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// A payload with the figures the two text forms treat differently: non-finite values, a tiny and a
// huge number, a negative one, a threshold key and a unit that must be quoted in YAML.
metrics::MetricsPayload awkward_payload() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    metrics::MetricsPayload p;
    p.detection.emplace();
    // The twelve summary values fill the fields in order: NaN, +inf and -inf first, then tiny,
    // huge, negative and ordinary figures.
    p.detection->summary = {nan, inf, -inf, 1e-6, 2.5e20, -1.0, 0.5, 0.25, 1.0, 0.0, 0.123456, 100.0};
    p.detection->per_class.emplace();
    p.detection->per_class->insert_or_replace("person", {0.5, -1.0, nan, 1e-6});
    p.deployment.emplace();
    p.deployment->tp_iou = 0.5;
    p.deployment->image_count = 22;
    metrics::ThresholdMetrics at;
    at.totals = {109, 90, 3, 7, 19, 0.9, 0.825688, inf, 1e-6};
    at.per_class.insert_or_replace("0.10", at.totals);
    p.deployment->score_thresholds.insert_or_replace("0.10", at);
    p.deployment->unknown_label_count = 0;
    p.system.emplace();
    p.system->cpu.emplace();
    p.system->cpu->insert_or_replace("SYS", {"%", 3, 12.5, 2.5e20, -inf, -1.0});
    p.timing.emplace();
    p.timing->runtime = metrics::RuntimeTiming{0.0001, 1.2346, 0.0, 1.2347};
    return p;
}

// Holds only runtime timing, so its short YAML serves as the replacement content.
metrics::MetricsPayload small_payload() {
    metrics::MetricsPayload p;
    p.timing.emplace();
    p.timing->runtime = metrics::RuntimeTiming{1, 2, 3, 6};
    return p;
}

class MetricsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent test processes apart. remove_all clears anything left by
        // an earlier run that did not reach TearDown.
        dir_ = fs::temp_directory_path() / ("metrics_file_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(MetricsFile, CreatesTheDirectoryAndReplacesAnEarlierFile) {
    // Two missing parent levels check that the directory is created recursively.
    const fs::path out = dir_ / "a" / "b" / "run";
    ASSERT_TRUE(write_metrics_yaml(awkward_payload(), out));
    EXPECT_EQ(read_file(out / "metrics.yaml"), *awkward_payload().to_yaml());

    // The replacement keeps the owner and mode of the file it replaces.
    ASSERT_EQ(::chmod((out / "metrics.yaml").c_str(), 0640), 0);
    // Only root can chown to another user, so the owner is checked only when running as root. The
    // mode is checked in every run.
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
        ASSERT_EQ(::chown((out / "metrics.yaml").c_str(), 4321, 4322), 0);
    }
    ASSERT_TRUE(write_metrics_yaml(small_payload(), out));
    EXPECT_EQ(read_file(out / "metrics.yaml"), *small_payload().to_yaml());
    // A single entry shows the replacing write left no temporary file behind.
    EXPECT_EQ(entries(out), std::vector<std::string>{"metrics.yaml"});
    struct stat st {};
    ASSERT_EQ(::stat((out / "metrics.yaml").c_str(), &st), 0);
    // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (privileged) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
}

TEST_F(MetricsFile, FailuresNameTheirStepAndKeepTheOldFile) {
    // The output directory is a regular file.
    const fs::path file = dir_ / "plain";
    // A regular file where the directory should be makes directory creation the failing step.
    std::ofstream(file) << "x";
    auto r = write_metrics_yaml(small_payload(), file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Cannot create output directory: " + file.string());

    // metrics.yaml is a directory: the rename fails and the temporary file goes.
    fs::create_directories(dir_ / "held" / "metrics.yaml" / "inside");
    r = write_metrics_yaml(small_payload(), dir_ / "held");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to write " + (dir_ / "held" / "metrics.yaml").string());
    // The listing holds only the directory, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(entries(dir_ / "held"), std::vector<std::string>{"metrics.yaml"});
}

TEST_F(MetricsFile, AFileSizeLimitKeepsTheOldFileByteForByte) {
    ASSERT_TRUE(write_metrics_yaml(small_payload(), dir_));
    const std::string before = read_file(dir_ / "metrics.yaml");
    // The awkward YAML must exceed the 1024-byte limit set below, or the child's write would
    // succeed.
    ASSERT_GT(awkward_payload().to_yaml()->size(), 1024u);
    // In a child: the limit and the ignored SIGXFSZ make write() fail with EFBIG past 1 KiB.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process, so without SIG_IGN the child would die
        // instead of seeing the error.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto written = write_metrics_yaml(awkward_payload(), dir_);
        const bool expected =
            !written && written.error().display() == "Failed to write " + (dir_ / "metrics.yaml").string() &&
            written.error().root_cause() == std::make_error_code(std::errc::file_too_large).message();
        ::_exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with \"Failed to write ...\" over EFBIG";
    // The failed write left the earlier file unchanged byte for byte and left no temporary file.
    EXPECT_EQ(read_file(dir_ / "metrics.yaml"), before);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"metrics.yaml"});
}

TEST_F(MetricsFile, YamlReadsBackAsThePrettyJson) {
    const auto payload = awkward_payload();
    ASSERT_TRUE(write_metrics_yaml(payload, dir_));
    std::ofstream(dir_ / "metrics.json") << *payload.to_pretty_json();
    // The script path comes from the VELMORA_YAML_JSON_COMPARE macro. Each path is single-quoted,
    // so spaces in it survive the shell.
    const std::string cmd = "/usr/bin/python3 '" + std::string(VELMORA_YAML_JSON_COMPARE) + "' '" +
                            (dir_ / "metrics.yaml").string() + "' '" + (dir_ / "metrics.json").string() + "'";
    // A nonzero status means the two files disagree. The YAML is printed to help diagnose it.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << read_file(dir_ / "metrics.yaml");
}

// Builds two cpu_pct samples and three inference slices of 4'000'000 each, starting 10'000'000
// apart, all on track 1.
metrics::ParsedTrace measured_trace() {
    metrics::ParsedTrace trace;
    trace.system_series["cpu_pct"] = {{1'000'000'000, 40.0}, {2'000'000'000, 60.0}};
    for (std::uint64_t frame = 0; frame < 3; ++frame) {
        const std::uint64_t t = frame * 10'000'000;
        trace.stage_slices.push_back({frame, "inference", t, t + 4'000'000});
        // stage_slice_tracks runs parallel to stage_slices, with one entry per slice.
        trace.stage_slice_tracks.push_back(1);
    }
    return trace;
}

TEST(MeasuredTiming, FillsOnlyAMissingSystemSectionAndAnExistingTimingSection) {
    const auto trace = measured_trace();
    metrics::MetricsPayload from_trace;
    from_trace.system = metrics::build_system_metrics(trace);
    ASSERT_TRUE(from_trace.system);
    // Both builders must yield a section from this trace, or the comparisons below would pass on
    // empty sections.
    ASSERT_TRUE(metrics::build_timing_metrics(trace));

    metrics::MetricsPayload bare;
    apply_measured_timing(bare, trace);
    // bare has neither section, so it gains the trace's system section and no timing, which makes
    // its YAML equal from_trace's.
    EXPECT_EQ(*bare.to_yaml(), *from_trace.to_yaml()) << "a payload without timing gains none";

    metrics::MetricsPayload kept;
    kept.system.emplace();
    kept.system->mem.emplace();
    kept.system->mem->insert_or_replace("SYS", {"MB", 1, 2, 2, 2, 2});
    kept.timing.emplace();
    kept.timing->runtime = metrics::RuntimeTiming{1, 2, 3, 6};
    // frame_count 99 marks the old trace timing, which must be replaced.
    kept.timing->trace.emplace().frame_count = 99;
    // The copy is taken before the call. The given system and runtime must stay, and only
    // timing.trace is rebuilt from the trace.
    metrics::MetricsPayload expected = kept;
    expected.timing->trace = metrics::build_timing_metrics(trace);
    apply_measured_timing(kept, trace);
    EXPECT_EQ(*kept.to_yaml(), *expected.to_yaml());
}

}  // namespace
}  // namespace velmora::validation
