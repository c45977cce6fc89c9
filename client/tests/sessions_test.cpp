#include "velmora/client/sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ops_fixture.hpp"

namespace velmora::client::testing {
namespace {

using Json = nlohmann::json;
using SessionsTest = StudioOpsTest;

Json reply_with(const std::string& result) {
    return {{"body", R"({"jsonrpc":"2.0","id":"0","result":)" + result + "}"}};
}

// Each call as one outcome: none on success, else the error's variant name.
using Call = std::function<std::optional<std::string>(const Client&)>;

template <class T>
std::optional<std::string> outcome(const std::expected<T, ClientError>& r) {
    if (r) return std::nullopt;
    return std::string(r.error().name());
}

TEST_F(SessionsTest, SessionAndStageCallsSendTheirParamsAndReadTheirReplies) {
    const Call training = [](const Client& c) {
        auto s = training_session(c, TrainingSessionID{31});
        if (s) {
            EXPECT_EQ(s->id, 31u);
            EXPECT_EQ(s->params.dataset_params.val_group_name, "val");
            EXPECT_EQ(s->docker_task.id, 42u);
        }
        return outcome(s);
    };
    const Call artifacts = [](const Client& c) {
        auto a = training_session_artifacts(c, TrainingSessionID{31});
        if (a && !a->empty()) {
            EXPECT_EQ(a->front().name, "best.onnx");
            EXPECT_EQ(a->front().model_type, "onnx");
        }
        return outcome(a);
    };
    const Call stage = [](const Client& c) {
        return outcome(update_stage(c, 42, "download", "running", "m", 50));
    };
    const Json training_params = {{"trainer_session_id", 31}};
    const Json artifact_params = {{"training_session_id", 31}};
    const Json stage_params = {{"docker_task_id", 42},
                               {"stage", "download"},
                               {"status", "running"},
                               {"message", "m"},
                               {"percentage", 50}};
    const std::string task =
        R"({"id":42,"name":"t","type":"validation","status":"running","manage_type":null,"instance_type":"local","date":"2024-05-01T10:20:30Z"})";
    struct Case {
        const char* what;
        Json fault;
        const Call* call;
        const char* method;
        const Json* params;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"training session", Json::object(), &training, "trainer.session.get", &training_params,
         std::nullopt},
        {"training session null result", reply_with("null"), &training, "trainer.session.get",
         &training_params, "InvalidResponse"},
        {"training session without its task",
         reply_with(
             R"({"id":31,"trainer_id":17,"model":"m","name":"n","description":"","params":{"model_params":{},"dataset_params":{"dataset_id":1,"annotation_set_id":2,"train_group_name":"a","val_group_name":"b"}}})"),
         &training, "trainer.session.get", &training_params, "JsonError"},
        {"artifacts", Json::object(), &artifacts, "trainer.get_artifacts", &artifact_params, std::nullopt},
        {"no artifacts", reply_with("[]"), &artifacts, "trainer.get_artifacts", &artifact_params,
         std::nullopt},
        {"artifact with a snake-case key", reply_with(R"([{"name":"best.onnx","model_type":"onnx"}])"),
         &artifacts, "trainer.get_artifacts", &artifact_params, "JsonError"},
        {"stage update", reply_with(task), &stage, "status.update", &stage_params, std::nullopt},
        {"stage update null result", reply_with("null"), &stage, "status.update", &stage_params,
         "InvalidResponse"},
        {"stage update true result", reply_with("true"), &stage, "status.update", &stage_params, "JsonError"},
        {"stage update error object",
         Json{{"body", R"({"jsonrpc":"2.0","id":"0","error":{"code":-32000,"message":"no task"}})"}}, &stage,
         "status.update", &stage_params, "RpcError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->reset();
        fake_->push_faults("/api", Json::array({c.fault}));
        EXPECT_EQ((*c.call)(client()), c.error);
        const auto requests = fake_->requests();
        ASSERT_EQ(requests.size(), 1u);
        const Json body = Json::parse(requests[0]["body"].get<std::string>());
        EXPECT_EQ(body["method"], c.method);
        EXPECT_EQ(body["params"], *c.params);
    }
}

}  // namespace
}  // namespace velmora::client::testing
