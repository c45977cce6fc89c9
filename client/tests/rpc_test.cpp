/*
 * Checks the JSON-RPC request bodies byte for byte against expected lines, and has jq confirm each
 * one is valid JSON. Bodies containing hash maps are checked without relying on key order. A last
 * test checks that the method table names each method once.
 */
#include "velmora/client/rpc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <unistd.h>

#include "velmora/client/ids.hpp"

namespace velmora::client {
namespace {

// The expected lines show that a default request carries id 0 and jsonrpc "2.0", and that absent
// params become null.
template <class P>
std::string request(std::string method, std::optional<P> params) {
    RpcRequest<P> r;
    r.method = std::move(method);
    r.params = std::move(params);
    return r.to_json();
}

/// Whether `jq -e .` accepts the text as JSON whose value is neither false nor null.
bool jq_accepts(const std::string& text) {
    // One file per process and call: test cases run as parallel processes.
    static int calls = 0;
    // The process id and call counter keep paths distinct across parallel processes and repeated
    // calls.
    const std::string path = ::testing::TempDir() + "client_records_body_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++calls) + ".json";
    std::ofstream(path, std::ios::binary) << text;
    // `jq -e` exits 0 only when its last output is neither false nor null, and `std::system` then
    // returns 0.
    const int status = std::system(("jq -e . '" + path + "' > /dev/null 2>&1").c_str());
    // The file is removed whatever jq reported.
    std::remove(path.c_str());
    return status == 0;
}

TEST(RpcRequests, ExactLines) {
    // Field order is fixed: docker_task_id, stage, status, message, percentage. Percentage is
    // always written (0 by default), while unset optional fields are left out.
    StageUpdateParams pending;
    pending.docker_task_id = 7;
    pending.stage = "download";
    pending.status = "pending";
    pending.message = "Pending";
    StageUpdateParams bare;
    bare.stage = "download";
    StageUpdateParams empty_status = bare;
    // An empty status is still written, unlike an absent one.
    empty_status.status = "";
    empty_status.percentage = 255;
    SampleQueryParams query;
    query.dataset_id = 5;
    SampleQueryParams train = query;
    train.group_names = {"train"};
    SampleQueryParams all = train;
    all.annotation_set_id = 2;
    all.continue_token = "p\"2";
    // Duplicate types are kept in the order given.
    all.types = {"box2d", "mask", "mask"};
    all.tag = "t";
    // A limit of 0 is still written because it is set.
    all.limit = 0;
    TaskStagesParams stages{42, validation_stages()};
    // An empty stage list is left out entirely.
    TaskStagesParams no_stages{7, {}};
    ValidationMetricsParams metrics;
    metrics.validate_session_id = ValidationSessionID(31).value();
    metrics.metrics = {{"map", Parameter(0.5)}};
    // The empty env map is written as {}.
    JobRunParams job{"velmora-profiler-reprocess", "v-1f", {}, {{"n", Parameter(std::int64_t{1})}}};

    struct Case {
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {request<NoParams>("project.list", std::nullopt),
         R"({"id":0,"jsonrpc":"2.0","method":"project.list","params":null})"},
        {request("status.update", std::optional(pending)),
         R"({"id":0,"jsonrpc":"2.0","method":"status.update","params":{"docker_task_id":7,"stage":"download",)"
         R"("status":"pending","message":"Pending","percentage":0}})"},
        {request("status.update", std::optional(bare)),
         R"({"id":0,"jsonrpc":"2.0","method":"status.update","params":{"stage":"download","percentage":0}})"},
        {request("status.update", std::optional(empty_status)),
         R"({"id":0,"jsonrpc":"2.0","method":"status.update","params":{"stage":"download","status":"","percentage":255}})"},
        {request("samples.count", std::optional(query)),
         R"({"id":0,"jsonrpc":"2.0","method":"samples.count","params":{"dataset_id":5}})"},
        {request("samples.list", std::optional(train)),
         R"({"id":0,"jsonrpc":"2.0","method":"samples.list","params":{"dataset_id":5,"group_names":["train"]}})"},
        {request("samples.list", std::optional(all)),
         R"({"id":0,"jsonrpc":"2.0","method":"samples.list","params":{"dataset_id":5,"annotation_set_id":2,)"
         R"("continue_token":"p\"2","types":["box2d","mask","mask"],"group_names":["train"],"tag":"t","limit":0}})"},
        {request("status.stages", std::optional(stages)),
         R"({"id":0,"jsonrpc":"2.0","method":"status.stages","params":{"docker_task_id":42,"stages":[)"
         R"({"download":"Download Assets"},{"inference":"Run Inference"},{"upload":"Upload Results"},)"
         R"({"analysis":"Run Analysis"}]}})"},
        {request("status.stages", std::optional(no_stages)),
         R"({"id":0,"jsonrpc":"2.0","method":"status.stages","params":{"docker_task_id":7}})"},
        {request("docker.update.status", std::optional(TaskStatusParams{42, "running"})),
         R"({"id":0,"jsonrpc":"2.0","method":"docker.update.status","params":{"docker_task_id":42,"status":"running"}})"},
        {request("validate.session.get", std::optional(IdMapParams{{"validate_session_id", 31}})),
         R"({"id":0,"jsonrpc":"2.0","method":"validate.session.get","params":{"validate_session_id":31}})"},
        {request("validate.session.metrics", std::optional(metrics)),
         R"({"id":0,"jsonrpc":"2.0","method":"validate.session.metrics","params":{"validate_session_id":31,)"
         R"("metrics":{"map":0.5}}})"},
        {request("job.run", std::optional(job)),
         R"({"id":0,"jsonrpc":"2.0","method":"job.run","params":{"name":"velmora-profiler-reprocess",)"
         R"("job_name":"v-1f","env":{},"data":{"n":1}}})"},
        {request("label.list", std::optional(label_list_params(4096, std::nullopt))),
         R"({"id":0,"jsonrpc":"2.0","method":"label.list","params":{"dataset_id":4096}})"},
        {request("label.list", std::optional(label_list_params(4096, "gt"))),
         R"({"id":0,"jsonrpc":"2.0","method":"label.list","params":{"dataset_id":4096,"tag":"gt"}})"},
        {request("auth.refresh", std::optional(RefreshParams{{"username", "u"}})),
         R"({"id":0,"jsonrpc":"2.0","method":"auth.refresh","params":{"username":"u"}})"},
        {request("x", std::optional(StageUpdateParams{std::nullopt, "a\\b\x01\x1f\b\t\n\f\r/\x7f\xc3\xa9", {}, {}, {}, 1})),
         "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{\"stage\":\"a\\\\b\\u0001\\u001f\\b\\t\\n\\f\\r/"
         "\x7f\xc3\xa9\",\"percentage\":1}}"},
        {session_file_download_body(31, "trace.pftrace"),
         R"({"jsonrpc":"2.0","id":0,"method":"val.data.download","params":{"session_id":31,"filename":"trace.pftrace"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Each body is checked both exactly and through jq.
        EXPECT_EQ(c.body, c.expected);
        EXPECT_TRUE(jq_accepts(c.body));
    }
}

TEST(RpcRequests, HashMapsInAnyOrder) {
    // The login params are a hash map, so either key order is accepted.
    const std::string login = request("auth.login", std::optional(LoginParams{{"username", "u"}, {"password", "p"}}));
    const std::string a = R"({"id":0,"jsonrpc":"2.0","method":"auth.login","params":{"username":"u","password":"p"}})";
    const std::string b = R"({"id":0,"jsonrpc":"2.0","method":"auth.login","params":{"password":"p","username":"u"}})";
    EXPECT_TRUE(login == a || login == b) << login;
    JobRunParams job{"n", "v-1", {{"validation_session_id", "v-1"}, {"instance_class", "c"}},
                     {{"list", Parameter(Parameter::Array{Parameter(2.0), Parameter(std::nan(""))})},
                      {"obj", Parameter(ParameterMap{{"s", Parameter("x")}})}}};
    const std::string body = request("job.run", std::optional(job));
    EXPECT_TRUE(jq_accepts(body)) << body;
    // Substring checks, because the order of keys around these values is not fixed.
    EXPECT_NE(body.find(R"("list":[2.0,null])"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("obj":{"s":"x"})"), std::string::npos) << body;
}

TEST(RpcMethods, TableNamesEachMethodOnce) {
    std::set<std::string_view> names;
    // `insert(...).second` is false for a repeat, so a duplicate fails the test and names the
    // method.
    for (const auto& m : kRpcMethods) EXPECT_TRUE(names.insert(m.method).second) << m.method;
    EXPECT_TRUE(names.contains("samples.list"));
    EXPECT_TRUE(names.contains("val.data.download"));
}

}  // namespace
}  // namespace velmora::client
