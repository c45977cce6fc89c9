// Session stage updates and the task status as the fake Studio receives them, and the refused
// session sources that must send nothing at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/run_program.hpp"
#include "fake_studio/fake_studio.hpp"
#include "ops_fixture.hpp"
#include "studio/stages.hpp"
#include "studio/studio_client.hpp"

namespace velmora::studio {
namespace {

using Json = nlohmann::json;

// The shared fake-Studio suite, with the session's TOKEN and URL in the environment.
class SessionStages : public client::testing::StudioOpsTest {
  protected:
    // The id 42 set here is the docker_task_id that every expected call in these tests carries.
    void SetUp() override {
        StudioOpsTest::SetUp();
        env_.set("TOKEN", long_lived_token().c_str());
        env_.set("URL", fake_->url().c_str());
        session_.docker_task.id = 42;
    }
    // Method and params of each logged call, in order.
    static std::vector<Json> calls() {
        // Only requests to "/api" count, each body parsed as JSON; a call with no params is
        // recorded with a null params value, so it compares unequal to an empty object.
        std::vector<Json> out;
        for (const auto& r : fake_->requests()) {
            if (r["path"] != "/api") continue;
            const auto body = Json::parse(r["body"].get<std::string>());
            out.push_back({{"method", body["method"]}, {"params", body.value("params", Json())}});
        }
        return out;
    }
    // Builds the expected status.update call with the fixture's task id fixed at 42, so each
    // expected line only varies in stage, status, message and percentage.
    static Json update(const char* stage, const char* status, const std::string& message, int percent) {
        return {{"method", "status.update"},
                {"params",
                 {{"docker_task_id", 42}, {"stage", stage}, {"status", status}, {"message", message},
                  {"percentage", percent}}}};
    }

    client::ValidationSession session_;
};

// Checks the exact call sequence: the task status, the four-stage declaration, one pending update
// per stage in declared order, then the explicit updates. The nullptr call with percent 50 must
// leave no trace in the log.
TEST_F(SessionStages, DeclaredPendingThenUpdatedInTheOrderGiven) {
    auto client = studio_client_from_env();
    ASSERT_TRUE(client) << client.error().format_chain();
    ASSERT_TRUE(update_task_status("running", *client, session_));
    ASSERT_TRUE(init_session_stages(*client, session_));
    ASSERT_TRUE(set_session_stage(session_, "inference", "running", "Running inference pipeline", 0));
    mark_analysis_running("Evaluating predictions", &session_, 0);
    mark_analysis_running("Publishing metrics", nullptr, 50);  // no session: nothing is sent
    // The failure update joins the context and the inner error as "Validation failed: inner" and
    // still sends percentage 0.
    const Result<int> failed = mark_analysis_failed(Result<int>(std::unexpected(
                                                        ErrorReport("inner").context("Validation failed"))),
                                                    &session_);
    // The failed result is passed back unchanged as an error after the stage update is sent.
    EXPECT_FALSE(failed);
    const std::vector<Json> expected{
        {{"method", "docker.update.status"}, {"params", {{"docker_task_id", 42}, {"status", "running"}}}},
        {{"method", "status.stages"},
         {"params",
          {{"docker_task_id", 42},
           {"stages", Json::array({{{"download", "Download Assets"}}, {{"inference", "Run Inference"}},
                                   {{"upload", "Upload Results"}}, {{"analysis", "Run Analysis"}}})}}}},
        update("download", "pending", "Pending", 0),
        update("inference", "pending", "Pending", 0),
        update("upload", "pending", "Pending", 0),
        update("analysis", "pending", "Pending", 0),
        update("inference", "running", "Running inference pipeline", 0),
        update("analysis", "running", "Evaluating predictions", 0),
        update("analysis", "error", "Validation failed: inner", 0),
    };
    // Whole-vector equality, so an extra, missing or reordered call fails the test.
    EXPECT_EQ(calls(), expected);
}

TEST_F(SessionStages, FailedDeclarationSendsNoPendingUpdates) {
    // Only the first "/api" request gets the 503 with an HTML body, which is the status.stages
    // declaration itself.
    fake_->push_faults("/api", Json::array({{{"status", 503}, {"body", "<html>"}}}));
    auto client = studio_client_from_env();
    ASSERT_TRUE(client);
    const auto declared = init_session_stages(*client, session_);
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().display(), "Failed to set session stages");
    // A count of one means the refused declaration was logged and no pending stage updates
    // followed it.
    EXPECT_EQ(calls().size(), 1U);
}

// Each case runs the whole program through validate and must fail on its arguments before any
// request reaches the fake Studio.
TEST_F(SessionStages, RefusedSourcesSendNothing) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    const Case cases[] = {
        {{"--session-id", "v-1f", "--model", "m.onnx"}, {}, "Error: --model cannot be combined with --session-id"},
        {{}, {}, "Error: Provide one of: --session-id, --training-session, or --model"},
        {{"--session-id", "1f"}, {}, "Error: Invalid validation session ID format (expected v-{hex})"},
        {{"--session-id", "v-1f"}, {{"URL", std::nullopt}}, "Error: --token requires --url (Studio base URL)"},
        {{"--session-id", "v-1f", "--annotation-set", "1f"}, {}, "Error: Invalid --annotation-set id: 1f"},
        {{"--session-id", "v-1f", "--images", "/tmp", "--validation", "after"}, {},
         "Error: --validation after was requested, but --images overrides the session dataset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Clears the logged requests so that each case's emptiness check covers only its own run.
        fake_->reset();
        // emplace never overwrites a key, so a case's own entry, such as URL mapped to nullopt to
        // remove it, wins over the defaults added here.
        auto env = c.env;
        env.emplace("NO_COLOR", "1");
        env.emplace("VELMORA_CACHE", (home_.path() / "cache").string());
        auto args = c.args;
        args.insert(args.begin(), "validate");
        args.insert(args.end(), {"-o", (home_.path() / "out").string()});
        const auto result = app::testing::run_program({args, env, {}});
        EXPECT_EQ(result.status, 1);
        // The error must start a line of stderr; earlier lines may come before it.
        EXPECT_NE(result.err.find("\n" + c.error), std::string::npos) << result.err;
        EXPECT_TRUE(calls().empty());
    }
}

}  // namespace
}  // namespace velmora::studio
