/*
 * Tests the builders that turn raw system samples, stage durations and a validation summary into
 * the metrics payload. The sample helper fills a SystemSample from per-core loads, process CPU,
 * memory and optional thermal zones and power rails. system_json runs build_system_section, wraps
 * the result in a MetricsPayload and serialises it to ordered JSON, so the tests can check key
 * order as well as content. The cases cover which sources each category gets, the
 * count/mean/p95/peak/min figures of each series, four-decimal rounding of runtime timing, and how
 * build_validation_results assembles the timing, system and deployment sections.
 */
#include "velmora/validator/results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::validator {
namespace {

using metrics::SourceStats;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using vision_pipeline::system::PowerRail;
using vision_pipeline::system::ThermalReading;

SystemSample sample(std::vector<float> cores, float process, std::uint64_t used, std::uint64_t rss,
                    std::vector<ThermalReading> zones = {}, std::vector<PowerRail> rails = {}) {
    SystemSample s;
    s.cpu_utilization = std::move(cores);
    s.process_cpu_pct = process;
    s.memory_used_bytes = used;
    s.process_rss_bytes = rss;
    s.temperatures = std::move(zones);
    s.power.rails = std::move(rails);
    return s;
}

// Because Json is ordered_json, items() yields keys in insertion order, which is what lets the
// tests assert the order of categories and sources.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

Json system_json(const std::vector<SystemSample>& samples) {
    const auto section = build_system_section(samples);
    metrics::MetricsPayload payload;
    payload.system = section;
    const Json json = payload.to_json();
    // The contains check returns a null Json when the payload leaves "system" out, so the caller's
    // is_object assertion fails with the case description instead of indexing a missing key.
    return json.contains("system") ? json["system"] : Json();
}

// The MB figures the tests expect treat MB as 2^20 bytes: 3 * kMiB reads back as 3.0.
constexpr std::uint64_t kMiB = 1 << 20;

// Each case lists the expected category keys and, per category, the expected source keys in order;
// a category missing from the JSON compares as an empty list.
TEST(SystemSection, SourcesPerCategory) {
    struct Case {
        const char* what;
        std::vector<SystemSample> samples;
        std::vector<std::string> categories;
        std::vector<std::string> cpu, temp, power;  // source keys in order
    };
    const Case cases[] = {
        {"no sample reports its cores: cpu holds only APP",
         {sample({}, 0.1f, kMiB, kMiB), sample({}, 0.2f, kMiB, kMiB)},
         {"cpu", "mem"},
         {"APP"},
         {},
         {}},
        {"cpu and gpu zones by lower-case prefix only",
         {sample({0.5f}, 0.1f, kMiB, kMiB,
                 {{"CPU", 99000}, {"soc", 98000}, {"cpu-thermal", 50000}, {"gpu0", 40000}})},
         {"cpu", "mem", "temp"},
         {"SYS", "APP"},
         {"CPU max", "GPU max"},
         {}},
        {"zones that feed nothing leave temp out",
         {sample({0.5f}, 0.1f, kMiB, kMiB, {{"CPU", 99000}, {"soc", 98000}})},
         {"cpu", "mem"},
         {"SYS", "APP"},
         {},
         {}},
        {"rails in label byte order, whatever the samples' order",
         {sample({0.5f}, 0.1f, kMiB, kMiB, {}, {{"vdd_soc", 1.0f}, {"VDD_GPU", 2.0f}}),
          sample({0.5f}, 0.1f, kMiB, kMiB, {}, {{"VDD_CPU", 3.0f}})},
         {"cpu", "mem", "power"},
         {"SYS", "APP"},
         {},
         {"VDD_CPU", "VDD_GPU", "vdd_soc"}},
    };
    // The second case shows the zone rules: "CPU" and "soc" feed nothing because matching is by
    // lower-case prefix, "cpu-thermal" feeds "CPU max" and "gpu0" feeds "GPU max". When only
    // unmatched zones are present, the "temp" category disappears entirely.
    for (const auto& c : cases) {
        const Json system = system_json(c.samples);
        ASSERT_TRUE(system.is_object()) << c.what;
        EXPECT_EQ(keys(system), c.categories) << c.what;
        EXPECT_EQ(keys(system["cpu"]), c.cpu) << c.what;
        EXPECT_EQ(keys(system["mem"]), (std::vector<std::string>{"SYS", "APP"})) << c.what;
        EXPECT_EQ(system.contains("temp") ? keys(system["temp"]) : std::vector<std::string>{}, c.temp)
            << c.what;
        EXPECT_EQ(system.contains("power") ? keys(system["power"]) : std::vector<std::string>{}, c.power)
            << c.what;
    }
    // With no samples at all, the section is absent rather than empty.
    EXPECT_FALSE(build_system_section({}).has_value());
}

TEST(SystemSection, FiguresOfEachSeries) {
    const std::vector<SystemSample> samples = {
        sample({0.5f, 0.25f}, 0.125f, 3 * kMiB, kMiB / 2, {{"cpu-thermal", 50000}, {"cpu1", 61500}},
               {{"VDD_CPU", 1.5f}}),
        sample({}, 0.25f, 5 * kMiB, kMiB, {{"gpu-thermal", 40000}}),
        sample({1.0f, 1.0f, 0.0f, 0.0f}, 0.375f, 4 * kMiB, kMiB, {{"cpu0", 55000}}, {{"VDD_CPU", 2.5f}}),
    };
    const auto system = build_system_section(samples);
    ASSERT_TRUE(system);
    const auto expect = [](const std::optional<metrics::OrderedMap<SourceStats>>& map, const char* source,
                           const char* unit, std::uint64_t count, double mean, double p95, double peak,
                           double min) {
        ASSERT_TRUE(map) << source;
        const SourceStats* s = map->find(source);
        ASSERT_NE(s, nullptr) << source;
        EXPECT_EQ(s->unit, unit) << source;
        EXPECT_EQ(s->count, count) << source;
        EXPECT_DOUBLE_EQ(s->mean, mean) << source;
        EXPECT_DOUBLE_EQ(s->p95, p95) << source;
        EXPECT_DOUBLE_EQ(s->peak, peak) << source;
        EXPECT_DOUBLE_EQ(s->min, min) << source;
    };
    // cpu SYS: 37.5 and 50 (the coreless sample adds nothing); APP from every sample.
    expect(system->cpu, "SYS", "%", 2, 43.75, 50.0, 50.0, 37.5);
    // SYS per sample is the mean core load times 100: (0.5 + 0.25) / 2 = 37.5 and (1 + 1 + 0 + 0)
    // / 4 = 50. APP is 12.5, 25 and 37.5, giving a mean of 25.
    expect(system->cpu, "APP", "%", 3, 25.0, 37.5, 37.5, 12.5);
    // Memory SYS values are 3, 5 and 4 MB, so the mean is 4. APP values are 0.5, 1 and 1,
    // averaging 0.83333. The exact match with 0.8333 shows that the stored figure is itself
    // rounded to four decimals.
    expect(system->mem, "SYS", "MB", 3, 4.0, 5.0, 5.0, 3.0);
    expect(system->mem, "APP", "MB", 3, 0.8333, 1.0, 1.0, 0.5);
    // The hotter of cpu-thermal and cpu1 per sample; the gpu-only sample adds nothing to CPU max.
    expect(system->temp, "CPU max", "°C", 2, 58.25, 61.5, 61.5, 55.0);
    expect(system->temp, "GPU max", "°C", 1, 40.0, 40.0, 40.0, 40.0);
    // Only the first and third samples carry a VDD_CPU rail (1.5 W and 2.5 W), so the count is 2
    // and the mean is 2.0.
    expect(system->power, "VDD_CPU", "W", 2, 2.0, 2.5, 2.5, 1.5);
}

TEST(SystemSection, SingleSampleHasEqualFigures) {
    const auto system = build_system_section(
        std::vector{sample({0.3f, 0.6f}, 0.2f, 7 * kMiB, kMiB, {{"cpu", 45123}}, {{"VDD_GPU", 1.2f}})});
    ASSERT_TRUE(system);
    // Every optional map must be present here: the single sample has cores, a zone matching the
    // cpu prefix, and a rail.
    for (const auto* map : {&system->cpu, &system->mem, &system->temp, &system->power}) {
        ASSERT_TRUE(map->has_value());
        for (const auto& [source, s] : (*map)->entries) {
            EXPECT_EQ(s.count, 1u) << source;
            EXPECT_EQ(s.mean, s.p95) << source;
            EXPECT_EQ(s.mean, s.peak) << source;
            EXPECT_EQ(s.mean, s.min) << source;
        }
    }
    // 45123 millidegrees reads back as 45.123 °C.
    EXPECT_DOUBLE_EQ((*system->temp).find("CPU max")->mean, 45.123);
    EXPECT_DOUBLE_EQ((*system->cpu).find("SYS")->mean, 45.0);  // 4 decimals hide the f32 error
}

// Each duration becomes seconds rounded to four decimals, with halves going away from zero; the
// total is rounded separately.
TEST(RuntimeTiming, FourDecimalsHalvesAwayFromZero) {
    struct Case {
        std::chrono::nanoseconds fetch, evaluate, publish;
        double fetch_s, evaluate_s, publish_s, total_s;
    };
    // 1'234'560'000 ns is 1.23456 s, which rounds to 1.2346; 123'450'000 ns is 0.12345 s, which
    // rounds to 0.1235; their exact sum of 1.35801 s gives 1.358. In the fourth case, 0.99994 s
    // plus 0.00007 s is exactly 1.00001 s, so the total is 1.0.
    const Case cases[] = {
        {1'234'560'000ns, 123'450'000ns, 0ns, 1.2346, 0.1235, 0.0, 1.358},
        {0ns, 0ns, 45'678ns, 0.0, 0.0, 0.0, 0.0},
        // The total is the exact sum rounded, not the sum of the rounded parts.
        {40'000ns, 40'000ns, 0ns, 0.0, 0.0, 0.0, 0.0001},
        {999'940'000ns, 70'000ns, 0ns, 0.9999, 0.0001, 0.0, 1.0},
        {3'600'000'000'000ns, 0ns, 1ns, 3600.0, 0.0, 0.0, 3600.0},
    };
    for (const auto& c : cases) {
        const auto t = build_runtime_timing(c.fetch, c.evaluate, c.publish);
        // Exact equality is intended here: the builder must produce exactly the rounded literal.
        EXPECT_EQ(t.fetch_gt_s, c.fetch_s);
        EXPECT_EQ(t.evaluate_s, c.evaluate_s);
        EXPECT_EQ(t.publish_s, c.publish_s);
        EXPECT_EQ(t.total_s, c.total_s);
    }
}

// The empty DeploymentAnalysis gives build_validation_results a deployment section into which it
// copies the unresolved-category count as unknown_label_count.
ValidationSummary summary_with_deployment(std::uint64_t unresolved) {
    ValidationSummary s;
    s.results.deployment = metrics::DeploymentAnalysis{};
    s.unresolved_categories = unresolved;
    return s;
}

// With no samples, the system section is omitted. With the boolean argument false and no
// concurrency report, the timing section holds only "inline".
TEST(ValidationResults, WithoutSamplesOrRuntime) {
    const Json json =
        build_validation_results(summary_with_deployment(0), {}, 5s, 2s, false, std::nullopt).to_json();
    EXPECT_FALSE(json.contains("system"));
    ASSERT_TRUE(json.contains("timing"));
    EXPECT_EQ(keys(json["timing"]), std::vector<std::string>{"inline"});
    ASSERT_TRUE(json.contains("deployment"));
    ASSERT_TRUE(json["deployment"].contains("unknown_label_count"));
    EXPECT_EQ(json["deployment"]["unknown_label_count"], 0);
}

TEST(ValidationResults, RuntimeSamplesAndConcurrency) {
    metrics::ConcurrencyReport concurrency;
    concurrency.stages.push_back({"inference", 2, {}, std::nullopt, {}});
    const std::vector<SystemSample> samples = {sample({0.5f}, 0.1f, kMiB, kMiB)};
    const auto payload =
        build_validation_results(summary_with_deployment(3), samples, 0ns, 0ns, true, concurrency);
    ASSERT_TRUE(payload.timing);
    EXPECT_TRUE(payload.timing->inline_timing);
    ASSERT_TRUE(payload.timing->runtime);
    EXPECT_EQ(payload.timing->runtime->fetch_gt_s, 0.0);
    EXPECT_EQ(payload.timing->runtime->evaluate_s, 0.0);
    EXPECT_EQ(payload.timing->runtime->total_s, payload.timing->runtime->publish_s);
    EXPECT_EQ(payload.timing->concurrency, concurrency);
    EXPECT_FALSE(payload.timing->trace);
    EXPECT_TRUE(payload.system);
    EXPECT_EQ(payload.deployment->unknown_label_count, 3u);

    const Json json = payload.to_json();
    // The timing keys come out as inline, runtime, concurrency; no trace key appears because none
    // was supplied.
    EXPECT_EQ(keys(json["timing"]), (std::vector<std::string>{"inline", "runtime", "concurrency"}));
}

// Without a deployment section, the unresolved count is not reported and no deployment section is
// created for it.
TEST(ValidationResults, NoDeploymentSectionGetsNoCount) {
    ValidationSummary s;
    s.unresolved_categories = 4;
    EXPECT_FALSE(build_validation_results(s, {}, 0ns, 0ns, false, std::nullopt).deployment);
}

}  // namespace
}  // namespace velmora::validator
