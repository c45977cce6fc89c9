#include "velmora/client/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

using velmora::client::check_service_url;
using velmora::client::ClientError;
using velmora::client::parse_url;

// Node's answers for `urls`, from the WHATWG parser it ships.
std::vector<nlohmann::json> node_answers(const std::vector<std::string>& urls) {
    velmora::client::testing::TempDir dir;
    const auto input = dir.path() / "urls.json";
    velmora::client::testing::write_file(input, nlohmann::json(urls).dump());
    const std::string command =
        "node " + std::string(VELMORA_CLIENT_TEST_DIR) + "/url_oracle.mjs < " + input.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return nlohmann::json::parse(out).get<std::vector<nlohmann::json>>();
}

bool node_loopback(const std::string& host) {
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "[::1]";
}

struct UrlCase {
    std::string url;
    // Node accepts it, but it holds user information or libcurl reads the same text differently
    // (as it does not strip blanks, turn "\" into "/" or take a host without "//"): refused.
    bool fix_refuses = false;
};

TEST(ServiceUrl, AcceptanceAndHostAgreeWithNodeUrl) {
    const std::vector<UrlCase> cases = {
        {"https://studio.example.com"},
        {"https://studio.example.com/"},
        {"https://studio.example.com:8443/v1/"},
        {"HTTPS://Studio.Example.COM/"},
        {"HTTP://localhost:8080/"},
        {"http://localhost"},
        {"http://LOCALHOST:1/"},
        {"http://dev.localhost:3000/"},
        {"http://a.b.LocalHost/"},
        {"http://localhost.example.com/"},
        {"http://127.0.0.1:5000"},
        {"http://127.0.0.2/"},
        {"http://127.255.255.254/"},
        {"http://127.1/"},
        {"http://0x7f.1/"},
        {"http://0177.0.0.1/"},
        {"http://2130706433/"},
        {"http://0x7f000001/"},
        {"http://128.0.0.1/"},
        {"http://10.0.0.1/"},
        {"http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]/"},
        {"http://[::2]/"},
        {"http://[::ffff:127.0.0.1]/"},
        {"http://example.com/"},
        {"https://[::1]/"},
        {"https://1.2.3.4:443/"},
        {"http://256.0.0.1/"},
        {"http://127.0.0.1:65536/"},
        {"http://127.0.0.1:abc/"},
        {"http://[::1/"},
        {"https://exa mple.com/"},
        {"https:///"},
        {"not a url"},
        {"/relative/path"},
        {"ftp://localhost/"},
        {"ws://localhost/"},
        {"file:///etc/passwd"},
        {"mailto:someone@example.com"},
        {"http:localhost:9000/", true},
        {"https:\\\\studio.example.com\\api", true},
        {"  https://studio.example.com  ", true},
        {"http://127.0.0.1:1\\@example.com/", true},
        {"http://user:pass@127.0.0.1/", true},
        {"https://user@studio.example.com/", true},
        {"http://@localhost/", true},
    };
    std::vector<std::string> urls;
    for (const auto& c : cases) urls.push_back(c.url);
    const auto answers = node_answers(urls);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& node = answers[i];
        SCOPED_TRACE(c.url);
        const bool node_accepts =
            node["ok"].get<bool>() &&
            (node["protocol"] == "https:" ||
             (node["protocol"] == "http:" && node_loopback(node["hostname"].get<std::string>())));
        const auto ours = check_service_url(c.url);
        EXPECT_EQ(ours.has_value(), node_accepts && !c.fix_refuses);
        if (c.fix_refuses) {
            ASSERT_FALSE(ours);
            EXPECT_TRUE(ours.error().is<ClientError::InsecureUrl>());
        }
        // Where both parse a special URL, the host and the port agree.
        const auto parsed = parse_url(c.url);
        EXPECT_EQ(parsed.has_value(), node["ok"].get<bool>());
        if (parsed && node["ok"].get<bool>() && parsed->special() && parsed->scheme != "file") {
            EXPECT_EQ(parsed->host, node["hostname"].get<std::string>());
            EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", node["port"].get<std::string>());
            EXPECT_EQ(parsed->path, node["pathname"].get<std::string>());
        }
        if (!ours && !parsed) {
            EXPECT_TRUE(ours.error().is<ClientError::UrlParseError>());
        }
    }
}

TEST(ServiceUrl, ParseErrorKinds) {
    using K = velmora::client::UrlParseErrorKind;
    const std::vector<std::pair<std::string, K>> cases = {
        {"not a url", K::RelativeUrlWithoutBase},
        {"https:///", K::EmptyHost},
        {"http://127.0.0.1:65536/", K::InvalidPort},
        {"http://256.0.0.1/", K::InvalidIpv4Address},
        {"http://[::1/", K::InvalidIpv6Address},
        {"https://exa mple.com/", K::InvalidDomainCharacter},
        {"https://b\xC3\xBC"
         "cher.example/",
         K::IdnaError},
    };
    for (const auto& [url, kind] : cases) {
        SCOPED_TRACE(url);
        const auto parsed = parse_url(url);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), kind);
    }
}

TEST(ServerName, LabelsOfLettersDigitsAndHyphens) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"eu", true},
        {"us-east-1", true},
        {"a.b.c", true},
        {"EU", true},
        {"", false},
        {"evil.example/#", false},
        {"evil.example?", false},
        {"a..b", false},
        {".eu", false},
        {"eu.", false},
        {"e u", false},
        {"user@host", false},
        {"host:443", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(velmora::client::is_valid_server_name(name), valid) << name;
}

}  // namespace
