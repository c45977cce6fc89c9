/*
 * Tests the UTF-8 and white-space text helpers and the environment readers built on them. Each
 * environment case sets or unsets one test variable through ScopedEnv, whose destructor unsets it
 * again, then reads it back through the boolean, raw, text and unsigned readers. The tables pin
 * down which values count as true, false or set, how trimming and invalid UTF-8 change the answer,
 * and the bounds the unsigned parser enforces.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "velmora/common/env.hpp"
#include "velmora/common/text.hpp"

namespace velmora {
namespace {

// A variable name used only by these tests, so setting and clearing it touches no other setting.
constexpr const char* kVar = "VELMORA_COMMON_TEST_VAR";

// Sets (or unsets, for nullopt) the test variable for one case and restores "unset" afterwards.
class ScopedEnv {
  public:
    explicit ScopedEnv(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(kVar, value->c_str(), 1);
        } else {
            ::unsetenv(kVar);
        }
    }
    ~ScopedEnv() { ::unsetenv(kVar); }
};

// Stands for the unset case in the tables.
const std::optional<std::string> kUnset = std::nullopt;

// The NUL case needs the length-taking string constructor, since a plain literal would end at the
// NUL.
TEST(Text, Utf8Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xFF", false},
        {std::string("a\0b", 3), true},  // NUL is a character
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// trim_unicode_whitespace strips both ends and trim_end_unicode_whitespace strips only the end.
// Both leave an incomplete sequence at the end in place instead of treating it as space, and
// all-space input trims to empty.
TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string both;
        std::string end_only;
    };
    const Case cases[] = {
        {"  x  ", "x", "  x"},
        {"\t\n\v\f\rx\r\n", "x", "\t\n\v\f\rx"},
        {"\xC2\xA0x\xC2\x85", "x", "\xC2\xA0x"},                          // U+00A0, U+0085
        {"\xE3\x80\x80x\xE2\x80\xAF\xE2\x80\x8A", "x", "\xE3\x80\x80x"},  // U+3000, U+202F, U+200A
        {"\xE1\x9A\x80 a b \xE2\x80\xA8", "a b", "\xE1\x9A\x80 a b"},     // U+1680, U+2028
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not White_Space
        {"x\xC2", "x\xC2", "x\xC2"},                                      // malformed tail is kept
        {"   ", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.in), c.both) << c.in;
        EXPECT_EQ(trim_end_unicode_whitespace(c.in), c.end_only) << c.in;
    }
}

// Only ASCII letters are changed or compared case-insensitively. Non-ASCII bytes are kept as they
// are, differing non-ASCII letters stay unequal, and a trailing space makes strings unequal.
TEST(Text, AsciiCaseHelpers) {
    EXPECT_EQ(ascii_lower("FaLsE \xC3\x89"), "false \xC3\x89");
    EXPECT_TRUE(equals_ignore_ascii_case("FALSE", "false"));
    EXPECT_FALSE(equals_ignore_ascii_case("false ", "false"));
    EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));
}

// In this table env_flag is true for 1, true and yes in any case after Unicode trimming, so "on"
// and "2" are false. env_set_and_not_false is false when unset, for untrimmed 0 or false in any
// case, and for invalid UTF-8, which is why " 0" and "00" count as true. env_on_unless_off is
// false for 0, false, no or off after trimming, and true when unset or invalid.
TEST(Env, BooleanRules) {
    struct Case {
        std::optional<std::string> value;
        bool flag;           // env_flag
        bool not_false;      // env_set_and_not_false
        bool on_unless_off;  // env_on_unless_off
    };
    const Case cases[] = {
        {kUnset, false, false, true},
        {"", false, true, true},
        {"1", true, true, true},
        {"0", false, false, false},
        {"00", false, true, true},
        {" 0", false, true, false},
        {"true", true, true, true},
        {" TRUE ", true, true, true},
        {"Yes", true, true, true},
        {"yes\t", true, true, true},
        {"on", false, true, true},
        {"false", false, false, false},
        {"FALSE", false, false, false},
        {"False", false, false, false},
        {" false ", false, true, false},
        {"No", false, true, false},
        {" OFF ", false, true, false},
        {"2", false, true, true},
        {"\xFF", false, false, true},  // not valid UTF-8
        {"\xC2\xA0"
         "1\xE3\x80\x80",
         true, true, true},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.value);
        const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
        EXPECT_EQ(env_flag(kVar), c.flag) << shown;
        EXPECT_EQ(env_set_and_not_false(kVar), c.not_false) << shown;
        EXPECT_EQ(env_on_unless_off(kVar), c.on_unless_off) << shown;
        EXPECT_EQ(env_is_set(kVar), c.value.has_value()) << shown;
    }
}

// env_raw returns the bytes as set. env_text also requires valid UTF-8, returning nullopt
// otherwise, and keeps surrounding spaces.
TEST(Env, RawAndTextValues) {
    {
        ScopedEnv env(kUnset);
        EXPECT_EQ(env_raw(kVar), std::nullopt);
        EXPECT_EQ(env_text(kVar), std::nullopt);
    }
    {
        ScopedEnv env(" a b ");
        EXPECT_EQ(env_text(kVar), " a b ");
    }
    {
        ScopedEnv env("\xC3(");
        EXPECT_EQ(env_raw(kVar), "\xC3(");
        EXPECT_EQ(env_text(kVar), std::nullopt);
    }
}

// One optional plus sign and leading zeros are accepted, then decimal digits up to max inclusive.
// A sign alone, a minus, spaces, suffixes, exponents and hex prefixes fail, and values past max or
// past 64 bits give nullopt instead of wrapping.
TEST(Env, UnsignedDecimalParsing) {
    struct Case {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"0", UINT64_MAX, 0},
        {"45", UINT64_MAX, 45},
        {"+45", UINT64_MAX, 45},
        {"0007", UINT64_MAX, 7},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"4294967295", UINT32_MAX, 4294967295u},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+", UINT64_MAX, std::nullopt},
        {"-", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {"++1", UINT64_MAX, std::nullopt},
        {"45s", UINT64_MAX, std::nullopt},
        {"1e3", UINT64_MAX, std::nullopt},
        {" 4", UINT64_MAX, std::nullopt},
        {"0x10", UINT64_MAX, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.want) << c.text;
}

// env_unsigned trims only when asked. It gives nullopt for unset, empty-after-trim or invalid
// UTF-8 values, and checks the given max, so 5000000000 passes against UINT64_MAX but fails
// against UINT32_MAX.
TEST(Env, UnsignedFromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        EnvTrim trim;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {kUnset, EnvTrim::None, std::nullopt},
        {"+30", EnvTrim::None, 30},
        {" 4 ", EnvTrim::None, std::nullopt},
        {" 4 ", EnvTrim::UnicodeWhiteSpace, 4},
        {"", EnvTrim::UnicodeWhiteSpace, std::nullopt},
        {"5000000000", EnvTrim::None, 5000000000u},
        {"\xFF", EnvTrim::UnicodeWhiteSpace, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.value);
        EXPECT_EQ(env_unsigned(kVar, UINT64_MAX, c.trim), c.want) << (c.value ? *c.value : "unset");
    }
    ScopedEnv env("5000000000");
    EXPECT_EQ(env_unsigned(kVar, UINT32_MAX), std::nullopt);
}

}  // namespace
}  // namespace velmora
