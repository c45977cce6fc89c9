// Offline validation of a real run: the generated sample profiled by the program with ONNX Runtime.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures.hpp"
#include "velmora/columnar/ipc.hpp"
#include "velmora/validator/results.hpp"
#include "velmora/validator/validate.hpp"

namespace velmora::validator {
namespace {

// Wraps the text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen). This way a path containing spaces or quotes reaches the command as a
// single argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Makes the sample (seed 1, as scripts/run.sh does) and profiles it once per suite.
class SampleRun : public ::testing::Test {
  protected:
    // The work directory is named after the process id, so separate test processes do not collide.
    // The sample is generated and profiled once for the whole suite, and ready_ records whether
    // both commands succeeded.
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("velmora-validator-sample-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*dir_);
        const std::string sample = (*dir_ / "sample").string();
        const std::string make = "/usr/bin/python3 " + quote(VELMORA_MAKE_SAMPLE) + " --output " +
                                 quote(sample) + " --seed 1 --table-tool " + quote(VELMORA_SAMPLE_TABLE) +
                                 " >/dev/null 2>&1";
        const std::string run = quote(VELMORA_PROFILER_EXE) + " bench-internal --model " +
                                quote(sample + "/model.onnx") + " --images " + quote(sample + "/images") +
                                " -o " + quote((*dir_ / "run").string()) + " >/dev/null 2>&1";
        // The library check comes first, and && stops at the first false step, so without ONNX
        // Runtime neither command is run.
        ready_ = std::filesystem::exists("/usr/local/lib/libonnxruntime.so.1") &&
                 std::system(make.c_str()) == 0 && std::system(run.c_str()) == 0;
    }
    // Removes the whole temporary tree, including both the generated sample and the profiler
    // output.
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
    }
    // A missing ONNX Runtime skips every test; any other set-up failure fails each test with the
    // same message.
    void SetUp() override {
        if (!std::filesystem::exists("/usr/local/lib/libonnxruntime.so.1"))
            GTEST_SKIP() << "ONNX Runtime is not installed";
        ASSERT_TRUE(ready_) << "making or profiling the sample failed";
    }
    static std::filesystem::path predictions() { return *dir_ / "run" / "predictions.parquet"; }
    static std::filesystem::path truth() { return *dir_ / "sample" / "ground_truth.parquet"; }

    inline static std::filesystem::path* dir_ = nullptr;
    inline static bool ready_ = false;
};

// Rounding to three decimals lets accuracy figures from the run be compared exactly with short
// literals.
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

// These figures come from the seed-1 sample: 22 images and 109 ground-truth boxes, evaluated with
// the default setting.
TEST_F(SampleRun, DefaultSettingGivesTheRunsAccuracy) {
    const auto s = validate_predictions(predictions(), truth(), "val");
    ASSERT_TRUE(s) << s.error().format_chain();
    EXPECT_EQ(s->results.image_count, 22u);
    EXPECT_EQ(round3(s->results.detection.summary.AP), 0.916);
    EXPECT_EQ(s->gt_missing_size, 0u);
    EXPECT_EQ(s->predictions_missing_gt_image, 0u);
    EXPECT_FALSE(s->results.detection.pr_curves.empty());

    ASSERT_TRUE(s->results.deployment);
    const auto& reports = s->results.deployment->reports;
    ASSERT_EQ(reports.size(), 2u);
    struct Expected {
        double threshold, precision, recall;
        std::uint64_t scored;  // prediction rows scored at or above the threshold
    };
    // At threshold 0.1, 220 prediction rows are scored; at 0.5, only 91 are. This is why precision
    // rises to 1.0 while recall drops from 0.982 to 0.835.
    const Expected expected[] = {{0.1, 0.486, 0.982, 220}, {0.5, 1.0, 0.835, 91}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& totals = reports[i].totals;
        EXPECT_DOUBLE_EQ(reports[i].score_threshold, expected[i].threshold);
        EXPECT_EQ(round3(totals.precision), expected[i].precision) << expected[i].threshold;
        EXPECT_EQ(round3(totals.recall), expected[i].recall) << expected[i].threshold;
        EXPECT_EQ(totals.gt, 109u);
        // True positives plus both kinds of false positives account for every scored row.
        EXPECT_EQ(totals.tp + totals.cfp + totals.lfp, expected[i].scored);
        EXPECT_FALSE(reports[i].matches.empty()) << "matches are collected";
    }

    // Built with no system samples and no concurrency report; the resulting payload must still
    // convert to YAML.
    const auto payload =
        build_validation_results(*s, {}, std::chrono::nanoseconds{0}, s->elapsed, true, std::nullopt);
    ASSERT_TRUE(payload.deployment);
    EXPECT_EQ(payload.deployment->unknown_label_count, 0u);
    EXPECT_TRUE(payload.to_yaml());
}

// Removes the size column from the ground truth and writes the rest as Arrow IPC. Sizes backfilled
// from the predictions must then reproduce the same AP, AR100 and true-positive count as the sized
// file.
TEST_F(SampleRun, GroundTruthWithoutSizesTakesThemFromThePredictions) {
    auto raw = read_raw_eval_table(truth());
    ASSERT_TRUE(raw) << raw.error().format_chain();
    auto& columns = raw->columns();
    std::erase_if(columns, [](const columnar::Column& c) { return c.name == "size"; });
    // The table is rebuilt from the columns that remain after erase_if has dropped "size".
    auto unsized = columnar::Table::create(columns);
    ASSERT_TRUE(unsized);
    const testing::TempDir dir("unsized");
    ASSERT_TRUE(columnar::write_ipc_file(*unsized, (dir / "gt.arrow").string()));

    const auto with_sizes = validate_predictions(predictions(), truth(), "val");
    const auto backfilled = validate_predictions(predictions(), dir / "gt.arrow", "val");
    ASSERT_TRUE(with_sizes && backfilled);
    EXPECT_EQ(backfilled->gt_missing_size, 0u);
    const auto& a = with_sizes->results.detection.summary;
    const auto& b = backfilled->results.detection.summary;
    EXPECT_EQ(a.AP, b.AP);
    EXPECT_EQ(a.AR100, b.AR100);
    EXPECT_EQ(with_sizes->results.deployment->reports[0].totals.tp,
              backfilled->results.deployment->reports[0].totals.tp);
}

}  // namespace
}  // namespace velmora::validator
