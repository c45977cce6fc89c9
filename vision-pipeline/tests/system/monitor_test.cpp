/*
 * Tests the system monitor's /proc readers, its CPU busy arithmetic, size formatting, sample
 * summaries, and the background sampler. Every reader takes a root directory, so fixture trees
 * written under a temporary directory are read in place of the real filesystem. The sampler is
 * started with start_system_monitor and polled with drain_system_samples; put writes each file by
 * renaming it, so a running sampler never reads a partial file. The last test compares live
 * readings with mpstat and /proc/meminfo, and skips when mpstat is absent.
 */
#include "velmora/vision-pipeline/system/monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.hpp"

namespace velmora::vision_pipeline::system {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

/// Writes a fixture file atomically (a running sampler never sees it half written).
void put(const fs::path& root, const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    // The temporary file sits beside the target, so the rename stays within one directory and
    // replaces the file in a single step.
    const fs::path tmp = root / (rel + ".tmp");
    testing::write_file(tmp, content);
    fs::rename(tmp, root / rel);
}

TEST(Monitor, ReadProcStatKeepsPerCoreLines) {
    TempDir root;
    put(root.path(), "proc/stat",
        "cpu  100 0 100 800 0 0 0 0 0 0\n"
        "cpu0 10 0 10 70 10 0 0 0 0 0\r\n"
        "cpu1 1 2 3\n"             // too few values
        "cpu2 5 x 5 30\n"          // an unparsable word is dropped: 5 5 30 is too few
        "cpu3 1 1 1 7\n"           // no iowait column
        "intr 1 2 3\n"
        "cpu\n");
    // Each kept per-core line yields (idle, total). cpu0 gives total 10+0+10+70+10 = 100 and idle
    // 70+10 = 80, since iowait counts as idle; cpu3 gives 10 and 7. The aggregate "cpu" line, the
    // bare "cpu" line and the short lines are skipped, and the CRLF ending is tolerated.
    EXPECT_EQ(read_proc_stat(root.path()),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{80, 100}, {7, 10}}));
    // A missing file gives an empty list, not an error.
    EXPECT_TRUE(read_proc_stat(root.path() / "missing").empty());
}

TEST(Monitor, BusyFractionsFollowTheShorterReading) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> prev = {{80, 100}, {50, 100}};
    // Core 0 moved 100 total ticks, 50 of them idle, so it is 0.5 busy; a core with no new ticks
    // reads 0 rather than dividing by zero. In the second call the idle delta is clamped to 0
    // while total rises by 100, so busy is 1.0.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cur = {{130, 200}, {50, 100}, {0, 10}};
    // Core 0: 100 ticks, 50 idle; core 1 did not advance; core 2 is new and waits for two readings.
    EXPECT_EQ(cpu_busy_fractions(prev, cur), (std::vector<float>{0.5f, 0.0f}));
    // Idle going backwards counts as no idle time.
    EXPECT_EQ(cpu_busy_fractions({{90, 100}}, {{80, 200}}), (std::vector<float>{1.0f}));
}

TEST(Monitor, SelfStatReadsUtimeAndStimeAfterTheCommand) {
    // Ticks per second; read_self_stat reports utime + stime in nanoseconds, which is ticks × 1e9
    // / hz.
    const long hz = ::sysconf(_SC_CLK_TCK);
    ASSERT_GT(hz, 0);
    struct Case {
        std::string content;
        std::uint64_t ticks;
    };
    // Fields are counted from the state letter: utime is the 12th and stime the 13th. A missing
    // stime adds nothing, and an unparsable utime counts as 0.
    const Case cases[] = {
        // The command may hold spaces and parentheses: fields start after the last ") ".
        {"123 (a) b) (c) S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20\n", 300},
        {"1 (x) S 1 2 3 4 5 6 7 8 9 10 7\n", 7},  // no stime field
        {"1 (x) S 1 2 3 4 5 6 7 8 9 10\n", 0},    // fewer than 12 fields
        {"1 (x) S 1 2 3 4 5 6 7 8 9 10 bad 5\n", 5},
        {"no parenthesis", 0},
    };
    for (const Case& c : cases) {
        TempDir root;
        put(root.path(), "proc/self/stat", c.content);
        EXPECT_EQ(read_self_stat(root.path()), c.ticks * 1'000'000'000ull / static_cast<std::uint64_t>(hz)) << c.content;
    }
}

TEST(Monitor, MeminfoAndStatusValues) {
    struct Case {
        std::string meminfo, status;
        std::uint64_t total, used, rss;
    };
    // In case 1, used is 16000 − 6000 = 10000 kB. In case 2, "+10" parses, and MemAvailable above
    // MemTotal clamps used to 0; the unparsable VmRSS line is passed over for the next one. In
    // case 4, read_meminfo reports 0 for the first, unparsable MemTotal, while read_memory_used
    // reaches the 5 kB line: 5 − 1 = 4 kB = 4096.
    const Case cases[] = {
        {"MemTotal:       16000 kB\nMemFree: 1 kB\nMemAvailable:    6000 kB\n", "Name: x\nVmRSS:\t  512 kB\n",
         16000 * 1024, 10000 * 1024, 512 * 1024},
        {"MemAvailable: 20 kB\nMemTotal: +10 kB\n", "VmRSS: x kB\nVmRSS: 4 kB\n", 10240, 0, 4096},
        {"MemTotal: 10 kB\n", "", 10240, 0, 0},  // no MemAvailable: used unknown
        {"MemTotal: ten kB\nMemTotal: 5 kB\nMemAvailable: 1 kB\n", "", 0, 4096, 0},
    };
    for (const Case& c : cases) {
        TempDir root;
        put(root.path(), "proc/meminfo", c.meminfo);
        put(root.path(), "proc/self/status", c.status);
        EXPECT_EQ(read_meminfo(root.path()), c.total) << c.meminfo;
        EXPECT_EQ(read_memory_used(root.path()), c.used) << c.meminfo;
        EXPECT_EQ(read_process_rss(root.path()), c.rss) << c.status;
    }
    TempDir empty;
    EXPECT_EQ(read_meminfo(empty.path()), 0u);
    EXPECT_EQ(read_process_rss(empty.path()), 0u);
}

TEST(Monitor, FormatSizeBinary) {
    struct Case {
        std::uint64_t n;
        const char* text;
    };
    // Sizes below 1024 print in bytes. KB and MB print as whole numbers, rounded half to even, so
    // 1536 gives 2 and 2560 also gives 2. The unit is chosen before rounding, so 1048575 prints as
    // 1024 KB. GB is the largest unit and keeps one decimal.
    const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},        {1536, "2 KB"},
                          {2560, "2 KB"},       {1048575, "1024 KB"},   {1048576, "1 MB"},     {1073741823, "1024 MB"},
                          {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}, {~0ull, "17179869184.0 GB"}};
    for (const Case& c : cases) EXPECT_EQ(format_size_binary(c.n), c.text) << c.n;
}

TEST(Monitor, SummarizeSamples) {
    SystemSample a;
    a.cpu_utilization = {0.5f, 1.0f};
    a.memory_used_bytes = 100;
    a.process_rss_bytes = 11;
    a.temperatures = {{"cpu", 40000}, {"gpu", -1001}};
    a.power.rails = {{"VDD_IN", 5.0f, RailKind::Total}, {"VDD_CPU", 2.0f, RailKind::Cpu}};
    SystemSample b;
    b.memory_used_bytes = 201;
    b.process_rss_bytes = 10;
    b.temperatures = {{"cpu", 50000}};
    b.power.rails = {{"VDD_CPU", 2.0f, RailKind::Cpu}, {"VDD_GPU", 1.0f, RailKind::Gpu}};  // no total rail
    SystemSample c;  // no rails at all
    c.cpu_utilization = {0.25f};

    // CPU load per sample is the mean over its cores, and sample b, with no cores, is left out:
    // (0.75 + 0.25) / 2. Temperatures average over all three readings, the negative one included.
    // Power per sample is the sum of its Total rails if it has any, else the sum of all its rails
    // (a 5, b 2 + 1 = 3); c has no rails and is skipped.
    const SystemSummary s = summarize_system_samples({a, b, c});
    EXPECT_DOUBLE_EQ(s.cpu_mean, (0.75 + 0.25) / 2);
    EXPECT_DOUBLE_EQ(s.cpu_peak, 0.75);
    EXPECT_EQ(s.memory_used_mean_bytes, 301u / 3);  // divides by all samples
    EXPECT_EQ(s.memory_used_max_bytes, 201u);
    EXPECT_EQ(s.rss_mean_bytes, 21u / 3);
    EXPECT_EQ(s.rss_max_bytes, 11u);
    EXPECT_EQ(s.temp_mean_mc, (40000 - 1001 + 50000) / 3);
    EXPECT_EQ(s.temp_max_mc, 50000);
    EXPECT_EQ(s.power_mean_w, 4.0f);  // (5 + 3) / 2: totals first, else all rails
    EXPECT_EQ(s.power_max_w, 5.0f);

    SystemSample zero;
    zero.power.rails = {{"VDD_IN", 0.0f, RailKind::Total}};
    // A zero-watt total counts as no power reading, so both power figures stay empty, as does the
    // temperature with no readings.
    const SystemSummary z = summarize_system_samples({zero, SystemSample{}});
    EXPECT_FALSE(z.power_mean_w.has_value());
    EXPECT_FALSE(z.power_max_w.has_value());
    EXPECT_FALSE(z.temp_mean_mc.has_value());
    EXPECT_EQ(z.cpu_mean, 0.0);
    // No samples at all gives zero means and empty optionals, with no division by zero.
    const SystemSummary none = summarize_system_samples({});
    EXPECT_EQ(none.memory_used_mean_bytes, 0u);
    EXPECT_FALSE(none.temp_max_mc.has_value());
}

/// Waits until the monitor has sent `n` samples (or a generous deadline passes).
std::vector<SystemSample> wait_for(SystemMonitor& m, std::size_t n) {
    std::vector<SystemSample> got;
    // Polls every 10 ms until n samples arrive or 60 s pass, and returns whatever it got; callers
    // assert that the result is non-empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        auto more = drain_system_samples(m);
        got.insert(got.end(), more.begin(), more.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

TEST(Monitor, SamplerReadsFixtureSensorsEverySample) {
    TempDir root;
    put(root.path(), "proc/stat", "cpu0 10 0 10 80 0\ncpu1 10 0 10 80 0\n");
    put(root.path(), "proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
    put(root.path(), "proc/self/status", "VmRSS: 30 kB\n");
    put(root.path(), "sys/class/thermal/thermal_zone0/type", "cpu0-thermal\n");
    put(root.path(), "sys/class/thermal/thermal_zone0/temp", "45300\n");
    put(root.path(), "sys/class/hwmon/hwmon0/power1_input", "4200000\n");
    put(root.path(), "sys/class/hwmon/hwmon0/power1_label", "VDD_IN\n");
    const auto start = std::chrono::steady_clock::now();
    // The 5 ms interval and the fixture root make the sampler take samples quickly and read only
    // this tree.
    SystemMonitor monitor = start_system_monitor(start, std::chrono::milliseconds(5), root.path());
    auto samples = wait_for(monitor, 1);
    // A rail that appears during the run shows up in later samples (sensors are listed anew).
    put(root.path(), "sys/class/hwmon/hwmon1/power1_input", "1000000\n");
    put(root.path(), "sys/class/hwmon/hwmon1/power1_label", "VDD_GPU\n");
    // cpu0 moves from (idle 80, total 100) to (120, 180): 40 idle out of 80 ticks is 0.5 busy.
    // cpu1 is unchanged, and the new cpu2 has only one reading.
    put(root.path(), "proc/stat", "cpu0 30 0 30 120 0\ncpu1 10 0 10 80 0\ncpu2 1 1 1 1\n");
    std::vector<SystemSample> later;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (later.empty() && std::chrono::steady_clock::now() < deadline) {
        // Samples taken between the writes above may show only some of the changes, so the loop
        // waits for one that has both rails and cpu0 load.
        for (auto& s : drain_system_samples(monitor))
            if (s.power.rails.size() == 2 && !s.cpu_utilization.empty() && s.cpu_utilization[0] > 0) later.push_back(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(samples.empty());
    ASSERT_FALSE(later.empty());
    const SystemSample& first = samples[0];
    EXPECT_EQ(first.cpu_utilization, (std::vector<float>{0.0f, 0.0f}));  // counters did not move
    // Used is MemTotal − MemAvailable: 1000 − 400 = 600 kB.
    EXPECT_EQ(first.memory_used_bytes, 600u * 1024);
    EXPECT_EQ(first.memory_total_bytes, 1000u * 1024);
    EXPECT_EQ(first.process_rss_bytes, 30u * 1024);
    EXPECT_EQ(first.process_cpu_pct, 0.0f);  // the fixture's own stat file is absent
    EXPECT_EQ(first.temperatures, (std::vector<ThermalReading>{{"cpu0-thermal", 45300}}));
    ASSERT_EQ(first.power.rails.size(), 1u);
    EXPECT_EQ(first.power.rails[0].label, "VDD_IN");
    EXPECT_GT(first.timestamp_ns, 0u);
    // A core that comes up mid-run is not counted until two readings have it.
    EXPECT_EQ(later[0].cpu_utilization, (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(later[0].power.rails[1].label, "VDD_GPU");
}

/// The whole machine's busy percentage from mpstat over one interval of `seconds`.
double mpstat_busy_percent(int seconds) {
    int status = -1;
    const std::string out =
        testing::run_command("LC_ALL=C mpstat -o JSON " + std::to_string(seconds) + " 1 2>/dev/null", &status);
    if (status != 0) return -1;
    const auto doc = nlohmann::json::parse(out);
    const auto& load = doc["sysstat"]["hosts"][0]["statistics"][0]["cpu-load"][0];
    // Busy is 100 − idle − iowait, matching the sampler, which counts iowait as idle time.
    return 100.0 - load["idle"].get<double>() - load["iowait"].get<double>();
}

TEST(Monitor, CpuAndMemoryOfThisMachineAgreeWithMpstatAndMeminfo) {
    // The test needs the mpstat tool and skips rather than fails when it is missing.
    if (testing::run_command("command -v mpstat").empty()) GTEST_SKIP() << "mpstat (sysstat) is not installed";
    // Both measure the same interval: mpstat and the sampler start together and each reads
    // /proc/stat at its start and after the interval.
    constexpr int kSeconds = 2;
    auto mpstat = std::async(std::launch::async, [] { return mpstat_busy_percent(kSeconds); });
    SystemMonitor monitor = start_system_monitor(std::chrono::steady_clock::now(), std::chrono::seconds(kSeconds));
    const auto samples = wait_for(monitor, 1);
    const double reference = mpstat.get();
    ASSERT_FALSE(samples.empty());
    ASSERT_GE(reference, 0.0) << "mpstat failed";
    const auto& cpu = samples[0].cpu_utilization;
    // The sampler reports one fraction per online processor.
    ASSERT_EQ(cpu.size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    const double ours = std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size()) * 100.0;
    // The two tools sample nearly the same two-second window, so they are allowed to differ by up
    // to 5 percentage points.
    EXPECT_NEAR(ours, reference, 5.0) << "sampler " << ours << "% vs mpstat " << reference << "%";
    for (const float v : cpu) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
    // Memory: within what the machine has; the process's RSS is part of it.
    EXPECT_EQ(samples[0].memory_total_bytes, read_meminfo());
    EXPECT_GT(samples[0].memory_used_bytes, 0u);
    EXPECT_LT(samples[0].memory_used_bytes, samples[0].memory_total_bytes);
    EXPECT_GT(samples[0].process_rss_bytes, 0u);
    EXPECT_GE(samples[0].process_cpu_pct, 0.0f);
}

}  // namespace
}  // namespace velmora::vision_pipeline::system
