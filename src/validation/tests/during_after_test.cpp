// The two validation roads on one real run of the generated sample: the worker fed by the session's
// validation sink while the run goes, and offline validation of the predictions.parquet that the
// same run wrote. They must agree exactly; DuckDB and the run's trace check the figures from outside.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "app/bench.hpp"
#include "app/tests/duckdb_read.hpp"
#include "app/tests/sample_suite.hpp"
#include "logging/logging.hpp"
#include "validation/pipeline_thread.hpp"
#include "validation/tests/eval_compare.hpp"
#include "validation/worker.hpp"
#include "velmora/metrics/dataset/loader.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/metrics/sections.hpp"
#include "velmora/validator/results.hpp"
#include "velmora/validator/system_collector.hpp"
#include "velmora/validator/validate.hpp"

// ONNX Runtime, loaded into this test program, keeps a small allocation of its own until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace velmora::validation {
namespace {

namespace fs = std::filesystem;
namespace vp = velmora::vision_pipeline;
namespace m = velmora::metrics;

struct RoadResults {
    validator::ValidationSummary during;
    validator::ValidationSummary after;
    std::vector<vp::system::SystemSample> samples;           // what the collector received
    std::vector<vp::system::SystemSample> recorded_samples;  // what the run recorded and traced
};

// The worker as the Studio workflow starts it, for the ground truth's "val" group.
Result<SpawnedValidation> start_worker(const fs::path& truth, MetadataReceiver metadata) {
    auto table = m::open_eval_file(truth.string());
    if (!table) return std::unexpected(std::move(table).error());
    auto categories = m::build_categories(*table);
    if (!categories) return std::unexpected(std::move(categories).error());
    auto index = m::ground_truth_index(*table, *categories, "val");
    if (!index) return std::unexpected(std::move(index).error());
    WorkerInputs inputs{categories->names(), *categories, m::table_has_instance_masks(*table)};
    return spawn_validation_worker(std::move(*index), std::move(metadata), std::move(inputs));
}

// Profiles the sample in this process (trace layers installed), validating while it runs.
Result<RoadResults> run_both_roads(const fs::path& sample, const fs::path& run) {
    auto trace = logging::open_trace_output(run);
    if (!trace) return std::unexpected(std::move(trace).error());
    // From here the metadata sender goes to the run at once, so the worker is never left waiting.
    auto [metadata_tx, metadata_rx] = engine_metadata_channel();
    auto spawned = start_worker(sample / "ground_truth.parquet", std::move(metadata_rx));
    if (!spawned) return std::unexpected(std::move(spawned).error());

    cli::BenchInternalArgs args;
    args.model = sample / "model.onnx";
    args.images = sample / "images";
    args.profile.output = run;
    validator::SystemCollector collector;
    std::optional<std::expected<vp::RunResult, vp::PipelineError>> ran;
    {
        const log::ScopedLayers layers(trace->layers);
        ran = studio_pipeline_thread(app::bench_session_config(args),
                                     std::make_unique<ValidationSink>(std::move(spawned->sink)),
                                     std::move(metadata_tx), collector);
    }
    if (auto closed = trace->guard.close(); !closed) return std::unexpected(std::move(closed).error());
    if (!*ran) return std::unexpected(ran->error().to_general());
    if ((**ran).fatal_error) return std::unexpected((**ran).fatal_error->to_general());

    RoadResults roads;
    auto during = summarize_validation(std::move(spawned->handle));
    if (!during) return std::unexpected(std::move(during).error());
    roads.during = std::move(*during);
    auto after =
        validator::validate_predictions(run / "predictions.parquet", sample / "ground_truth.parquet", "val");
    if (!after) return std::unexpected(std::move(after).error());
    roads.after = std::move(*after);
    roads.samples = collector.take();
    roads.recorded_samples = std::get<vp::FullPipelineReport>((**ran).report).system_samples;
    return roads;
}

class DuringAfter : public app::testing::SampleSuite<"velmora-during-after-", 1> {
  protected:
    using Base = app::testing::SampleSuite<"velmora-during-after-", 1>;
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        if (!ready_ || !fs::exists("/usr/local/lib/libonnxruntime.so.1")) return;
        auto roads = run_both_roads(*dir_ / "sample", *dir_ / "run");
        ready_ = roads.has_value();
        if (!roads) {
            failure_ = new std::string(roads.error().format_chain());
            return;
        }
        roads_ = new RoadResults(std::move(*roads));
    }
    static void TearDownTestSuite() {
        delete roads_;
        delete failure_;
        roads_ = nullptr;
        failure_ = nullptr;
        Base::TearDownTestSuite();
    }
    const char* not_ready() const override {
        return failure_ != nullptr ? failure_->c_str() : "make-sample failed";
    }

    static fs::path run_dir() { return *dir_ / "run"; }

    inline static RoadResults* roads_ = nullptr;
    inline static std::string* failure_ = nullptr;
};

// The payload's sections that both roads must write byte for byte alike.
std::string accuracy_yaml(const validator::ValidationSummary& summary) {
    const auto full = validator::build_validation_results(summary, {}, std::chrono::nanoseconds{0},
                                                          summary.elapsed, false, std::nullopt);
    m::MetricsPayload sections;
    sections.detection = full.detection;
    sections.deployment = full.deployment;
    auto yaml = sections.to_yaml();
    EXPECT_TRUE(yaml);
    return yaml.value_or("");
}

TEST_F(DuringAfter, BothRoadsGiveTheSameEvaluationCountersAndYaml) {
    const auto& during = roads_->during;
    const auto& after = roads_->after;
    EXPECT_EQ(during.results.image_count, 22u);
    testing::expect_same_results(during.results, after.results);
    EXPECT_EQ(during.predictions_missing_gt_image, after.predictions_missing_gt_image);
    EXPECT_EQ(during.unresolved_categories, after.unresolved_categories);
    EXPECT_EQ(during.gt_missing_size, after.gt_missing_size);
    // The shared setting: curves, and matches at both thresholds.
    EXPECT_FALSE(during.results.detection.pr_curves.empty());
    ASSERT_TRUE(during.results.deployment);
    for (const auto& report : during.results.deployment->reports) EXPECT_FALSE(report.matches.empty());

    const std::string yaml = accuracy_yaml(during);
    EXPECT_EQ(yaml, accuracy_yaml(after));
    EXPECT_NE(yaml.find("detection:"), std::string::npos);
    EXPECT_NE(yaml.find("deployment:"), std::string::npos);
}

TEST_F(DuringAfter, DeploymentCountsMatchWhatDuckDbCountsInTheFiles) {
    if (auto why = app::testing::duckdb_unavailable()) GTEST_SKIP() << *why;
    std::string truths;
    ASSERT_TRUE(
        app::testing::duckdb_select(*dir_ / "sample" / "ground_truth.parquet", "count(box2d)", truths))
        << truths;
    std::string scored;
    ASSERT_TRUE(app::testing::duckdb_select(run_dir() / "predictions.parquet",
                                            "count(*) FILTER (WHERE round(box2d_score::DOUBLE, 6) >= 0.1), "
                                            "count(*) FILTER (WHERE round(box2d_score::DOUBLE, 6) >= 0.5)",
                                            scored))
        << scored;
    EXPECT_EQ(truths, "109");
    EXPECT_EQ(scored, "220 91");

    const auto& reports = roads_->during.results.deployment->reports;
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) EXPECT_EQ(std::to_string(report.totals.gt), truths);
    EXPECT_EQ(std::to_string(reports[0].totals.tp + reports[0].totals.cfp + reports[0].totals.lfp) + " " +
                  std::to_string(reports[1].totals.tp + reports[1].totals.cfp + reports[1].totals.lfp),
              scored);
}

TEST_F(DuringAfter, SystemSectionFromSamplesAgreesWithTheTraceOfTheSameRun) {
    // The collector receives the run's samples in order. The pipeline records (and traces) the
    // samples it drains after the last frame without sending them as events, so the collector may
    // lack one at the end; the section is therefore built from the run's recorded list, of which the
    // collector's is the start.
    const auto& collected = roads_->samples;
    const auto& recorded = roads_->recorded_samples;
    ASSERT_FALSE(collected.empty());
    ASSERT_LE(collected.size(), recorded.size());
    EXPECT_LE(recorded.size() - collected.size(), 1u);
    for (std::size_t i = 0; i < collected.size(); ++i) {
        EXPECT_EQ(collected[i].timestamp_ns, recorded[i].timestamp_ns) << i;
        EXPECT_EQ(collected[i].memory_used_bytes, recorded[i].memory_used_bytes) << i;
    }
    const auto from_samples = validator::build_system_section(recorded);
    auto trace = m::read_perfetto_trace(run_dir() / "trace.pftrace");
    ASSERT_TRUE(trace) << trace.error().format_chain();
    const auto from_trace = m::build_system_metrics(*trace);
    ASSERT_TRUE(from_samples);
    ASSERT_TRUE(from_trace);

    struct Group {
        const char* name;
        const std::optional<m::OrderedMap<m::SourceStats>>* samples;
        const std::optional<m::OrderedMap<m::SourceStats>>* trace;
        double quantum;  // the trace writes these figures to this step
    };
    // Power and temperatures need sensors this machine may lack; where present they are compared too.
    const Group groups[] = {{"cpu", &from_samples->cpu, &from_trace->cpu, 0.1},
                            {"mem", &from_samples->mem, &from_trace->mem, 1.0},
                            {"temp", &from_samples->temp, &from_trace->temp, 1.0}};
    for (const auto& g : groups) {
        SCOPED_TRACE(g.name);
        ASSERT_EQ(g.samples->has_value(), g.trace->has_value());
        if (!g.samples->has_value()) continue;
        const auto& a = (*g.samples)->entries;
        const auto& b = (*g.trace)->entries;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].first, b[i].first);
            EXPECT_EQ(a[i].second.count, b[i].second.count) << a[i].first;
            EXPECT_LE(std::abs(a[i].second.mean - b[i].second.mean), g.quantum) << a[i].first;
        }
    }
}

}  // namespace
}  // namespace velmora::validation
