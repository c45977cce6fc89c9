// The Studio client of a run from TOKEN and URL, the metrics document as a parameter value and the
// artifact check before an upload.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "studio/studio_client.hpp"

namespace velmora::studio {
namespace {

namespace fs = std::filesystem;
using client::Parameter;
using J = nlohmann::ordered_json;

// Emits one letter per 6 bits, padding a final partial group with zero bits and adding no '='
// padding. Example: "{}" is 16 bits, giving two full letters plus one letter from the last 4 bits,
// 3 letters in all. Only the low bits of `bits` are ever read, so its older high bits don't
// matter.
std::string base64url(const std::string& bytes) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const unsigned char c : bytes) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) out += kLetters[(bits >> (count -= 6)) & 63];
    }
    if (count > 0) out += kLetters[(bits << (6 - count)) & 63];
    return out;
}

// A three-part dotted token whose header is an empty object and whose last part is fixed text
// rather than a computed signature.
std::string token_for(const std::string& claims) { return base64url("{}") + "." + base64url(claims) + ".sig"; }

// Sets or removes the two variables for one scope.
class ClientEnv {
  public:
    // A null value removes the variable instead of setting it.
    ClientEnv(const char* token, const char* url) {
        set("TOKEN", token);
        set("URL", url);
    }
    // Removes both variables on exit whatever they held before the scope.
    ~ClientEnv() {
        ::unsetenv("TOKEN");
        ::unsetenv("URL");
    }
    // Copying is deleted so that no copy's destructor can remove the variables while the
    // original's scope is still open.
    ClientEnv(const ClientEnv&) = delete;
    ClientEnv& operator=(const ClientEnv&) = delete;

  private:
    static void set(const char* name, const char* value) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

// Besides the token/URL pair rules, shows URL cleanup: trailing slashes and one "/api" suffix are
// dropped, so "/api/api" keeps one "/api".
TEST(StudioClientFromEnv, PairRulesAndTheUrlTheClientGets) {
    const std::string token = token_for(R"({"server":"test","username":"u"})");
    struct Case {
        const char* name;
        const char* token;
        const char* url;
        std::string outcome;  // the error chain, or "url=" and the client's URL
    };
    const Case cases[] = {
        {"token alone", token.c_str(), nullptr, "--token requires --url (Studio base URL)"},
        {"api suffix and slashes", token.c_str(), "https://127.0.0.1:9/api//", "url=https://127.0.0.1:9"},
        {"api twice", token.c_str(), "https://127.0.0.1:9/api/api", "url=https://127.0.0.1:9/api"},
        {"undecodable token", "not-a-token", "https://127.0.0.1:9", "Failed to set Studio token from TOKEN"},
        {"insecure url", token.c_str(), "http://example.com", "Failed to set Studio URL from URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientEnv env(c.token, c.url);
        auto made = studio_client_from_env();
        // A made client yields "url=" plus its URL; a failure yields the whole error chain.
        const std::string got = made ? "url=" + made->url() : made.error().format_chain();
        // Prefix match, so an error chain may go on past the expected text.
        EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    }
    // The reverse pairing, a URL without a token, is refused with its own message.
    EXPECT_EQ(build_studio_client(std::nullopt, "https://x").error().format_chain(),
              "--url requires --token (Studio bearer JWT)");
}

// A token taken from TOKEN is used as given and leaves the client with no token path.
TEST(StudioClientFromEnv, ExplicitTokenLeavesTheStoredTokenAlone) {
    const std::string token = token_for(R"({"server":"test","username":"u"})");
    const ClientEnv env(token.c_str(), "https://127.0.0.1:9");
    auto made = studio_client_from_env();
    ASSERT_TRUE(made) << made.error().format_chain();
    EXPECT_EQ(made->current_token(), token);
    EXPECT_FALSE(made->token_path().has_value());
}

// Unsigned values up to INT64_MAX become int64, one above becomes a double, and 1.0 stays a double
// rather than an integer; empty arrays and objects are kept as empty containers.
TEST(JsonToParameter, ScalarsNumbersAndContainers) {
    struct Case {
        J value;
        Parameter expected;
    };
    const Case cases[] = {
        {J(true), Parameter(true)},
        {J(std::uint64_t{9223372036854775807ULL}), Parameter(std::int64_t{9223372036854775807LL})},
        {J(std::uint64_t{9223372036854775808ULL}), Parameter(9223372036854775808.0)},
        {J(-1), Parameter(std::int64_t{-1})},
        {J(1.0), Parameter(1.0)},
        {J("text"), Parameter(std::string("text"))},
        {J::array(), Parameter(Parameter::Array{})},
        {J::object(), Parameter(Parameter::Object{})},
        {J::parse(R"({"a":[1,"b"],"c":{"d":0.5}})"),
         Parameter(Parameter::Object{
             {"a", Parameter(Parameter::Array{Parameter(std::int64_t{1}), Parameter(std::string("b"))})},
             {"c", Parameter(Parameter::Object{{"d", Parameter(0.5)}})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // "$" is the root path from which error paths are built.
        auto converted = json_value_to_parameter(c.value, "$");
        ASSERT_TRUE(converted) << converted.error().format_chain();
        EXPECT_EQ(*converted, c.expected);
    }
}

// A null is refused at any depth, and the message names its place with ".key" for object members
// and "[index]" for array elements, e.g. "$.b.c[2]".
TEST(JsonToParameter, ANullNamesItsPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"null", "$"}, {R"({"a":[null]})", "$.a[0]"}, {R"({"a":1,"b":{"c":[0,1,null]}})", "$.b.c[2]"}};
    for (const auto& [text, path] : cases) {
        auto converted = json_value_to_parameter(J::parse(text), "$");
        ASSERT_FALSE(converted) << text;
        EXPECT_EQ(converted.error().format_chain(), std::string("metrics payload contains a null value at ") + path +
                                                        ", which Studio's Parameter type cannot represent");
    }
}

TEST(ExistingPath, MissingAndDanglingAreAbsent) {
    // The pid in the directory name keeps concurrent test processes apart.
    const fs::path dir = fs::temp_directory_path() / ("velmora-existing-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "x";
    // The link points at a path that is never created, so it dangles.
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(existing_path(dir / "file"), dir / "file");
    // A dangling link counts as absent, so the check looks at the link's target, not at the link
    // entry.
    EXPECT_FALSE(existing_path(dir / "dangling"));
    EXPECT_FALSE(existing_path(dir / "missing"));
    EXPECT_FALSE(existing_path(std::nullopt));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::studio
