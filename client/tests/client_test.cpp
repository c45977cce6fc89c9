#include "velmora/client/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "velmora/client/retry.hpp"
#include "velmora/client/token.hpp"
#include "velmora/common/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora::client;
using velmora::client::testing::make_token;
using velmora::client::testing::ScopedEnv;
using velmora::client::testing::TempDir;

const std::string kHost(default_service_host());

// A home of its own with no settings variables, so no test reads or writes the real token file.
class ClientTest : public ::testing::Test {
  protected:
    ClientTest() {
        env_.set("HOME", home_.path().c_str());
        env_.set("XDG_CONFIG_HOME", nullptr);
        for (const char* name : {"VELMORA_TIMEOUT", "VELMORA_READ_TIMEOUT", "VELMORA_MAX_RETRIES",
                                 "VELMORA_UPLOAD_TIMEOUT", "VELMORA_SAMPLES_PAGE_SIZE", "MAX_TASKS"}) {
            env_.set(name, nullptr);
        }
    }
    fs::path token_file() const { return home_.path() / ".config" / "velmorastudio" / "token"; }

    TempDir home_;
    ScopedEnv env_;
};

TEST_F(ClientTest, FreshUserGetsTheDefaultHostAndDefaultSettings) {
    velmora::log::ScopedCapture capture;
    auto client = new_client();
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->url(), "https://" + kHost);
    EXPECT_EQ(client->current_token(), "");
    const auto& api = client->api_http()->config();
    EXPECT_EQ(api.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(api.total_timeout, std::chrono::seconds(30));
    EXPECT_EQ(api.read_timeout, std::nullopt);
    EXPECT_EQ(api.max_idle_connections, 10);
    const auto& bulk = client->bulk_http()->config();
    EXPECT_EQ(bulk.connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(bulk.total_timeout, std::nullopt);
    EXPECT_EQ(bulk.read_timeout, std::chrono::seconds(120));
    EXPECT_EQ(bulk.max_idle_connections, 64);
    EXPECT_EQ(bulk.idle_timeout, std::chrono::seconds(90));
    EXPECT_EQ(api.retry.max_retries, 5u);
    const auto messages = capture->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Retry configuration - max_retries=5, api_timeout=30s, bulk_read_timeout=120s, "
                        "upload_timeout=600s"),
              messages.end());
}

TEST_F(ClientTest, SettingsParseDigitsWithOnePlusOnly) {
    struct Case {
        const char* value;
        std::uint64_t timeout;
    };
    for (const Case& c : {Case{"+45", 45}, Case{"45", 45}, Case{"0", 0}, Case{"-1", 30}, Case{"45s", 30},
                          Case{"1e3", 30}, Case{"", 30}, Case{" 45", 30}, Case{"++45", 30}}) {
        ScopedEnv env("VELMORA_TIMEOUT", c.value);
        EXPECT_EQ(TransportSettings::from_env().api_timeout_s, c.timeout) << c.value;
    }
    {
        velmora::log::ScopedCapture capture;
        ScopedEnv env("VELMORA_TIMEOUT", "45s");
        log_retry_configuration();
        EXPECT_EQ(capture->messages().at(0),
                  "Retry configuration - max_retries=5, api_timeout=45ss, bulk_read_timeout=120s, "
                  "upload_timeout=600s");
    }
    ScopedEnv retries("VELMORA_MAX_RETRIES", "5000000000");
    EXPECT_EQ(build_retry_policy().max_retries, 5u);
    retries.set("VELMORA_MAX_RETRIES", "4294967295");
    EXPECT_EQ(build_retry_policy().max_retries, 4294967295u);
}

TEST_F(ClientTest, StoredTokenChoosesTheServer) {
    struct Case {
        std::string claims;
        std::string url;
    };
    const std::vector<Case> cases = {
        {R"({"server":"eu"})", "https://eu." + kHost},
        {R"({"server":5})", "https://" + kHost},
        {R"({"username":"u"})", "https://" + kHost},
        {R"({"server":"evil.example/#"})", "https://" + kHost},  // not a server name
        {R"({"server":"evil.example?"})", "https://" + kHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claims);
        const std::string token = make_token(c.claims);
        ASSERT_TRUE(FileTokenStorage(token_file()).store(token));
        velmora::log::ScopedCapture capture;
        auto client = new_client();
        ASSERT_TRUE(client);
        EXPECT_EQ(client->url(), c.url);
        EXPECT_EQ(client->current_token(), token);  // kept even when it names no usable server
    }
}

TEST_F(ClientTest, UnreadableStoredTokenStartsEmpty) {
    fs::create_directories(token_file());  // a directory where the file should be
    velmora::log::ScopedCapture capture;
    auto client = new_client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->current_token(), "");
    const auto messages = capture->messages();
    ASSERT_FALSE(messages.empty());
    bool warned = false;
    for (const auto& m : messages)
        warned |= m.starts_with("Failed to load token from storage: Failed to read token");
    EXPECT_TRUE(warned);
}

TEST(TokenClaims, StrictBase64OfAJsonObject) {
    using velmora::client::testing::base64_no_pad;
    const std::string server = base64_no_pad(R"({"server":"eu"})");
    struct Case {
        std::string token;
        int outcome;  // 0 server "eu", 1 InvalidToken, 2 JsonError
    };
    const std::vector<Case> cases = {
        {"h." + server + ".s", 0},
        {"." + server + ".", 0},      // empty parts count as parts
        {"h." + server, 1},           // two parts
        {"h." + server + ".s.x", 1},  // four parts
        {"h." + server + "=.s", 1},   // padding
        {"h." + base64_no_pad("{\"server\":\"eu\"}") + "==.s", 1},
        {"h.eyJzZXJ2ZXIiOiJldSJ9-.s", 1},  // URL-safe letters
        {"h.eyJzZXJ2ZXIiOiJldSJ9_.s", 1},
        {"h.eyJzZXJ2ZXIiOiJldSJ9A.s", 1},   // one character over
        {"h.eyJzZXJ2ZXIiOiJldSJ9fQ.s", 2},  // "}" too many: not JSON
        {"h.e30.s", 1},                     // "{}": no "server" claim
        {"h.YR.s", 1},                      // non-zero unused bits
        {"h." + base64_no_pad("[1,2]") + ".s", 2},
        {"h." + base64_no_pad("\"eu\"") + ".s", 2},
        {"h." + base64_no_pad("{\"server\":null}") + ".s", 1},
        {"h." + base64_no_pad("{\"server\":\"a/b\"}") + ".s", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto result = server_from_token(c.token);
        switch (c.outcome) {
            case 0:
                ASSERT_TRUE(result) << result.error().display();
                EXPECT_EQ(*result, "eu");
                break;
            case 1:
                ASSERT_FALSE(result);
                EXPECT_TRUE(result.error().is<ClientError::InvalidToken>()) << result.error().debug();
                break;
            default:
                ASSERT_FALSE(result);
                EXPECT_TRUE(result.error().is<ClientError::JsonError>()) << result.error().debug();
        }
    }
}

TEST(TokenClaims, Base64DecoderRejectsWhatIsNotCanonical) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},        {"YQ", std::string("a")},
        {"YWI", std::string("ab")}, {"YWJj", std::string("abc")},
        {"YR", std::nullopt},       {"YWJ", std::nullopt},
        {"Y", std::nullopt},        {"YQ==", std::nullopt},
        {"Y Q", std::nullopt},      {"+/8", std::string("\xfb\xff")},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64_no_pad(text), bytes) << text;
}

TEST_F(ClientTest, WithTokenStoresItAndFollowsItsServer) {
    auto base = new_client();
    ASSERT_TRUE(base);
    const std::string token = make_token(R"({"server":"eu","username":"u"})");
    auto client = client_with_token(*base, token);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->url(), "https://eu." + kHost);
    EXPECT_EQ(client->current_token(), token);
    EXPECT_EQ(velmora::client::testing::read_file(token_file()), token);
    EXPECT_EQ(base->current_token(), "");  // a lock of its own
    // An empty token: an unchanged copy, nothing stored.
    fs::remove(token_file());
    auto same = client_with_token(*client, "");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->url(), client->url());
    EXPECT_EQ(same->token_cell(), client->token_cell());
    EXPECT_FALSE(fs::exists(token_file()));
    // A bad token changes nothing.
    const auto bad = client_with_token(*client, make_token(R"({"server":"evil.example/#"})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<ClientError::InvalidToken>());
    EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(ClientTest, WithServerChoosesTheUrlAndClearsTheToken) {
    struct Case {
        std::string server;
        std::string url;  // empty: fails
        std::size_t error_index = 0;
    };
    const std::size_t parse_error = ClientError(UrlParseErrorKind::EmptyHost).index();
    const std::size_t insecure = ClientError(ClientError::InsecureUrl{}).index();
    const std::vector<Case> cases = {
        {"", "https://" + kHost},
        {"saas", "https://" + kHost},
        {"eu", "https://eu." + kHost},
        {"https://studio.example.com/", "https://studio.example.com"},
        {"http://localhost:8080/", "http://localhost:8080"},
        {"http://127.0.0.2", "http://127.0.0.2"},
        {"http://example.com", "", insecure},
        {"http://127.0.0.1:1\\@example.com/", "", insecure},
        {"HTTP://localhost", "", parse_error},  // not a URL: a server name, and not a valid one
        {"evil.example/#", "", parse_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto base = new_client();
        ASSERT_TRUE(base);
        ASSERT_TRUE(base->storage()->store(make_token(R"({"server":"eu"})")));
        auto client = client_with_server(*base, c.server);
        if (c.url.empty()) {
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error().index(), c.error_index) << client.error().debug();
            continue;
        }
        ASSERT_TRUE(client) << client.error().display();
        EXPECT_EQ(client->url(), c.url);
        EXPECT_EQ(client->current_token(), "");
        EXPECT_FALSE(fs::exists(token_file()));
    }
}

TEST_F(ClientTest, WithUrlKeepsPathDropsSlashesAndSharesTheToken) {
    auto base = new_client();
    ASSERT_TRUE(base);
    struct Case {
        std::string url;
        std::string expected;
    };
    for (const Case& c : {Case{"https://studio.example.com///", "https://studio.example.com"},
                          Case{"https://studio.example.com/v1/", "https://studio.example.com/v1"},
                          Case{"http://[::1]:9/", "http://[::1]:9"}}) {
        auto client = client_with_url(*base, c.url);
        ASSERT_TRUE(client) << c.url;
        EXPECT_EQ(client->url(), c.expected);
        EXPECT_EQ(client->token_cell(), base->token_cell());
        EXPECT_EQ(client->storage(), base->storage());
    }
    const auto ftp = client_with_url(*base, "ftp://studio.example.com");
    ASSERT_FALSE(ftp);
    EXPECT_EQ(
        ftp.error().display(),
        "refusing insecure URL 'ftp://studio.example.com': Studio bearer tokens require HTTPS (loopback http "
        "is allowed for tests/dev)");
    const auto junk = client_with_url(*base, "not a url");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().display(), "URL parse error: relative URL without a base");
}

TEST_F(ClientTest, MemoryStorageStartsEmptyAndLeavesTheFileAlone) {
    const std::string token = make_token(R"({"server":"eu"})");
    ASSERT_TRUE(FileTokenStorage(token_file()).store(token));
    auto base = new_client();
    ASSERT_TRUE(base);
    Client memory = client_with_memory_storage(*base);
    EXPECT_EQ(memory.current_token(), "");
    EXPECT_EQ(memory.url(), base->url());
    auto with_token = client_with_token(memory, make_token(R"({"server":"us"})"));
    ASSERT_TRUE(with_token);
    EXPECT_EQ(velmora::client::testing::read_file(token_file()), token);
    EXPECT_TRUE(with_token->storage()->load().value().has_value());
}

TEST_F(ClientTest, SamplesPageSizeAndMaxTasks) {
    EXPECT_EQ(samples_page_size({"box2d"}), std::nullopt);
    struct PageCase {
        const char* value;
        std::uint32_t size;
    };
    for (const PageCase& c : {PageCase{nullptr, 100}, PageCase{"0", 1}, PageCase{"5000", 1000},
                              PageCase{"250", 250}, PageCase{"x", 100}}) {
        ScopedEnv env("VELMORA_SAMPLES_PAGE_SIZE", c.value);
        EXPECT_EQ(samples_page_size({"box2d", "mask"}), c.size);
    }
    const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> computed = {
        {std::nullopt, 2}, {1, 2},  {4, 2},  {5, 2},  {6, 3},  {7, 3}, {8, 4}, {9, 4},
        {12, 6},           {14, 7}, {15, 7}, {16, 8}, {64, 8},
    };
    for (const auto& [n, tasks] : computed) EXPECT_EQ(max_tasks_for(n), tasks);
    ScopedEnv env("MAX_TASKS", "3");
    EXPECT_EQ(max_tasks(), 3u);
    env.set("MAX_TASKS", "0");  // would never download anything: the computed default applies
    EXPECT_GE(max_tasks(), 2u);
    EXPECT_LE(max_tasks(), 8u);
}

TEST(RetryPolicy, ClassifierByUrlAndStatus) {
    const std::string api = "https://eu." + kHost + "/api";
    struct Case {
        std::string url;
        std::optional<long> status;
        bool retried;
    };
    const std::vector<Case> cases = {
        {api, std::nullopt, true},
        {"https://example.com/x", std::nullopt, true},
        {api, 408, true},
        {api, 429, true},
        {api, 500, true},
        {api, 599, true},
        {api, 409, false},
        {api, 423, false},
        {api, 401, false},
        {api, 403, false},
        {api, 502, true},
        {api, 200, false},
        {"https://" + kHost + "/api/v2", 409, false},
        {"https://" + kHost + "/apis", 409, true},  // not an API path
        {"https://x" + kHost + "/api", 409, true},  // not under the service host
        {"https://example.com/api", 409, true},
        {"https://example.com/api", 423, true},
        {"https://example.com/api", 401, false},
        {"https://example.com/file", 404, false},
        {"not a url", 409, true},
        {"ftp://" + kHost + "/api", 409, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry_classifier(c.url, c.status) == RetryDecision::Retry, c.retried)
            << c.url << " " << c.status.value_or(-1);
    }
    EXPECT_TRUE(studio_api_url_test("https://" + kHost + "/api"));
    EXPECT_TRUE(studio_api_url_test("http://" + kHost + "/api/"));
    EXPECT_FALSE(studio_api_url_test("https://" + kHost + "/apis"));
}

TEST(RetryPolicy, BackoffDoublesToThirtySecondsWithJitter) {
    const std::vector<std::pair<std::uint64_t, std::int64_t>> bases = {
        {1, 1000}, {2, 2000}, {3, 4000}, {4, 8000}, {5, 16000}, {6, 30000}, {9, 30000}};
    for (const auto& [attempt, base] : bases) {
        EXPECT_EQ(backoff_delay(attempt, 0.0).count(), base);
        EXPECT_EQ(backoff_delay(attempt, 0.999999).count(), base * 3 / 2 - 1);
        const auto drawn = backoff_delay(attempt).count();
        EXPECT_GE(drawn, base);
        EXPECT_LT(drawn, base * 3 / 2);
    }
}

}  // namespace
