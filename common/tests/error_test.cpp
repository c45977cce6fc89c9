/*
 * Checks ErrorReport through with_context, with_context_lazy and attached values. FakeError stands
 * in for any error type with a display() method, which with_context turns into the root of a
 * report. Each further with_context call puts a newer message in front, so display() shows the
 * outermost message and root_cause() the innermost one.
 */
#include "velmora/common/error.hpp"

#include <gtest/gtest.h>

namespace {

struct FakeError {
    std::string display() const { return "No such file or directory (os error 2)"; }
};

std::expected<int, FakeError> fails() { return std::unexpected(FakeError{}); }
std::expected<void, FakeError> succeeds_void() { return {}; }

TEST(ErrorReport, ContextChainsAndExitText) {
    auto inner = velmora::with_context(fails(), "Failed to open model");
    ASSERT_FALSE(inner);
    auto outer = velmora::with_context(std::move(inner), "Failed to create session");
    ASSERT_FALSE(outer);
    const auto& report = outer.error();
    EXPECT_EQ(report.display(), "Failed to create session");
    EXPECT_EQ(report.root_cause(), "No such file or directory (os error 2)");
    EXPECT_EQ(report.format_chain(),
              "Failed to create session: Failed to open model: No such file or directory (os error 2)");
    // The exit text puts the outermost message first and numbers the causes below it from 0, with
    // the innermost last.
    EXPECT_EQ(report.format_for_exit(),
              "Error: Failed to create session\n\nCaused by:\n"
              "    0: Failed to open model\n"
              "    1: No such file or directory (os error 2)");
}

TEST(ErrorReport, SingleMessageHasNoCauses) {
    velmora::ErrorReport report("--url requires --token (Studio bearer JWT)");
    // With no causes there is no "Caused by" section.
    EXPECT_EQ(report.format_for_exit(), "Error: --url requires --token (Studio bearer JWT)");
}

TEST(ErrorReport, SuccessPassesThroughAndLazyMessageIsNotBuilt) {
    bool built = false;
    // The closure builds its message only when the result holds an error.
    auto ok = velmora::with_context_lazy(succeeds_void(), [&] {
        built = true;
        return std::string("Failed to x");
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(built);
}

TEST(ErrorReport, AttachedValueSurvivesContextAndCopiesAndIsTypeChecked) {
    auto report = velmora::ErrorReport::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(report.display(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    // context adds a layer on top of the I/O message, which is why the chain has two entries
    // below.
    report.context("Failed to read labels");
    const velmora::ErrorReport copy = report;
    // The copy still carries the attached error_code.
    ASSERT_NE(copy.attached<std::error_code>(), nullptr);
    EXPECT_EQ(*copy.attached<std::error_code>(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(copy.attached<int>(), nullptr);  // another type is not handed out
    EXPECT_EQ(copy.chain().size(), 2u);

    // A later attachment replaces the earlier one; a plain report carries nothing.
    auto replaced = velmora::ErrorReport("x").attach(7);
    EXPECT_EQ(replaced.attached<std::error_code>(), nullptr);
    ASSERT_NE(replaced.attached<int>(), nullptr);
    EXPECT_EQ(*replaced.attached<int>(), 7);
    EXPECT_EQ(velmora::ErrorReport("plain").attached<int>(), nullptr);
}

}  // namespace
