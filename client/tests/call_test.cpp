#include "velmora/client/call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ops_fixture.hpp"
#include "velmora/client/sessions.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::client::testing {
namespace {

using Json = nlohmann::json;
using CallTest = StudioOpsTest;

// Expires in 50 minutes (one token for the whole run, so rows can compare it).
const std::string& near_expiry_token() {
    static const std::string token =
        make_token(R"({"server":"test","username":"u","exp":)" + std::to_string(std::time(nullptr) + 3000) + "}");
    return token;
}

Json envelope(const std::string& members) { return Json{{"body", R"({"jsonrpc":"2.0",)" + members + "}"}}; }
const std::string kSession = R"("result":{"id":31,"description":"","dataset_id":4096,"experiment_id":17,)"
                             R"("training_session_id":31,"gt_annotation_set_id":5,"params":{"model_params":{},)"
                             R"("validate_params":{"model":"best.onnx"}},"docker_task":{"id":42,"name":"t",)"
                             R"("type":"validation","status":"running","manage_type":null,"instance_type":"local",)"
                             R"("date":"2024-05-01T10:20:30Z"}})";

// One row of the fault table: what the fake is told, what the client must return, and what the
// fake's log must show.
struct Row {
    std::string what;
    Json faults;                                     // for "/api", in order
    std::vector<std::pair<const char*, const char*>> env;
    std::string method = "validate.session.get";     // or "cloud.server.start"
    std::string token;                               // empty: a long-lived one
    std::string variant;                             // empty: success
    std::string text;                                // in the display text
    std::size_t posts = 1;
    std::function<void(const std::vector<Json>&)> check;
};

std::expected<void, ClientError> call(const Client& c, const std::string& method) {
    if (method == "cloud.server.start") {
        NewValidationSessionRequest request;
        request.name = "run";
        request.training_session_id = TrainingSessionID(31);
        auto r = create_validation_session(c, std::move(request));
        if (!r) return std::unexpected(r.error());
        return {};
    }
    auto r = validation_session(c, ValidationSessionID(31));
    if (!r) return std::unexpected(r.error());
    return {};
}

double gap(const std::vector<Json>& r, std::size_t i) {
    return r[i]["time"].get<double>() - r[i - 1]["time"].get<double>();
}

void same_bodies(const std::vector<Json>& r) {
    for (const auto& entry : r) EXPECT_EQ(entry["body"], r[0]["body"]);
    EXPECT_EQ(r[0]["body"], R"({"id":0,"jsonrpc":"2.0","method":"validate.session.get","params":{"validate_session_id":31}})");
    EXPECT_EQ(r[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(r[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(r[0]["headers"]["user-agent"], "Velmora Client");
}

std::vector<Row> fault_table() {
    const Json page = {{"status", 503}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}};
    std::vector<Row> rows = {
        {"503, 503, then a result", Json::array({page, page, envelope(R"("id":"0",)" + kSession)}),
         {{"VELMORA_MAX_RETRIES", nullptr}}, "validate.session.get", "", "", "", 3,
         [](const std::vector<Json>& r) {
             same_bodies(r);
             EXPECT_GE(gap(r, 1), 1.0);
             EXPECT_GE(gap(r, 2), 2.0);
         }},
        {"501 page", Json::array({{{"status", 501}, {"body", "<html>"}}}), {}, "validate.session.get", "",
         "JsonError", "expected value at line 1 column 1", 1, nullptr},
        {"404 page", Json::array({{{"status", 404}, {"body", "<html>"}}}), {}, "validate.session.get", "",
         "JsonError", "expected value at line 1 column 1", 1, nullptr},
        {"a 503 page always, N=2", Json::array({page, page, page}), {{"VELMORA_MAX_RETRIES", "2"}},
         "validate.session.get", "", "JsonError", "expected value at line 1 column 1", 3, same_bodies},
        {"401 envelope", Json::array({{{"status", 401}, {"body", R"({"jsonrpc":"2.0","id":"0","error":{"code":401,"message":"no"}})"}}}),
         {}, "validate.session.get", "", "RpcError", "RPC error 401: no", 1, nullptr},
        {"renewal answered 401",
         Json::array({envelope(R"("id":"0","error":{"code":401,"message":"expired"})")}), {}, "validate.session.get",
         near_expiry_token(), "RpcError", "expired", 1,
         [](const std::vector<Json>& r) {
             EXPECT_EQ(r[0]["body"], R"({"id":0,"jsonrpc":"2.0","method":"auth.refresh","params":{"username":"u"}})");
             EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer " + near_expiry_token());
         }},
        {"slower than the time-out, N=1", Json::array({{{"delay", 2}}, {{"delay", 2}}}),
         {{"VELMORA_TIMEOUT", "1"}, {"VELMORA_MAX_RETRIES", "1"}}, "validate.session.get", "", "HttpError", "", 2,
         nullptr},
        {"cut JSON", Json::array({{{"body", R"({"jsonrpc":"2.0","id":"0","result":{"id":)"}}}), {},
         "validate.session.get", "", "JsonError", "line 1 column", 1, nullptr},
        {"numeric id", Json::array({envelope(R"("id":0,)" + kSession)}), {}, "validate.session.get", "", "JsonError",
         "invalid type: integer `0`, expected a string", 1, nullptr},
        {"another string id", Json::array({envelope(R"("id":"7",)" + kSession)}), {}, "validate.session.get", "", "",
         "", 1, nullptr},
        {"result and error", Json::array({envelope(R"("id":"0","error":{"code":-32000,"message":"x"},)" + kSession)}),
         {}, "validate.session.get", "", "RpcError", "RPC error -32000: x", 1, nullptr},
        {"neither", Json::array({envelope(R"("id":"0")")}), {}, "validate.session.get", "", "InvalidResponse", "", 1,
         nullptr},
        {"302 to an http URL",
         Json::array({{{"status", 302}, {"body", ""}, {"headers", {{"Location", "http://127.0.0.1:1/elsewhere"}}}}}), {},
         "validate.session.get", "", "JsonError", "", 1, nullptr},
        // A create is retried only where the service cannot have acted.
        {"create after 500", Json::array({{{"status", 500}, {"body", "<html>"}}}), {{"VELMORA_MAX_RETRIES", "2"}},
         "cloud.server.start", "", "JsonError", "", 1, nullptr},
        {"create after 503", Json::array({page}), {{"VELMORA_MAX_RETRIES", "2"}}, "cloud.server.start", "", "", "", 2,
         nullptr},
        {"create slower than the time-out", Json::array({{{"delay", 2}}}),
         {{"VELMORA_TIMEOUT", "1"}, {"VELMORA_MAX_RETRIES", "2"}}, "cloud.server.start", "", "HttpError", "", 1,
         nullptr},
        {"create refused", Json::array({envelope(R"("id":"0","error":{"code":403,"message":"read-only"})")}), {},
         "cloud.server.start", "", "PermissionDenied", "cloud.server.start", 1, nullptr},
    };
    for (const char* status : {"500", "502", "504", "408", "429"}) {
        rows.push_back({std::string("one ") + status + " then a result",
                        Json::array({{{"status", std::stoi(status)}}, envelope(R"("id":"0",)" + kSession)}),
                        {{"VELMORA_MAX_RETRIES", nullptr}}, "validate.session.get", "", "", "", 2,
                        [](const std::vector<Json>& r) { EXPECT_GE(gap(r, 1), 1.0); }});
    }
    return rows;
}

TEST_F(CallTest, FaultTable) {
    velmora::log::ScopedCapture capture;
    std::vector<std::string> tokens;
    for (const Row& row : fault_table()) {
        SCOPED_TRACE(row.what);
        fake_->reset();
        ScopedEnv env;
        for (const auto& [name, value] : row.env) env.set(name, value);
        fake_->push_faults("/api", row.faults);
        const std::string token = row.token.empty() ? long_lived_token() : row.token;
        tokens.push_back(token);
        Client c = client(token);
        auto done = call(c, row.method);
        if (row.variant.empty()) {
            EXPECT_TRUE(done) << done.error().debug();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().name(), row.variant) << done.error().debug();
            EXPECT_NE(done.error().display().find(row.text), std::string::npos) << done.error().display();
        }
        EXPECT_EQ(c.current_token(), token);
        const auto requests = fake_->requests();
        EXPECT_EQ(requests.size(), row.posts);
        for (const auto& r : requests) EXPECT_EQ(r["path"], "/api");
        if (row.check && requests.size() == row.posts) row.check(requests);
    }
    for (const auto& event : capture->events()) {
        for (const auto& token : tokens) {
            EXPECT_EQ(event.message.value_or("").find(token), std::string::npos) << *event.message;
            for (const auto& field : event.fields) EXPECT_EQ(field.to_string().find(token), std::string::npos);
        }
    }
}

TEST_F(CallTest, AnErrorPageEchoingTheBearerIsLoggedRedacted) {
    velmora::log::ScopedCapture capture;
    const std::string token = long_lived_token();
    fake_->push_faults("/api", Json::array({{{"status", 400}, {"body", "<pre>Authorization: Bearer " + token + "</pre>"}}}));
    auto done = validation_session(client(token), ValidationSessionID(31));
    ASSERT_FALSE(done);
    const auto messages = capture->messages();
    ASSERT_NE(std::find(messages.begin(), messages.end(),
                        "Invalid JSON Response: <pre>Authorization: Bearer [REDACTED]</pre>"),
              messages.end());
}

TEST_F(CallTest, RefusedConnectionIsRetriedThenHttpError) {
    velmora::log::ScopedCapture capture;
    env_.set("VELMORA_MAX_RETRIES", "1");
    auto base = client();
    auto closed = client_with_url(base, "https://127.0.0.1:1");
    ASSERT_TRUE(closed);
    auto done = validation_session(*closed, ValidationSessionID(31));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<ClientError::HttpError>());
    const auto messages = capture->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "RPC 'validate.session.get' transport error (retrying): connection failed"),
              messages.end());
}

TEST_F(CallTest, ClosedBeforeAReplyIsAnHttpErrorAndLibcurlResendsOnceOnAReusedConnection) {
    Client c = client();
    ASSERT_TRUE(validation_session(c, ValidationSessionID(31)));  // leaves a connection to reuse
    fake_->reset();
    fake_->push_faults("/api", Json::array({{{"close", true}}, {{"close", true}}}));
    auto done = validation_session(c, ValidationSessionID(31));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<ClientError::HttpError>()) << done.error().debug();
    const auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0]["connection"], requests[1]["connection"]);
}

TEST_F(CallTest, RenewalAnsweringAnEmptyTokenMakesTheNextCallEmptyToken) {
    Client c = client(near_expiry_token());
    fake_->push_faults("/api", Json::array({envelope(R"("id":"0","result":{"token":""})")}));
    // Renewal installs the empty token; this call is then sent with "Bearer " alone.
    ASSERT_TRUE(validation_session(c, ValidationSessionID(31)));
    EXPECT_EQ(c.current_token(), "");
    auto next = validation_session(c, ValidationSessionID(31));
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().is<ClientError::EmptyToken>());
    EXPECT_EQ(fake_->requests().size(), 2u);
}

TEST_F(CallTest, NearExpiryRenewsOnceWithTheOldBearerThenSendsTheNew) {
    const std::string old = near_expiry_token();
    Client c = client(old);
    ASSERT_TRUE(validation_session(c, ValidationSessionID(31)));
    const auto r = fake_->requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(Json::parse(r[0]["body"].get<std::string>())["method"], "auth.refresh");
    EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer " + old);
    EXPECT_NE(c.current_token(), old);
    EXPECT_EQ(r[1]["headers"]["authorization"], "Bearer " + c.current_token());
    EXPECT_EQ(*c.storage()->load(), c.current_token());
}

}  // namespace
}  // namespace velmora::client::testing
