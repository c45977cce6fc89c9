// Re-scoring a run's files for a Studio session, against the fake: the session is fetched, the
// analysis stage goes running, the charts written under the output directory are uploaded in order
// (with the bytes on disk), the metrics go up and the analysis completes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tests/run_program.hpp"
#include "app/tests/sample_suite.hpp"
#include "fake_studio/fake_studio.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using client::testing::FakeStudio;
using Json = nlohmann::json;

// One FakeStudio is shared by every test in the suite. It is created after the base set-up and
// deleted before the base tear-down, so the fake never outlives the suite's directory.
class PublishRescored : public app::testing::SampleSuite<"velmora-publish-", 5> {
  protected:
    using Base = app::testing::SampleSuite<"velmora-publish-", 5>;
    static void SetUpTestSuite() {
        Base::SetUpTestSuite();
        fake_ = new FakeStudio();
    }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
        Base::TearDownTestSuite();
    }
    // Environment for the Studio run: a token expiring 86400 seconds from now, URL and CA file
    // pointing at the fake, and no retries so a failing call fails at once. HOME and the cache
    // live inside the suite directory.
    static std::map<std::string, std::optional<std::string>> env() {
        const std::string token = client::testing::make_token(R"({"server":"test","username":"u","exp":)" +
                                                              std::to_string(std::time(nullptr) + 86400) + "}");
        return {{"NO_COLOR", "1"},          {"VELMORA_OUTPUT_OWNER", std::nullopt},
                {"TOKEN", token},           {"URL", fake_->url()},
                {"SSL_CERT_FILE", fake_->ca_file().string()}, {"VELMORA_MAX_RETRIES", "0"},
                {"HOME", (*dir_ / "home").string()},          {"VELMORA_CACHE", (*dir_ / "cache").string()}};
    }
    inline static FakeStudio* fake_ = nullptr;
};

std::string call_name(const Json& r) {
    if (r["query"] == "method=val.data.upload") {
        for (const auto& part : r["parts"]) {
            if (part["name"] == "file") return "upload " + part["filename"].get<std::string>();
        }
    }
    const auto body = Json::parse(r["body"].get<std::string>());
    std::string name = body["method"];
    if (name == "status.update") {
        const auto& p = body["params"];
        name += " " + p["stage"].get<std::string>() + " " + p["status"].get<std::string>() + " " +
                p["message"].get<std::string>() + " " + std::to_string(p["percentage"].get<int>());
    }
    return name;
}

TEST_F(PublishRescored, ChartsThenMetricsThenAnalysisComplete) {
    ASSERT_TRUE(fake_->running());
    const auto run = *dir_ / "run";
    const auto out = *dir_ / "rescored";
    const auto truth = (*dir_ / "sample" / "ground_truth.parquet").string();
    // A local run without Studio first writes the predictions and trace that the session run
    // re-scores.
    const auto local = app::testing::run_program(
        {{"validate", "-m", (*dir_ / "sample" / "model.onnx").string(), "--images", (*dir_ / "sample" / "images").string(),
          "--ground-truth", truth, "-o", run.string()},
         {{"NO_COLOR", "1"}, {"VELMORA_OUTPUT_OWNER", std::nullopt}},
         *dir_});
    ASSERT_EQ(local.status, 0) << local.err;
    // Cleared so that only the session run's requests are compared below.
    fake_->reset();
    const auto result = app::testing::run_program(
        {{"validate", "--session-id", "v-1f", "--predictions", (run / "predictions.parquet").string(), "--trace",
          (run / "trace.pftrace").string(), "--ground-truth", truth, "-o", out.string()},
         env(),
         *dir_});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Validation metrics published to Studio session v-1f\n"), std::string::npos);
    EXPECT_NE(result.out.find("View details: " + fake_->url() + "/validation/v-1f/details\n"), std::string::npos)
        << result.out;

    std::vector<std::string> charts;
    // Lists what the session run actually wrote, to match against the uploads.
    for (const auto& entry : fs::directory_iterator(out / "charts")) charts.push_back(entry.path().filename());
    ASSERT_FALSE(charts.empty());
    std::vector<std::string> calls;
    std::vector<std::string> uploaded;
    for (const auto& r : fake_->requests()) {
        calls.push_back(call_name(r));
        // Only uploads are checked further: the second part's size must equal the chart file's
        // size on disk.
        if (!calls.back().starts_with("upload ")) continue;
        uploaded.push_back(calls.back().substr(7));
        const auto& part = r["parts"][1];
        EXPECT_EQ(part["size"].get<std::uintmax_t>(), fs::file_size(out / "charts" / uploaded.back()));
        EXPECT_EQ(r["parts"][0]["text"], "31");  // the fake's session id
    }
    // The exact sequence: session fetch, analysis at 0 and 50, each upload in request order,
    // metrics, then analysis complete at 100.
    std::vector<std::string> expected{"validate.session.get",
                                      "status.update analysis running Evaluating predictions 0",
                                      "status.update analysis running Publishing metrics 50"};
    for (const auto& name : uploaded) expected.push_back("upload " + name);
    expected.insert(expected.end(),
                    {"validate.session.metrics", "status.update analysis complete Analysis complete 100"});
    EXPECT_EQ(calls, expected);
    // Comparing sorted lists checks that each chart was uploaded exactly once and nothing else
    // was; order is checked only through `expected` above.
    std::ranges::sort(charts);
    auto sorted = uploaded;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, charts);
}

}  // namespace
}  // namespace velmora::studio
