/*
 * Tests the JSON syntax checker and the step-by-step Reader against exact error messages. A
 * position is a line and a column, where the column counts the characters consumed on that line,
 * so an error before anything is read sits at column 0. Reader is driven by hand: peek() before
 * each value, enter() for a container, and next_element or next_key with a shared first flag to
 * step through its contents. close() and finish() end the document. The first failure is recorded
 * and error() reports it.
 */
#include "velmora/common/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::json {
namespace {

// Returns "ok" when syntax_error finds nothing, otherwise the displayed message, so one column of
// the tables holds both outcomes.
std::string syntax(std::string_view text, int max_depth = 128) {
    const auto error = syntax_error(text, ReaderOptions{max_depth});
    return error ? error->display() : "ok";
}

TEST(JsonSyntax, MessagesAndPlaces) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"<html>", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"(["a\u12"])", "invalid escape at line 1 column 8"},
        {R"(["\ud800x"])", "unexpected end of hex escape at line 1 column 9"},
        {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 15"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"{}\n\n x", "trailing characters at line 3 column 2"},
        {R"({"a":[{"b":null}],"c":"\u00e9\ud83d\ude00"})", "ok"},
        {" [ 1 , -0.5e-3 , true , false , null , \"\" ] ", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(syntax(c.text), c.message);
    }
}

TEST(JsonSyntax, NestingLimitIsAnOption) {
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The default lets 128 levels through; a limit of 127 makes the 128th fail, at its bracket.
    EXPECT_EQ(syntax(nested(128)), "ok");
    // The 129th opening bracket, at column 129, is one level past the default.
    EXPECT_EQ(syntax(nested(129)), "recursion limit exceeded at line 1 column 129");
    EXPECT_EQ(syntax(nested(127), 127), "ok");
    EXPECT_EQ(syntax(nested(128), 127), "recursion limit exceeded at line 1 column 128");
    // The object counts as a level too, so the 127th '[' is level 128. `{"a":` takes five columns,
    // which puts that bracket at 5 + 127 = 132.
    EXPECT_EQ(syntax(R"({"a":)" + nested(127) + "}", 127), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonReader, NumbersByKind) {
    struct Case {
        const char* text;
        Number::Kind kind;
        const char* describe;
    };
    // 18446744073709551615 is the u64 maximum and -9223372036854775808 the i64 minimum; one step
    // beyond either falls back to Float. -0 is Float, so its sign survives.
    const Case cases[] = {
        {"0", Number::Kind::Unsigned, "integer `0`"},
        {"18446744073709551615", Number::Kind::Unsigned, "integer `18446744073709551615`"},
        {"18446744073709551616", Number::Kind::Float, "floating point `18446744073709552000.0`"},
        {"-1", Number::Kind::Signed, "integer `-1`"},
        {"-9223372036854775808", Number::Kind::Signed, "integer `-9223372036854775808`"},
        {"-9223372036854775809", Number::Kind::Float, "floating point `-9223372036854776000.0`"},
        {"-0", Number::Kind::Float, "floating point `-0.0`"},
        {"1.0", Number::Kind::Float, "floating point `1.0`"},
        {"1e3", Number::Kind::Float, "floating point `1000.0`"},
        {"0.1", Number::Kind::Float, "floating point `0.1`"},
        {"1e-400", Number::Kind::Float, "floating point `0.0`"},
        {"-1.5e-7", Number::Kind::Float, "floating point `-0.00000015`"},
        {"123.456", Number::Kind::Float, "floating point `123.456`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reader reader(c.text);
        // Each value is peeked before it is parsed, which is how every test here drives Reader.
        reader.peek();
        Number number;
        ASSERT_TRUE(reader.parse_number(number)) << reader.error().display();
        EXPECT_EQ(number.kind, c.kind);
        EXPECT_EQ(number.describe(), c.describe);
    }
    // 1e400 overflows a double and is an error, while 1e-400 above only underflows to 0.0. Column
    // 6 is the last digit of the number after '['.
    Reader big("[1e400]");
    big.peek();
    big.enter();
    big.peek();
    Number number;
    EXPECT_FALSE(big.parse_number(number));
    EXPECT_EQ(big.error().display(), "number out of range at line 1 column 6");
}

TEST(JsonReader, StringsDecodeAndView) {
    Reader reader(R"(["plain", "a\"b\\c\/\n\u00e9\ud83d\ude00", "\u0000"])");
    std::string scratch;
    std::string_view view;
    ASSERT_EQ(reader.peek(), '[');
    ASSERT_TRUE(reader.enter());
    bool first = true;
    // next_element returns 1 when another element follows and 0 at the closing bracket, updating
    // first as it goes.
    ASSERT_EQ(reader.next_element(first), 1);
    reader.peek();
    // parse_string_view points into the source when the string has no escapes. Otherwise it
    // decodes into scratch and views that.
    ASSERT_TRUE(reader.parse_string_view(view, scratch));
    EXPECT_EQ(view, "plain");
    EXPECT_EQ(view.data(), reader.text().data() + 2) << "a string without escapes is viewed in place";
    ASSERT_EQ(reader.next_element(first), 1);
    reader.peek();
    ASSERT_TRUE(reader.parse_string_view(view, scratch));
    EXPECT_EQ(view, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_EQ(reader.next_element(first), 1);
    reader.peek();
    std::string out;
    ASSERT_TRUE(reader.parse_string(out));
    EXPECT_EQ(out, std::string(1, '\0'));
    ASSERT_EQ(reader.next_element(first), 0);
    EXPECT_TRUE(reader.close(']'));
    EXPECT_TRUE(reader.finish());

    // A 0xFF byte is not UTF-8; decoding reports it at column 3, where the string ends.
    Reader bad("\"\xff\"");
    bad.peek();
    EXPECT_FALSE(bad.parse_string(out));
    EXPECT_EQ(bad.error().display(), "invalid unicode code point at line 1 column 3");
    EXPECT_EQ(syntax("\"\xff\""), "ok") << "skipped strings are not decoded";
}

TEST(JsonReader, InvalidTypeNamesWhatItFound) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"null", "invalid type: null, expected u64 at line 1 column 4"},
        {" true", "invalid type: boolean `true`, expected u64 at line 1 column 5"},
        {"\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
        {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected u64 at line 1 column 6"},
        {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
        {"  [1]", "invalid type: sequence, expected u64 at line 1 column 2"},
        {"{}", "invalid type: map, expected u64 at line 1 column 0"},
        {"@", "expected value at line 1 column 1"},
    };
    // A scalar is placed at its last character, a sequence or map before its opening bracket:
    // column 2 for "  [1]" after its two spaces, and 0 for "{}". Text that is no value at all
    // gives the syntax error instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reader reader(c.text);
        // invalid_type returns false and records an error naming what it found next to the
        // expected type.
        EXPECT_FALSE(reader.invalid_type("u64"));
        EXPECT_EQ(reader.error().display(), c.message);
    }
}

TEST(JsonReader, UnplacedFailureTakesThePlaceWhereItsContainerCloses) {
    Reader reader("{\"a\":1 }  ");
    reader.peek();
    ASSERT_TRUE(reader.enter());
    bool first = true;
    std::string_view key;
    std::string scratch;
    // next_key returns 1 with the key when a member follows and 0 at the closing brace; colon and
    // skip_value move past the ':' and the value.
    ASSERT_EQ(reader.next_key(first, key, scratch), 1);
    ASSERT_TRUE(reader.colon());
    ASSERT_TRUE(reader.skip_value());
    ASSERT_EQ(reader.next_key(first, key, scratch), 0);
    // fail_unplaced records the message without a position.
    EXPECT_FALSE(reader.fail_unplaced("missing field `b`"));
    // close_after_failure reads to the closing '}' and gives the pending error that place, column
    // 8.
    reader.close_after_failure('}');
    EXPECT_EQ(reader.error().display(), "missing field `b` at line 1 column 8");
    EXPECT_FALSE(reader.finish()) << "every step after a failure fails";
    // The first message is kept unchanged.
    EXPECT_EQ(reader.error().display(), "missing field `b` at line 1 column 8");
}

}  // namespace
}  // namespace velmora::json
