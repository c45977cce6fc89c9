#include "velmora/client/transport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "detail/peer.hpp"
#include "fake_studio/fake_studio.hpp"
#include "helpers.hpp"
#include "velmora/client/client.hpp"
#include "velmora/common/log_capture.hpp"

namespace {

using namespace velmora::client;
using velmora::client::testing::FakeStudio;
using velmora::client::testing::ScopedEnv;

// One fake over TLS for the whole suite; each test starts with no faults and an empty log.
class FakeStudioTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { fake_ = new FakeStudio(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(fake_->running());
        fake_->reset();
        env_.set("SSL_CERT_FILE", fake_->ca_file().c_str());
        env_.set("VELMORA_MAX_RETRIES", nullptr);
        env_.set("VELMORA_TIMEOUT", nullptr);
    }

    static std::shared_ptr<HttpClient> api_client(HttpClientConfig config = {}) {
        if (config.total_timeout == std::nullopt) {
            config = HttpClientConfig::api(TransportSettings::from_env(), build_retry_policy());
        }
        auto client = HttpClient::create(config);
        EXPECT_TRUE(client);
        return *client;
    }
    static HttpRequest rpc(const std::string& token = "a.b.c") {
        HttpRequest request;
        request.method = "POST";
        request.url = fake_->url() + "/api";
        request.headers = {{"Accept", "application/json"},
                           {"Content-Type", "application/json"},
                           {"User-Agent", "Velmora Client"},
                           {"Authorization", "Bearer " + token}};
        request.body = R"({"id":0,"jsonrpc":"2.0","method":"project.list","params":null})";
        return request;
    }
    static HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = fake_->url() + path;
        return request;
    }

    static FakeStudio* fake_;
    ScopedEnv env_;
};
FakeStudio* FakeStudioTest::fake_ = nullptr;

TEST_F(FakeStudioTest, TlsCallSucceedsWithTheTestCaAndFailsWithoutIt) {
    auto reply = api_client()->send(rpc());
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"jsonrpc": "2.0", "id": "0", "result": {"method": "project.list"}})");
    EXPECT_EQ(reply->header("content-type"), "application/json");
    const auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0]["headers"];
    EXPECT_EQ(headers["authorization"], "Bearer a.b.c");
    EXPECT_EQ(headers["user-agent"], "Velmora Client");
    EXPECT_FALSE(headers.contains("expect"));
    EXPECT_EQ(requests[0]["body"], rpc().body);

    env_.set("SSL_CERT_FILE", nullptr);  // the system's trust store does not know the test CA
    auto untrusted = api_client()->send(rpc());
    ASSERT_FALSE(untrusted);
    const auto* http = untrusted.error().get_if<ClientError::HttpError>();
    ASSERT_NE(http, nullptr) << untrusted.error().debug();
    EXPECT_EQ(http->error.kind, HttpFailureKind::Connect);
    EXPECT_NE(untrusted.error().display().find("certificate"), std::string::npos)
        << untrusted.error().display();
    EXPECT_EQ(fake_->requests().size(), 1u);  // nothing reached the service
}

TEST_F(FakeStudioTest, SlowReplyTimesOut) {
    env_.set("VELMORA_TIMEOUT", "1");
    fake_->push_faults("/api", {{{"delay", 3}}});
    auto reply = api_client()->send(rpc());
    ASSERT_FALSE(reply);
    const auto* http = reply.error().get_if<ClientError::HttpError>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->error.kind, HttpFailureKind::Timeout);
}

TEST_F(FakeStudioTest, CallsShareOneConnectionAcrossThreads) {
    auto client = api_client();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->send(rpc()));
    std::set<int> connections;
    for (const auto& r : fake_->requests()) connections.insert(r["connection"].get<int>());
    EXPECT_EQ(connections.size(), 1u);
    // From several threads the pool is shared too: no more connections than threads at once.
    fake_->reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(client->send(rpc()));
        });
    }
    for (auto& t : threads) t.join();
    connections.clear();
    for (const auto& r : fake_->requests()) connections.insert(r["connection"].get<int>());
    EXPECT_EQ(fake_->requests().size(), 20u);
    EXPECT_LE(connections.size(), 4u);
}

TEST_F(FakeStudioTest, ResendsOnlyResendableRequestsTheClassifierAllows) {
    env_.set("VELMORA_MAX_RETRIES", "1");
    struct Case {
        std::string path;
        nlohmann::json faults;
        bool resendable;  // GETs may be resent without it
        std::size_t sends;
        long status;  // 0: a transport failure
    };
    const std::vector<Case> cases = {
        {"/files/a.jpg", {{{"status", 409}}}, false, 2, 200},  // not a service API URL: 409 is resent
        {"/files/b.jpg", {{{"status", 404}}}, false, 1, 404},
        {"/files/c.jpg", {{{"close", true}}}, false, 2, 200},                     // no reply at all
        {"/files/d.jpg", {{{"status", 503}}, {{"status", 503}}}, false, 2, 503},  // N + 1 sends at most
        {"/api", {{{"status", 503}}}, false, 1, 503},  // a JSON-RPC POST is never resent
        {"/api", {{{"close", true}}}, false, 1, 0},
        {"/download", {{{"status", 503}}}, true, 2, 200},  // an idempotent POST marked resendable
        {"/upload", {{{"status", 503}}}, false, 1, 503},   // any other POST is not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.faults.dump());
        fake_->reset();
        fake_->push_faults(c.path, c.faults);
        HttpRequest request = c.path.starts_with("/files/") ? get(c.path) : rpc();
        request.url = fake_->url() + c.path;
        request.resendable = c.resendable;
        auto reply = api_client()->send(request);
        EXPECT_EQ(fake_->requests().size(), c.sends);
        if (c.status == 0) {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(reply.error().is<ClientError::HttpError>());
        } else {
            ASSERT_TRUE(reply) << reply.error().display();
            EXPECT_EQ(reply->status, c.status);
        }
    }
}

TEST_F(FakeStudioTest, HeaderBytesOutsidePrintableAsciiAreRefusedBeforeSending) {
    const std::vector<std::string> tokens = {"a.b.c\r\nX-Injected: 1", "a.b c",    "a.b.c\n",
                                             std::string("a\0b", 3),   "a.b.\x7f", "a.b.\xc3\xa9"};
    env_.set("VELMORA_MAX_RETRIES", "3");
    for (const auto& token : tokens) {
        auto reply = api_client()->send(rpc(token));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is<ClientError::HttpError>()) << reply.error().debug();
    }
    HttpRequest request = rpc();
    request.headers.emplace_back("X-Note", "line\r\nX-Injected: 1");
    EXPECT_FALSE(api_client()->send(request));
    EXPECT_TRUE(fake_->requests().empty());
    // An empty bearer token (signing in without a stored login) is sent.
    EXPECT_TRUE(api_client()->send(rpc("")));
}

TEST_F(FakeStudioTest, BodiesStopAtTheLimitWhetherSizedOrChunked) {
    auto config = HttpClientConfig::api(TransportSettings::from_env(), build_retry_policy());
    config.max_body_bytes = 1000;
    auto client = api_client(config);
    const std::string big(5000, 'x');
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        fake_->push_faults("/api", {{{"body", big}, {"chunked", chunked}}});
        auto reply = client->send(rpc());
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().is<ClientError::HttpError>()) << reply.error().debug();
    }
    fake_->push_faults("/api", {{{"body", std::string(1000, 'y')}, {"chunked", true}}});
    auto exact = client->send(rpc());
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), 1000u);
}

TEST_F(FakeStudioTest, SinkTakesTheBodyOfASuccessfulReply) {
    std::string received;
    HttpRequest request = get("/files/model.onnx");
    request.body_sink = [&](std::string_view piece) {
        received += piece;
        return true;
    };
    fake_->push_faults("/files/model.onnx", {{{"body", std::string(70000, 'm')}}});
    auto reply = api_client()->send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(received, std::string(70000, 'm'));
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(reply->content_length, 70000u);
}

TEST_F(FakeStudioTest, RefusedUrlsSendNothing) {
    for (const std::string url : {"http://127.0.0.1:1\\@example.com/api", "http://example.com/api",
                                  "https://user@127.0.0.1/api", "not a url"}) {
        HttpRequest request = rpc();
        request.url = url;
        auto reply = api_client()->send(request);
        ASSERT_FALSE(reply) << url;
        EXPECT_TRUE(reply.error().is<ClientError::InsecureUrl>() ||
                    reply.error().is<ClientError::UrlParseError>());
    }
}

TEST(PlainHttp, LoopbackPeerIsServed) {
    FakeStudio plain(FakeStudio::Scheme::Http);
    ASSERT_TRUE(plain.running());
    auto client =
        HttpClient::create(HttpClientConfig::api(TransportSettings::from_env(), build_retry_policy()));
    ASSERT_TRUE(client);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        HttpRequest request;
        request.url = "http://" + host + plain.url().substr(plain.url().rfind(':')) + "/files/x";
        auto reply = (*client)->send(request);
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ(reply->body, "ok");
    }
}

TEST_F(FakeStudioTest, TraceLogHoldsNeitherTokenNorBearer) {
    velmora::log::ScopedCapture capture;
    velmora::client::testing::TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("VELMORA_TIMEOUT", "1");
    env.set("VELMORA_MAX_RETRIES", "1");
    const std::string token =
        velmora::client::testing::make_token(R"({"server":"eu","username":"secret-user"})");
    auto base = new_client();
    ASSERT_TRUE(base);
    auto with_token = client_with_token(*base, token);
    ASSERT_TRUE(with_token);
    auto client = client_with_url(*with_token, fake_->url());
    ASSERT_TRUE(client);
    auto fresh = new_client();  // loads the stored token
    ASSERT_TRUE(fresh);
    fake_->push_faults("/api", {{{"status", 503}}, {{"delay", 3}}});
    fake_->push_faults("/files/x", {{{"status", 500}}});
    for (int i = 0; i < 3; ++i) (void)client->api_http()->send(rpc(token));
    HttpRequest download = get("/files/x");
    download.headers = {{"Authorization", "Bearer " + token}};
    (void)client->bulk_http()->send(download);
    (void)client->api_http()->send(rpc(token + "\r\n"));
    (void)client_with_server(*client, "eu");
    std::size_t seen = 0;
    auto check = [&](const std::string& text) {
        ++seen;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret-user"), std::string::npos) << text;
    };
    for (const auto& event : capture->events()) {
        check(event.message.value_or(""));
        for (const auto& field : event.fields) check(field.to_string());
    }
    EXPECT_GT(seen, 5u);
}

}  // namespace

namespace {

TEST(PlainHttp, OnlyLoopbackPeersGetTheRequest) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true},   {"127.8.9.10", true}, {"::1", true},      {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false},  {"10.0.0.1", false},  {"::2", false},     {"::ffff:10.0.0.1", false},
        {"1127.0.0.1", false}, {"", false},          {"fe80::1", false},
    };
    for (const auto& [ip, loopback] : cases)
        EXPECT_EQ(velmora::client::detail::is_loopback_peer(ip), loopback) << ip;
}

}  // namespace
