/*
 * Table-driven tests of the log filter. Directive strings are parsed, and each parse is checked
 * three ways: its canonical text, the level picked for sample targets, and a second parse of the
 * canonical text that must equal the first. Malformed input must fail with a given error kind and
 * an exact message. max_level and enabled are checked against a few filters. for_verbosity and
 * from_env_or are run with the filter variable set, empty, unparsable or unset. The last test
 * checks that level names parse back and how passes compares a level with a filter.
 */
#include "velmora/common/log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmora::log {
namespace {

using LF = LevelFilter;

// Target matching goes by path segment: a directive for velmora_tensor covers velmora_tensor::dma
// but not velmora_tensor2 or velmora. A bare target enables trace for it. A repeated directive
// resolves to the last one given, so "a=warn,a=info,debug,trace" canonicalises to "trace,a=info".
// Input that is empty or only commas leaves the default at error.
TEST(LogFilter, ParsesDirectivesAndPicksTheMostSpecificTarget) {
    struct Query {
        std::string_view target;
        LF level;
    };
    struct Case {
        std::string text;
        std::string canonical;  // to_string(): default first, then targets most specific first
        std::vector<Query> queries;
    };
    // Spaces around commas, names and '=' are ignored and level names are case-insensitive, as the
    // DEBUG case and the padded case show. A trailing comma adds no directive.
    const Case cases[] = {
        {"", "error", {{"anything", LF::Error}}},
        {"warn", "warn", {{"velmora_tensor::dma", LF::Warn}}},
        {"DEBUG", "debug", {{"x", LF::Debug}}},
        {"velmora_tensor=debug",
         "error,velmora_tensor=debug",
         {{"velmora_tensor", LF::Debug},
          {"velmora_tensor::dma", LF::Debug},
          {"velmora_tensor2", LF::Error},
          {"velmora", LF::Error}}},
        {" info , velmora_tensor = trace , velmora_tensor::dma=off ,",
         "info,velmora_tensor::dma=off,velmora_tensor=trace",
         {{"velmora_tensor::dma", LF::Off},
          {"velmora_tensor::dma::sync", LF::Off},
          {"velmora_tensor::shm", LF::Trace},
          {"velmora_codec", LF::Info}}},
        {"velmora_profiler", "error,velmora_profiler=trace", {{"velmora_profiler::studio", LF::Trace}}},
        {"a=warn,a=info,debug,trace", "trace,a=info", {{"a", LF::Info}, {"b", LF::Trace}}},
        {"explicit.timeline=info,off",
         "off,explicit.timeline=info",
         {{"explicit.timeline", LF::Info}, {"explicit", LF::Off}}},
        {"velmora_profiler=warn", "error,velmora_profiler=warn", {{"velmora_profiler", LF::Warn}}},
        {",,,", "error", {}},
    };
    for (const Case& c : cases) {
        const auto filter = Filter::parse(c.text);
        // The message after an assertion is built only when it fails, so error() is read only when
        // parsing failed.
        ASSERT_TRUE(filter.has_value()) << c.text << ": " << filter.error().display();
        EXPECT_EQ(filter->to_string(), c.canonical) << c.text;
        for (const Query& q : c.queries)
            EXPECT_EQ(filter->level_for(q.target), q.level) << c.text << " / " << q.target;
        // The canonical form parses back to the same filter.
        const auto reparsed = Filter::parse(filter->to_string());
        ASSERT_TRUE(reparsed.has_value()) << c.text;
        // Comparing whole filters makes any content lost by to_string's reordering show up here.
        EXPECT_EQ(*reparsed, *filter) << c.text;
    }
}

// Messages quote only the offending directive, trimmed: for "info, =debug" just "=debug" appears.
// A second '=' puts "info=debug" on the level side, so it is an invalid level. A word that is not
// a level name is taken as a target and fails the target character check, as "verbose!" does.
TEST(LogFilter, RejectsMalformedDirectives) {
    struct Case {
        std::string text;
        FilterError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"velmora=loud", FilterError::Kind::InvalidLevel,
         "invalid log level in filter directive \"velmora=loud\""},
        {"velmora=", FilterError::Kind::InvalidLevel, "invalid log level in filter directive \"velmora=\""},
        {"info, =debug", FilterError::Kind::EmptyTarget, "missing target in filter directive \"=debug\""},
        {"a b=info", FilterError::Kind::InvalidTarget, "invalid target in filter directive \"a b=info\""},
        {"x[span]=debug", FilterError::Kind::InvalidTarget,
         "invalid target in filter directive \"x[span]=debug\""},
        {"a=info=debug", FilterError::Kind::InvalidLevel,
         "invalid log level in filter directive \"a=info=debug\""},
        {"verbose!", FilterError::Kind::InvalidTarget, "invalid target in filter directive \"verbose!\""},
        {"info,a={x}", FilterError::Kind::InvalidLevel, "invalid log level in filter directive \"a={x}\""},
    };
    for (const Case& c : cases) {
        const auto filter = Filter::parse(c.text);
        ASSERT_FALSE(filter.has_value()) << c.text;
        EXPECT_EQ(filter.error().kind, c.kind) << c.text;
        EXPECT_EQ(filter.error().display(), c.message);
    }
}

// max_level is the most verbose of the default and the target directives, so "off,a=error" gives
// error. enabled passes trace at the dma target. The parent path velmora_tensor falls back to the
// info default, so debug is off there and info is on.
TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    EXPECT_EQ(Filter::parse("warn")->max_level(), LF::Warn);
    EXPECT_EQ(Filter::parse("warn,velmora_tensor=trace")->max_level(), LF::Trace);
    EXPECT_EQ(Filter::parse("off,a=error")->max_level(), LF::Error);
    EXPECT_EQ(Filter::parse("off")->max_level(), LF::Off);
    const Filter f = *Filter::parse("info,velmora_tensor::dma=trace");
    EXPECT_TRUE(f.enabled(Level::Trace, "velmora_tensor::dma"));
    EXPECT_FALSE(f.enabled(Level::Debug, "velmora_tensor"));
    EXPECT_TRUE(f.enabled(Level::Info, "velmora_tensor"));
}

// TearDown unsets kLogFilterEnv, so a failed assertion midway through a table cannot leave the
// variable set for later tests.
class LogFilterEnv : public ::testing::Test {
  protected:
    void TearDown() override { ::unsetenv(kLogFilterEnv); }
};

// Without a usable variable the default follows verbosity: 0 is warn, 1 info, 2 debug, and 3 or
// more trace, as 255 shows. A value that parses replaces that default outright, so a single target
// directive with verbosity 3 still yields the error default. Empty, white-space-only, unparsable
// or non-UTF-8 values fall back to the verbosity default.
TEST_F(LogFilterEnv, VariableReplacesTheVerbosityDefaultOnlyWhenItParses) {
    struct Case {
        const char* env;  // null: unset
        std::uint8_t verbosity;
        std::string want;
    };
    const Case cases[] = {
        {nullptr, 0, "warn"},
        {nullptr, 1, "info"},
        {nullptr, 2, "debug"},
        {nullptr, 3, "trace"},
        {nullptr, 255, "trace"},
        {"velmora_profiler=warn", 3, "error,velmora_profiler=warn"},  // overrides -vvv entirely
        {"debug", 0, "debug"},
        {"velmora=shouting", 1, "info"},  // invalid: the -v default
        {"", 2, "debug"},                 // empty: as if unset
        {"  \t", 0, "warn"},
        {"\xFF=info", 0, "warn"},  // not UTF-8
    };
    for (const Case& c : cases) {
        if (c.env != nullptr) {
            ::setenv(kLogFilterEnv, c.env, 1);
        } else {
            ::unsetenv(kLogFilterEnv);
        }
        EXPECT_EQ(Filter::for_verbosity(c.verbosity).to_string(), c.want)
            << (c.env ? c.env : "unset") << " -v x" << int(c.verbosity);
    }
    ::setenv(kLogFilterEnv, "trace", 1);
    // from_env_or takes the variable name and a fallback directive text, and uses the fallback
    // when the variable is unset.
    EXPECT_EQ(Filter::from_env_or(kLogFilterEnv, "error").to_string(), "trace");
    ::unsetenv(kLogFilterEnv);
    EXPECT_EQ(Filter::from_env_or(kLogFilterEnv, "error").to_string(), "error");
}

// Every level filter round-trips through its name. Parsing accepts mixed case but not other
// spellings or padding. level_name gives upper case. passes is true when the event level is no
// more verbose than the filter, and Off passes nothing.
TEST(LogLevel, NamesParseBack) {
    for (const LF f : {LF::Off, LF::Error, LF::Warn, LF::Info, LF::Debug, LF::Trace}) {
        EXPECT_EQ(parse_level_filter(level_filter_name(f)), f);
    }
    EXPECT_EQ(parse_level_filter("Warn"), LF::Warn);
    EXPECT_EQ(parse_level_filter("warning"), std::nullopt);
    EXPECT_EQ(parse_level_filter(" warn"), std::nullopt);
    EXPECT_EQ(level_name(Level::Warn), "WARN");
    EXPECT_TRUE(passes(Level::Error, LF::Warn));
    EXPECT_FALSE(passes(Level::Error, LF::Off));
    EXPECT_FALSE(passes(Level::Info, LF::Warn));
}

}  // namespace
}  // namespace velmora::log
