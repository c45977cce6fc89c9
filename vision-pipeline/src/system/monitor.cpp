/*
 * Samples host and process load on a detached background thread and hands the samples to the owner
 * through a mutex-guarded queue. start_system_monitor spawns the thread with a shared channel. The
 * thread reads /proc files and sensors beneath a given root, builds one SystemSample per interval
 * and appends it while the receiver is alive. drain_system_samples moves out everything queued so
 * far, and destroying the SystemMonitor flags the receiver dead so the thread returns at its next
 * push. summarize_system_samples and format_size_binary reduce and print the collected samples.
 */
#include "velmora/vision-pipeline/system/monitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "velmora/common/log.hpp"
#include "velmora/common/text.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"
#include "velmora/vision-pipeline/system/sensors.hpp"

namespace velmora::vision_pipeline::system {

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode; nullopt only when it cannot be opened.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Accepts one optional leading '+' and requires every remaining character to be a digit. Empty
// text, "+" alone or "12kB" all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
}

/// The value of the first line beginning with `key` (colon included) whose first word parses, or
/// with `first_only`, of the first such line only.
std::optional<std::uint64_t> key_value(std::string_view text, std::string_view key, bool first_only) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.starts_with(key)) continue;
        // Text after the key is trimmed, so "MemTotal:    8000 kB" yields "8000 kB" before the
        // first word is cut.
        std::string_view rest = trim_unicode_whitespace(line.substr(key.size()));
        // The first word: up to the next ASCII white space (units such as "kB" follow).
        const std::size_t end = rest.find_first_of(" \t\r\v\f");
        const auto v = parse_u64(rest.substr(0, end));
        // With first_only, the first line with the key decides even if it does not parse;
        // otherwise a later line with the same key may still supply the value.
        if (v || first_only) return v;
    }
    return std::nullopt;
}

// Clamps to the largest 64-bit value on overflow instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void run_system_monitor(std::shared_ptr<detail::SampleChannel> channel, std::chrono::steady_clock::time_point start,
                        std::chrono::nanoseconds interval, fs::path root) {
    const ScopedThreadName named("System Monitor");
    // Baselines are read before the loop so the first sample already has deltas to compare
    // against.
    auto prev_stat = read_proc_stat(root);
    // The per-core count is fixed at start and kept at least 1, so the process share below never
    // divides by zero.
    const std::size_t cores = std::max<std::size_t>(prev_stat.size(), 1);
    std::uint64_t prev_cpu = read_self_stat(root);
    auto prev_instant = std::chrono::steady_clock::now();
    const std::uint64_t memory_total = read_meminfo(root);

    // Discovery here only decides whether to warn; the loop rediscovers sensors on every sample.
    if (discover_thermal_sensors(root).empty()) {
        VELMORA_WARN("velmora_vision_pipeline::system",
                     "no thermal zones under /sys/class/thermal; TEMP column will read N/A (containerized run "
                     "without /sys mounted, or sensor-less target)");
    }
    PowerReading rails{read_hwmon_power_rails(root)};
    if (!rails.rails.empty()) {
        std::string joined;
        for (const PowerRail& r : rails.rails) {
            if (!joined.empty()) joined += ", ";
            joined += r.label + " (" + std::string(rail_kind_name(r.kind)) + ")";
        }
        VELMORA_INFO("velmora_vision_pipeline::system", "hwmon power rails: {}", joined)
            .field("board_total_w", static_cast<float>(rails.board_total()));
    } else {
        VELMORA_WARN("velmora_vision_pipeline::system",
                     "no hwmon power rail under /sys/class/hwmon; POWER gauges will read N/A (target has no "
                     "INA-class monitor; discrete-NPU power, e.g. NXP Ara240, is only available via the "
                     "accelerator SDK, not sysfs)");
    }

    for (;;) {
        // With a zero or negative interval the loop samples back to back without sleeping.
        if (interval.count() > 0) std::this_thread::sleep_for(interval);  // resumes after signals
        SystemSample s;
        const auto now = std::chrono::steady_clock::now();
        auto stat = read_proc_stat(root);
        s.cpu_utilization = cpu_busy_fractions(prev_stat, stat);
        prev_stat = std::move(stat);

        const std::uint64_t cpu = read_self_stat(root);
        // Wall time since the previous sample, clamped to non-negative; the process share is only
        // set when some time passed.
        const auto elapsed = std::max<std::chrono::nanoseconds>(now - prev_instant, std::chrono::nanoseconds{0});
        if (elapsed.count() != 0) {
            const std::uint64_t used = cpu > prev_cpu ? cpu - prev_cpu : 0;
            // CPU nanoseconds per wall nanosecond per core, so a fraction: 2e9 ns used over 1e9 ns
            // elapsed on 4 cores gives 0.5.
            s.process_cpu_pct = static_cast<float>(static_cast<double>(used) / static_cast<double>(elapsed.count()) /
                                                   static_cast<double>(cores));
        }
        s.power.rails = read_hwmon_power_rails(root);
        s.temperatures = discover_thermal_sensors(root);
        const auto done = std::chrono::steady_clock::now();
        // Time since the caller's start point, taken after the CPU and sensor reads; 0 if start
        // lies in the future.
        s.timestamp_ns = done > start ? static_cast<std::uint64_t>((done - start).count()) : 0;
        s.memory_used_bytes = read_memory_used(root);
        s.process_rss_bytes = read_process_rss(root);
        s.memory_total_bytes = memory_total;
        {
            const std::lock_guard lock(channel->mutex);
            // Once the receiver is gone the thread ends here and the sample is discarded.
            if (!channel->receiver_alive) return;
            channel->queue.push_back(std::move(s));
        }
        // Advanced only after a successful push, using the instant taken before the reads.
        prev_instant = now;
        prev_cpu = cpu;
    }
}

}  // namespace

// Marks the receiver dead and drops queued samples. The detached thread holds its own channel
// reference and exits on its next push, up to one interval later.
SystemMonitor::~SystemMonitor() {
    if (!channel_) return;
    const std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->queue.clear();
}

SystemMonitor start_system_monitor(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds interval,
                                   const fs::path& root) {
    auto channel = std::make_shared<detail::SampleChannel>();
    try {
        // The thread gets its own copy of the channel pointer, so the channel outlives this
        // monitor until the thread returns. A spawn failure aborts the process.
        std::thread(run_system_monitor, channel, start, interval, root).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return SystemMonitor(std::move(channel));
}

// Moves all queued samples out in arrival order and leaves the queue empty; a monitor without a
// channel yields an empty vector.
std::vector<SystemSample> drain_system_samples(SystemMonitor& monitor) {
    std::vector<SystemSample> out;
    if (!monitor.channel_) return out;
    const std::lock_guard lock(monitor.channel_->mutex);
    out.assign(std::make_move_iterator(monitor.channel_->queue.begin()),
               std::make_move_iterator(monitor.channel_->queue.end()));
    monitor.channel_->queue.clear();
    return out;
}

// Returns one (idle, total) tick pair per per-core line, skipping the aggregate "cpu " line. An
// unreadable file gives an empty list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> read_proc_stat(const fs::path& root) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const auto text = read_text(root / "proc/stat");
    if (!text) return out;
    std::string_view all = *text;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t eol = all.find('\n', pos);
        if (eol == std::string_view::npos) eol = all.size();
        std::string_view line = all.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() < 3 || !line.starts_with("cpu") || line.starts_with("cpu ")) continue;
        std::vector<std::uint64_t> values;
        bool first = true;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t begin = line.find_first_not_of(" \t", at);
            if (begin == std::string_view::npos) break;
            std::size_t end = line.find_first_of(" \t", begin);
            if (end == std::string_view::npos) end = line.size();
            // The first token is the line's name; later non-numeric tokens are silently dropped.
            if (!first) {
                std::uint64_t v = 0;
                const auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, v);
                if (ec == std::errc() && ptr == line.data() + end) values.push_back(v);
            }
            first = false;
            at = end;
        }
        if (values.size() < 4) continue;
        // Idle is the fourth value plus the fifth when present, total is the sum of all: "cpu0 10
        // 0 5 80 5" gives (85, 100).
        const std::uint64_t idle = values[3] + (values.size() > 4 ? values[4] : 0);
        std::uint64_t total = 0;
        for (const std::uint64_t v : values) total += v;
        out.emplace_back(idle, total);
    }
    return out;
}

std::vector<float> cpu_busy_fractions(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& previous,
                                      const std::vector<std::pair<std::uint64_t, std::uint64_t>>& current) {
    // Cores are paired by position up to the shorter list. A core whose total did not advance
    // stays 0, e.g. (85, 100) then (125, 200) gives (100 - 40) / 100 = 0.6.
    const std::size_t n = std::min(previous.size(), current.size());
    std::vector<float> out(n, 0.0f);
    for (std::size_t k = 0; k < n; ++k) {
        const auto [pi, pt] = previous[k];
        const auto [ci, ct] = current[k];
        if (ct <= pt) continue;
        const float dt = static_cast<float>(ct - pt);
        const float di = static_cast<float>(ci > pi ? ci - pi : 0);
        out[k] = (dt - di) / dt;
    }
    return out;
}

std::uint64_t read_self_stat(const fs::path& root) {
    const auto text = read_text(root / "proc/self/stat");
    if (!text) return 0;
    // The last ')' is used because the command name inside the parentheses may itself contain
    // spaces or parentheses; the fields start two characters later.
    const std::size_t paren = text->rfind(')');
    if (paren == std::string::npos || paren + 2 > text->size()) return 0;
    std::string_view rest = std::string_view(*text).substr(paren + 2);
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < rest.size()) {
        const std::size_t begin = rest.find_first_not_of(" \t\n", at);
        if (begin == std::string_view::npos) break;
        std::size_t end = rest.find_first_of(" \t\n", begin);
        if (end == std::string_view::npos) end = rest.size();
        fields.push_back(rest.substr(begin, end - begin));
        at = end;
    }
    std::uint64_t ticks = 0;
    if (fields.size() >= 12) {
        // Counting from the state field after the name, indexes 11 and 12 are user and system CPU
        // ticks. Their sum saturates instead of wrapping.
        ticks = parse_u64(fields[11]).value_or(0);
        if (fields.size() > 12) {
            if (const auto stime = parse_u64(fields[12])) {
                if (__builtin_add_overflow(ticks, *stime, &ticks)) ticks = std::numeric_limits<std::uint64_t>::max();
            }
        }
    }
    const long rate = ::sysconf(_SC_CLK_TCK);
    if (rate <= 0) return 0;
    // Ticks become nanoseconds via the clock tick rate, e.g. 250 ticks at 100 per second give
    // 2.5e9 ns. An unusable rate or unreadable file gives 0.
    return saturating_mul(ticks, 1'000'000'000ULL) / static_cast<std::uint64_t>(rate);
}

std::uint64_t read_meminfo(const fs::path& root) {
    const auto text = read_text(root / "proc/meminfo");
    if (!text) return 0;
    // The kB value becomes bytes; a missing or unparsable first MemTotal line gives 0.
    return saturating_mul(key_value(*text, "MemTotal:", true).value_or(0), 1024);
}

std::uint64_t read_memory_used(const fs::path& root) {
    const auto text = read_text(root / "proc/meminfo");
    if (!text) return 0;
    const auto total = key_value(*text, "MemTotal:", false);
    const auto available = key_value(*text, "MemAvailable:", false);
    if (!total || !available) return 0;
    // Used memory is total minus available, clamped at 0, times 1024 bytes. Either value missing
    // gives 0.
    return saturating_mul(*total > *available ? *total - *available : 0, 1024);
}

// Unlike read_memory_used, absence is reported as nullopt rather than 0.
std::optional<std::uint64_t> read_memory_available(const fs::path& root) {
    const auto text = read_text(root / "proc/meminfo");
    if (!text) return std::nullopt;
    const auto available = key_value(*text, "MemAvailable:", false);
    if (!available) return std::nullopt;
    return saturating_mul(*available, 1024);
}

std::uint64_t read_process_rss(const fs::path& root) {
    const auto text = read_text(root / "proc/self/status");
    if (!text) return 0;
    // Resident set size of this process in bytes; 0 when VmRSS is missing.
    return saturating_mul(key_value(*text, "VmRSS:", false).value_or(0), 1024);
}

SystemSummary summarize_system_samples(const std::vector<SystemSample>& samples) {
    SystemSummary s;
    if (samples.empty()) return s;
    double cpu_sum = 0;
    std::size_t cpu_count = 0;
    std::uint64_t mem_sum = 0, rss_sum = 0;
    std::int64_t temp_sum = 0;
    std::size_t temp_count = 0;
    double power_sum = 0;
    std::size_t power_count = 0;
    double power_max = 0;
    for (const SystemSample& x : samples) {
        // Each sample contributes the mean over its cores. cpu_peak is the highest such mean, not
        // a single core's peak, and samples without per-core data are skipped.
        if (!x.cpu_utilization.empty()) {
            double sum = 0;
            for (const float v : x.cpu_utilization) sum += v;
            const double mean = sum / static_cast<double>(x.cpu_utilization.size());
            cpu_sum += mean;
            ++cpu_count;
            s.cpu_peak = std::max(s.cpu_peak, mean);
        }
        // Memory means divide by every sample, including those that read 0.
        mem_sum += x.memory_used_bytes;
        rss_sum += x.process_rss_bytes;
        s.memory_used_max_bytes = std::max(s.memory_used_max_bytes, x.memory_used_bytes);
        s.rss_max_bytes = std::max(s.rss_max_bytes, x.process_rss_bytes);
        for (const ThermalReading& t : x.temperatures) {
            // Temperature mean and max run over all readings of all samples, so a sample with more
            // sensors weighs more. The mean truncates toward zero.
            temp_sum += t.temp_mc;
            ++temp_count;
            s.temp_max_mc = std::max(s.temp_max_mc.value_or(t.temp_mc), t.temp_mc);
        }
        // Only samples with some rail above 0 W enter the power mean and max.
        const bool powered = std::any_of(x.power.rails.begin(), x.power.rails.end(),
                                         [](const PowerRail& r) { return r.watts > 0.0f; });
        if (powered) {
            const double total = x.power.board_total();
            power_sum += total;
            ++power_count;
            power_max = std::max(power_max, total);
        }
    }
    if (cpu_count > 0) s.cpu_mean = cpu_sum / static_cast<double>(cpu_count);
    s.memory_used_mean_bytes = mem_sum / samples.size();
    s.rss_mean_bytes = rss_sum / samples.size();
    if (temp_count > 0) s.temp_mean_mc = static_cast<std::int32_t>(temp_sum / static_cast<std::int64_t>(temp_count));
    if (power_count > 0) {
        s.power_mean_w = static_cast<float>(power_sum / static_cast<double>(power_count));
        s.power_max_w = static_cast<float>(power_max);
    }
    return s;
}

// Binary units with 1024 steps: 5000 gives "5 KB", 3758096384 gives "3.5 GB". Only gigabytes keep
// a decimal.
std::string format_size_binary(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return std::to_string(n) + " B";
    if (n < 1048576) return fixed(v / 1024.0, 0) + " KB";
    if (n < 1073741824) return fixed(v / 1048576.0, 0) + " MB";
    return fixed(v / 1073741824.0, 1) + " GB";
}

}  // namespace velmora::vision_pipeline::system
