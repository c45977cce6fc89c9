/*
 * Checks how a MetricsPayload serialises to ordered JSON, pretty JSON and YAML. Unset sections and
 * empty optional fields produce no keys, keys keep insertion or field order, and NaN becomes JSON
 * null and YAML .nan. The remaining tests cover the section builders: half-away-from-zero
 * rounding, naming of system metric keys, ranking of power sources, and building the system, trace
 * timing, inline timing and deployment sections.
 */
#include "velmora/metrics/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velmora/metrics/sections.hpp"

namespace velmora::metrics {
namespace {

using Json = nlohmann::ordered_json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With ordered_json, iteration order is insertion order, so comparing these vectors checks key
// order as well as the key set.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

TEST(Payload, SectionsAndOptionalKeys) {
    MetricsPayload empty;
    // A payload with no sections is an empty object in both formats.
    EXPECT_EQ(*empty.to_pretty_json(), "{}");
    EXPECT_EQ(*empty.to_yaml(), "{}\n");

    MetricsPayload p;
    p.detection = AccuracySection{};
    p.detection->summary.AP = -1;
    EXPECT_EQ(keys(p.to_json()), (std::vector<std::string>{"detection"}));
    EXPECT_EQ(keys(p.to_json()["detection"]), (std::vector<std::string>{"summary"}));
    // -1 keeps its decimal point in both text formats.
    EXPECT_NE(p.to_pretty_json()->find("\"AP\": -1.0"), std::string::npos);
    EXPECT_NE(p.to_yaml()->find("AP: -1.0"), std::string::npos);

    DeploymentMetrics d;
    d.score_thresholds.insert_or_replace("0.50", ThresholdMetrics{});
    d.score_thresholds.entries[0].second.per_class.insert_or_replace("cat", DeploymentFigures{1, 1, 0, 0, 0, 1, kNaN, 1, 1});
    p.deployment = d;
    // unknown_label_count appears only once set, even when set to 0.
    EXPECT_FALSE(p.to_json()["deployment"].contains("unknown_label_count"));
    p.deployment->unknown_label_count = 0;
    const Json j = p.to_json();
    EXPECT_EQ(j["deployment"]["unknown_label_count"], 0);
    EXPECT_TRUE(j["deployment"]["score_thresholds"]["0.50"]["per_class"]["cat"]["recall"].is_null());
    EXPECT_EQ(keys(j["deployment"]["score_thresholds"]["0.50"]["totals"])[0], "ground_truths");
    const std::string yaml = *p.to_yaml();
    // YAML quotes the 0.50 key so it stays a string.
    EXPECT_NE(yaml.find("'0.50':"), std::string::npos);
    EXPECT_NE(yaml.find("recall: .nan"), std::string::npos);

    TimingMetrics t;
    t.trace = TraceTiming{};
    t.inline_timing = InlineTiming{};
    ThroughputReport r;
    StageThroughput s{1, 2.0, 500.0, true, false, std::nullopt, 1.0, "assumed_linear"};
    r.stages.insert_or_replace("capture", s);
    // capture leaves compute_bound false and utilization empty, and its key list omits both.
    // inference sets them, and they appear between is_bottleneck and effective_parallelism.
    s.compute_bound = true;
    s.utilization = 0.5;
    r.stages.insert_or_replace("inference", s);
    t.inline_timing->throughput = r;
    p.timing = t;
    const Json tj = p.to_json()["timing"];
    EXPECT_EQ(keys(tj), (std::vector<std::string>{"inline", "trace"}));
    EXPECT_EQ(keys(tj["trace"]), (std::vector<std::string>{"frame_count", "stages"}));
    // An empty TraceTiming still emits frame_count and an empty stages object.
    EXPECT_EQ(tj["trace"]["stages"], Json::object());
    EXPECT_EQ(keys(tj["inline"]["throughput"]), (std::vector<std::string>{"capture_bound", "stages"}));
    EXPECT_EQ(keys(tj["inline"]["throughput"]["stages"]["capture"]),
              (std::vector<std::string>{"parallelism", "mean_ms", "throughput_fps", "is_bottleneck",
                                        "effective_parallelism", "basis"}));
    EXPECT_EQ(keys(tj["inline"]["throughput"]["stages"]["inference"]),
              (std::vector<std::string>{"parallelism", "mean_ms", "throughput_fps", "is_bottleneck", "compute_bound",
                                        "utilization", "effective_parallelism", "basis"}));
}

TEST(Sections, RoundingIsHalfAwayFromZero) {
    EXPECT_EQ(round_decimals(0.33333333333, 6), 0.333333);
    // Half away from zero: 2.5 goes to 3 and -2.5 to -3; infinity passes through.
    EXPECT_EQ(round_decimals(2.5, 0), 3.0);
    EXPECT_EQ(round_decimals(-2.5, 0), -3.0);
    EXPECT_EQ(round_decimals(-1.0, 6), -1.0);
    EXPECT_TRUE(std::isinf(round_decimals(std::numeric_limits<double>::infinity(), 3)));
}

TEST(Sections, ClassifySystemKeys) {
    struct Case {
        const char* key;
        SystemKeyClass expected;
    };
    // Each key maps to category, source, unit and a flag. Unknown keys keep their own name as
    // category with source SYS and no unit, and rail keys take W even without a _w suffix.
    const std::vector<Case> cases = {
        {"cpu_pct", {"cpu", "SYS", "%", true}},
        {"rss_mb", {"mem", "APP", "MB", true}},
        {"power.rail.vdd_gpu_w", {"power", "VDD_GPU", "W", true}},
        {"power.soc_w", {"power", "SOC", "W", true}},
        {"power.rail.vdd_in", {"power", "VDD_IN", "W", true}},
        {"temp.cpu_max_mc", {"temp", "CPU max", "°C", true}},
        {"temp.npu_max_mc", {"temp", "NPU max", "°C", true}},
        {"temp.cpu0-thermal", {"temp", "cpu0-thermal", "°C", false}},
        {"gpu_load_pct", {"gpu_load", "SYS", "%", true}},
        {"app_pct", {"app", "SYS", "%", true}},
        {"app_gpu_pct", {"gpu", "APP", "%", true}},
        {"xy", {"xy", "SYS", "", true}},
        {"_w", {"system", "SYS", "W", true}},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_system_key(c.key), c.expected) << c.key;
    EXPECT_EQ(power_source_rank("DRAM"), 6U);
    EXPECT_EQ(power_source_rank("VDD_IN"), 9U);
}

TEST(Sections, SystemSectionOrdersSourcesByRank) {
    ParsedTrace t;
    t.system_series["power.dram_w"] = {{1, 1.0}};
    t.system_series["power.gpu_w"] = {{1, 2.0}};
    t.system_series["power.cpu_w"] = {{1, 3.0}, {2, 5.0}};
    t.system_series["power.rail.vdd_in"] = {{1, 4.0}};
    t.system_series["temp.soc-thermal"] = {{1, 40.0}};  // not kept
    t.system_series["gpu_load_pct"] = {{1, 10.0}};       // another category: ignored
    const auto s = build_system_metrics(t);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->power.has_value());
    EXPECT_FALSE(s->temp.has_value());
    EXPECT_FALSE(s->cpu.has_value());
    std::vector<std::string> order;
    for (const auto& [k, v] : s->power->entries) order.push_back(k);
    // Sources come out by rank rather than by series key order.
    EXPECT_EQ(order, (std::vector<std::string>{"CPU", "GPU", "DRAM", "VDD_IN"}));
    const SourceStats& cpu = s->power->entries[0].second;
    EXPECT_EQ(cpu.count, 2U);
    // The cpu series has two samples, 3 and 5: mean 4, peak 5.
    EXPECT_EQ(cpu.mean, 4.0);
    EXPECT_EQ(cpu.peak, 5.0);
    EXPECT_EQ(cpu.unit, "W");
    EXPECT_FALSE(build_system_metrics(ParsedTrace{}).has_value());
}

TEST(Sections, TraceTimingFpsBucketsStagesAndTopOps) {
    struct Case {
        std::uint64_t span_ns;
        std::optional<std::uint64_t> buckets;
    };
    // Frames arrive every 100 ms. A 1.9 s span gives no fps figure, while 2.0 s and 3.5 s do, with
    // a mean of 10 frames per second.
    for (const Case& c : {Case{1'900'000'000, std::nullopt}, Case{2'000'000'000, 2}, Case{3'500'000'000, 3}}) {
        ParsedTrace t;
        for (std::uint64_t ts = 0; ts <= c.span_ns; ts += 100'000'000) t.frame_e2e.push_back({std::nullopt, ts, 0});
        // A final frame is added when the span is not a multiple of 100 ms, so the last timestamp
        // equals span_ns.
        if (t.frame_e2e.back().timestamp_ns != c.span_ns) t.frame_e2e.push_back({std::nullopt, c.span_ns, 0});
        const auto m = build_timing_metrics(t);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->fps.has_value(), c.buckets.has_value());
        if (m->fps) {
            EXPECT_EQ(m->fps->mean, 10.0);
        }
    }

    ParsedTrace t;
    // 25 ops with totals of 0..24 ms plus a second 24 ms op. The top 20 are kept largest first,
    // and the tied op24 stays ahead of op24b.
    for (int i = 0; i < 25; ++i) t.backend_ops.push_back({"op" + std::to_string(i), static_cast<std::uint64_t>(i) * 1'000'000});
    t.backend_ops.push_back({"op24b", 24'000'000});
    // Window 0 lasts 1000 ns and the rest 2 ms. After trimming to 15, the mean is exactly 2.0, so
    // the short one is among those cut.
    for (std::uint64_t i = 0; i < 25; ++i) t.stage_slices.push_back({i, "capture", i * 10, i * 10 + (i == 0 ? 1000 : 2'000'000)});
    const auto m = build_timing_metrics(t);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->top_ops.size(), 20U);
    EXPECT_EQ(m->top_ops[0].name, "op24");
    EXPECT_EQ(m->top_ops[1].name, "op24b");
    EXPECT_EQ(m->top_ops[0].total_ms, 24.0);
    ASSERT_EQ(m->stages.size(), 1U);
    EXPECT_EQ(m->stages.entries[0].second.count, 15U);  // trimmed
    EXPECT_EQ(m->stages.entries[0].second.mean, 2.0);
    EXPECT_FALSE(build_timing_metrics(ParsedTrace{}).has_value());
}

TEST(Sections, InlineTimingAndDeployment) {
    StageTimingSummary s;
    s.latency_summary = SummaryStats{3, 1.23456, 2.34567, 3, 3, 1, 3, 6};
    // Throughput needs both a bottleneck stage and stage rows; either alone leaves it unset.
    EXPECT_FALSE(build_inline_timing(s).throughput.has_value());
    s.bottleneck_stage = "capture";
    EXPECT_FALSE(build_inline_timing(s).throughput.has_value());
    s.stages.push_back(StageThroughputRow{"capture", 0.123456, 2, 3.14159, 318.30989, 1.23456, true, false,
                                          ParallelismBasis::MeasuredOverlap});
    const InlineTiming t = build_inline_timing(s);
    EXPECT_EQ(t.latency_summary->p50, t.latency_summary->median);
    // Latencies round to four decimals, so 2.34567 becomes 2.3457, and p50 repeats the median.
    EXPECT_EQ(t.latency_summary->median, 2.3457);
    const StageThroughput& st = t.throughput->stages.entries[0].second;
    // Throughput rounds to two decimals (318.30989 to 318.31) and utilization to four (0.123456 to
    // 0.1235).
    EXPECT_EQ(st.throughput_fps, 318.31);
    EXPECT_EQ(st.utilization, 0.1235);
    EXPECT_EQ(st.basis, "measured_overlap");

    DeploymentAnalysis a;
    DeploymentReport r5, r1;
    r5.score_threshold = 0.5;
    r1.score_threshold = 0.1;
    r5.per_class.resize(5);
    r5.per_class[1].gt = 1;
    r5.per_class[3].tp = 1;
    r5.per_class[4].fn = 1;
    r5.per_class[0].precision = 0.33333333333;  // all counts zero: left out
    r1.totals.precision = 0.33333333333;
    a.reports = {r5, r1};
    const std::vector<std::string> names = {"a", "b", "c"};
    // Reports are keyed by threshold to two decimals and ordered ascending, so 0.10 comes first
    // though added second. Totals round to six decimals.
    const DeploymentMetrics d = build_deployment_metrics(a, names);
    ASSERT_EQ(d.score_thresholds.size(), 2U);
    EXPECT_EQ(d.score_thresholds.entries[0].first, "0.10");
    EXPECT_EQ(d.score_thresholds.entries[0].second.totals.precision, 0.333333);
    std::vector<std::string> classes;
    for (const auto& [k, v] : d.score_thresholds.entries[1].second.per_class.entries) classes.push_back(k);
    // Per-class rows whose counts are all zero are dropped. Indices 3 and 4 lie past the three
    // names and are keyed by their number.
    EXPECT_EQ(classes, (std::vector<std::string>{"b", "3", "4"}));
}

}  // namespace
}  // namespace velmora::metrics
