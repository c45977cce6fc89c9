/*
 * Table-driven tests of the typed identifiers' parsing and printing. Each case renders either
 * "printed = value" or "error variant: message". Together the cases pin down the rules: the prefix
 * is case-sensitive, hex digits are not, and one leading '+' and any leading zeros are accepted.
 * Whitespace, '-' and "0x" are rejected, and values must fit 64 bits.
 */
#include "velmora/client/ids.hpp"

#include <gtest/gtest.h>

#include "velmora/client/api_read.hpp"

namespace velmora::client {
namespace {

/// What parsing gave: the printed identifier, or the error's variant name and text.
template <class Id>
std::string parsed(std::string_view text) {
    // `parse` returns an expected-like result whose error exposes both a variant name and display
    // text.
    const auto got = Id::parse(text);
    if (!got) return std::string(got.error().name()) + ": " + got.error().display();
    return got->to_string() + " = " + std::to_string(got->value());
}

TEST(TypedIds, ParseAndPrint) {
    struct Case {
        std::string text;
        // A function pointer lets one table mix different identifier types.
        std::string (*parse)(std::string_view);
        std::string expected;
    };
    // Sixteen 'f' digits are the largest unsigned 64-bit value, 18446744073709551615. "1" followed
    // by sixteen zeros is 2^64 and overflows, while twenty digits of zero-padded 1 still parse,
    // since only the value is limited.
    const std::string f16(16, 'f');
    const Case cases[] = {
        {"v-1f", parsed<ValidationSessionID>, "v-1f = 31"},
        {"v-1F", parsed<ValidationSessionID>, "v-1f = 31"},
        {"v-+1f", parsed<ValidationSessionID>, "v-1f = 31"},
        {"v-0001f", parsed<ValidationSessionID>, "v-1f = 31"},
        {"v-0", parsed<ValidationSessionID>, "v-0 = 0"},
        {"v-", parsed<ValidationSessionID>, "ParseIntError: Integer parse error: cannot parse integer from empty string"},
        {"v", parsed<ValidationSessionID>,
         "InvalidParameters: Invalid parameters: ValidationSessionID must start with 'v-' prefix"},
        {"", parsed<ValidationSessionID>,
         "InvalidParameters: Invalid parameters: ValidationSessionID must start with 'v-' prefix"},
        {"V-1f", parsed<ValidationSessionID>,
         "InvalidParameters: Invalid parameters: ValidationSessionID must start with 'v-' prefix"},
        {"v-+", parsed<ValidationSessionID>, "ParseIntError: Integer parse error: invalid digit found in string"},
        {"v--1", parsed<ValidationSessionID>, "ParseIntError: Integer parse error: invalid digit found in string"},
        {"v- 1f", parsed<ValidationSessionID>, "ParseIntError: Integer parse error: invalid digit found in string"},
        {"v-1f ", parsed<ValidationSessionID>, "ParseIntError: Integer parse error: invalid digit found in string"},
        {"v-0x1f", parsed<ValidationSessionID>, "ParseIntError: Integer parse error: invalid digit found in string"},
        {"v-" + f16, parsed<ValidationSessionID>, "v-" + f16 + " = 18446744073709551615"},
        {"v-10000000000000000", parsed<ValidationSessionID>,
         "ParseIntError: Integer parse error: number too large to fit in target type"},
        {"v-" + std::string(19, '0') + "1", parsed<ValidationSessionID>, "v-1 = 1"},
        {"ds-1f", parsed<DatasetID>, "ds-1f = 31"},
        {"d-1", parsed<DatasetID>, "InvalidParameters: Invalid parameters: DatasetID must start with 'ds-' prefix"},
        {"ds1", parsed<DatasetID>, "InvalidParameters: Invalid parameters: DatasetID must start with 'ds-' prefix"},
        {"as-0", parsed<AnnotationSetID>, "as-0 = 0"},
        {"s-0", parsed<AnnotationSetID>,
         "InvalidParameters: Invalid parameters: AnnotationSetID must start with 'as-' prefix"},
        {"t-" + f16, parsed<TrainingSessionID>, "t-" + f16 + " = 18446744073709551615"},
        {"v-1f", parsed<TrainingSessionID>,
         "InvalidParameters: Invalid parameters: TrainingSessionID must start with 't-' prefix"},
        {"x-zz", parsed<TrainingSessionID>,
         "InvalidParameters: Invalid parameters: TrainingSessionID must start with 't-' prefix"},
    };
    // SCOPED_TRACE labels any failure with the input text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.parse(c.text), c.expected);
    }
}

TEST(TypedIds, PrintedFormsAndTaskIds) {
    // 31 is 0x1f, and printing is lowercase hex.
    EXPECT_EQ(DatasetID(31).to_string(), "ds-1f");
    EXPECT_EQ(TrainingSessionID(UINT64_MAX).to_string(), "t-ffffffffffffffff");
    EXPECT_EQ(ValidationSessionID(0).to_string(), "v-0");
    EXPECT_EQ(TaskID{255}.to_string(), "task-ff");
    // A TaskID of -1 prints as its 64-bit two's-complement hex form.
    EXPECT_EQ(TaskID{-1}.to_string(), "task-ffffffffffffffff");
    EXPECT_EQ(TaskID{42}.debug(), "TaskID(42)");
    // The `true` argument selects the multi-line form, with a four-space indent and a trailing
    // comma.
    EXPECT_EQ(TaskID{42}.debug(true), "TaskID(\n    42,\n)");
    // Printing and re-parsing must give back the value at 0, at an ordinary value and at the
    // maximum.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{31}, UINT64_MAX}) {
        EXPECT_EQ(ValidationSessionID::parse(ValidationSessionID(v).to_string())->value(), v);
    }
    EXPECT_EQ(from_json<TaskID>("-1")->value, -1);
    // 2^63 is one past the largest i64; column 19 is the end of its 19 digits.
    EXPECT_EQ(from_json<TaskID>("9223372036854775808").error().display(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
}

}  // namespace
}  // namespace velmora::client
