// The whole program on a detector whose output carries +Inf in some scores and box widths: the run
// succeeds, warns once with the count of dropped candidates, and its predictions table holds no
// value that is not finite.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/tests/duckdb_read.hpp"
#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;
using testing::count_of;
using testing::quote;
using testing::run_program;

// Fixture over one prepared directory, `dir_`, that all its tests share. `ready_` records whether
// that preparation worked, and `not_ready` gives the text for when it did not.
class NonFinite : public testing::SampleSuite<"velmora-non-finite-", 3> {
  protected:
    static void SetUpTestSuite() {
        SampleSuite::SetUpTestSuite();
        if (!ready_) return;
        // The script at VELMORA_INF_MODEL is given the sample model and the path for `inf.onnx`.
        // Both its output streams go to /dev/null, so only its exit status is left to judge it by.
        const std::string cmd = "/usr/bin/python3 " + quote(VELMORA_INF_MODEL) + " " +
                                quote((*dir_ / "sample/model.onnx").string()) + " " +
                                quote((*dir_ / "inf.onnx").string()) + " >/dev/null 2>&1";
        // A nonzero exit from the shell leaves `ready_` false, with no further detail.
        ready_ = std::system(cmd.c_str()) == 0;
    }
    void SetUp() override {
        SampleSuite::SetUp();
        // Stops here when the base set-up skipped or failed, so the DuckDB check runs only for a
        // test that is otherwise ready.
        if (IsSkipped() || HasFatalFailure()) return;
        // Without DuckDB the predictions table cannot be read back, so the test is skipped, not
        // failed.
        if (auto missing = testing::duckdb_unavailable()) GTEST_SKIP() << *missing;
    }
    const char* not_ready() const override { return "make-sample or the Inf model failed"; }
};

TEST_F(NonFinite, CandidatesWithInfinityNeverReachTheTable) {
    const fs::path out = *dir_ / "out";
    const auto result = run_program({{"bench-internal", "--model", (*dir_ / "inf.onnx").string(), "--images",
                                      (*dir_ / "sample/images").string(), "-o", out.string()},
                                     {},
                                     {}});
    ASSERT_EQ(result.status, 0) << result.err;
    // Exactly one match: the dropped candidates are reported in one summary line with their count,
    // not one line per candidate.
    EXPECT_EQ(count_of(result.err, "detection candidate(s) with a non-finite score or box (the model output Inf or NaN)"),
              1U)
        << result.err;
    // A "complete" event shows the pipeline reached its end, not just that the process exited with
    // 0.
    EXPECT_NE(result.err.find("PROF:{\"type\":\"complete\""), std::string::npos);

    std::string read;
    // The query returns two numbers: all rows, and rows where the score or any of the four box
    // values is not finite. DuckDB lists are indexed from 1, so `box2d[1]` to `box2d[4]` cover the
    // whole box.
    testing::duckdb_select(out / "predictions.parquet",
                           "count(*), count(*) FILTER (WHERE NOT isfinite(box2d_score) OR NOT isfinite(box2d[1]) OR "
                           "NOT isfinite(box2d[2]) OR NOT isfinite(box2d[3]) OR NOT isfinite(box2d[4]))",
                           read);
    std::istringstream counts(read);
    // Both start at -1 so that output that does not parse fails both checks below: -1 is not above
    // 0, and it is not 0.
    long rows = -1, non_finite = -1;
    counts >> rows >> non_finite;
    // A positive row count keeps a zero below from passing on an empty table.
    EXPECT_GT(rows, 0) << counts.str();
    EXPECT_EQ(non_finite, 0) << counts.str();
}

}  // namespace
}  // namespace velmora::app
