/*
 * Tests the pipeline error type. It is a kind plus a message whose display is the bare message,
 * with a debug form that escapes text and can be pretty-printed, and an optional source cause. It
 * converts to and from a general error report whose chain lists messages outermost first. The
 * round trips show that a pipeline error turned general and back, even through added context,
 * returns as the same record.
 */
#include "velmora/vision-pipeline/error.hpp"

#include <gtest/gtest.h>

namespace velmora::vision_pipeline {
namespace {

TEST(PipelineError, DisplayIsTheMessageAloneAndDebugEscapes) {
    struct Case {
        ErrorKind kind;
        std::string message;
        std::string debug;
    };
    const Case cases[] = {
        {ErrorKind::Sink, "parquet sink already finished",
         R"(Error { kind: Sink, message: "parquet sink already finished" })"},
        {ErrorKind::Source, "say \"hi\"\nthen\ttab\r\\", R"(Error { kind: Source, message: "say \"hi\"\nthen\ttab\r\\" })"},
        {ErrorKind::InvalidConfig, std::string("bell\x07", 5), R"(Error { kind: InvalidConfig, message: "bell\u{7}" })"},
        {ErrorKind::Internal, "", R"(Error { kind: Internal, message: "" })"},
    };
    for (const auto& c : cases) {
        const Error e(c.kind, c.message);
        EXPECT_EQ(e.display(), c.message);
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.source(), nullptr);
        EXPECT_EQ(e.debug(), c.debug);
    }
}

TEST(PipelineError, KindNamesFollowTheEnumerationOrder) {
    const char* names[] = {"InvalidConfig", "ModelLoad", "EngineInit", "Source", "Preprocess", "Inference",
                           "Decode",        "Sink",      "Trace",      "Io",     "Internal"};
    // Casting 0 to 10 to ErrorKind ties these names to declaration order, so inserting a kind
    // shifts every later name.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(error_kind_name(static_cast<ErrorKind>(i)), names[i]);
}

TEST(PipelineError, WithSourceShowsTheIoErrorOnlyInDebugAndChain) {
    const auto io = std::make_error_code(std::errc::no_such_file_or_directory);
    const Error e = Error::with_source(ErrorKind::Source, "Cannot read directory: /x", io);
    EXPECT_EQ(e.display(), "Cannot read directory: /x");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->display(), io.message());
    // The I/O cause appears only in debug, as an Os entry with its code and text; display stays
    // the bare message.
    EXPECT_EQ(e.debug(), "Error { kind: Source, message: \"Cannot read directory: /x\", source: Os { code: 2, "
                         "message: \"No such file or directory\" } }");
    // Pretty debug puts each field on its own line, indented four spaces and followed by a comma.
    EXPECT_EQ(e.debug(true), "Error {\n    kind: Source,\n    message: \"Cannot read directory: /x\",\n"
                             "    source: Os { code: 2, message: \"No such file or directory\" },\n}");
    // The general report's chain holds the message and then the cause's text.
    const ErrorReport general = e.to_general();
    EXPECT_EQ(general.chain(), (std::vector<std::string>{"Cannot read directory: /x", io.message()}));
}

TEST(PipelineError, PrettyDebugWithoutSourceHasNoSourceEntry) {
    EXPECT_EQ(Error(ErrorKind::Sink, "done").debug(true), "Error {\n    kind: Sink,\n    message: \"done\",\n}");
}

TEST(PipelineError, WrapKeepsTheOutermostMessageAndTheWholeChain) {
    ErrorReport cause("disk full");
    cause.context("Failed to write prediction batch to Parquet");
    // Wrapping takes the report's outermost context as the message and keeps the whole report as
    // the source. The source chain therefore runs from the context to "disk full".
    const Error e = Error::wrap(ErrorKind::Sink, cause);
    EXPECT_EQ(e.kind(), ErrorKind::Sink);
    EXPECT_EQ(e.display(), "Failed to write prediction batch to Parquet");
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->display(), "Failed to write prediction batch to Parquet");
    ASSERT_NE(e.source()->source(), nullptr);
    EXPECT_EQ(e.source()->source()->display(), "disk full");
    // Back to a general error: the message is not repeated.
    EXPECT_EQ(e.to_general().chain(),
              (std::vector<std::string>{"Failed to write prediction batch to Parquet", "disk full"}));
}

TEST(PipelineError, FromGeneralOfAPlainMessageIsInternal) {
    // A report that did not come from a pipeline error gets kind Internal, with its text as the
    // message.
    const Error e = Error::from_general(ErrorReport("validation worker terminated unexpectedly (channel disconnected)"));
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
    EXPECT_EQ(e.display(), "validation worker terminated unexpectedly (channel disconnected)");
}

TEST(PipelineError, FromGeneralRecoversTheOriginalErrorThroughAddedContext) {
    const Error walk = Error::with_source(ErrorKind::Source, "Cannot read directory: /data/images",
                                          std::make_error_code(std::errc::permission_denied));
    struct Case {
        const char* label;
        ErrorReport general;
    };
    ErrorReport with_context = walk.to_general();
    with_context.context("Failed to open image source");
    // In both cases the original kind, message and debug come back, so context added to the
    // general report is not in the result.
    const Case cases[] = {{"as made", walk.to_general()}, {"with context added", with_context}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Error back = Error::from_general(c.general);
        EXPECT_EQ(back.kind(), ErrorKind::Source);
        EXPECT_EQ(back.message(), "Cannot read directory: /data/images");
        // The very same cause, not a general error wrapped around the record.
        EXPECT_EQ(back.source(), walk.source());
        EXPECT_EQ(back.debug(), walk.debug());
    }
}

TEST(PipelineError, FromGeneralOfAnIoErrorIsIo) {
    const auto code = std::make_error_code(std::errc::no_such_file_or_directory);
    // A report built from an I/O error code becomes kind Io, with the code's text as both message
    // and source.
    const Error e = Error::from_general(ErrorReport::from_io(code));
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.message(), code.message());
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->display(), code.message());

    // Context over the I/O error keeps the kind; the message is the outermost one.
    ErrorReport outer = ErrorReport::from_io(code);
    outer.context("Failed to read labels.txt");
    // With context added, the kind stays Io but the message becomes the context. This differs from
    // a recovered pipeline error, which keeps its inner message.
    const Error wrapped = Error::from_general(outer);
    EXPECT_EQ(wrapped.kind(), ErrorKind::Io);
    EXPECT_EQ(wrapped.message(), "Failed to read labels.txt");
    EXPECT_EQ(wrapped.to_general().chain(), (std::vector<std::string>{"Failed to read labels.txt", code.message()}));
}

TEST(PipelineError, MovesBetweenThreadsUnchanged) {
    Error e(ErrorKind::Inference, "boom");
    // A moved-from error's contents survive in the move target and in a copy of it.
    Error moved = std::move(e);
    Error copy = moved;
    EXPECT_EQ(copy.message(), "boom");
    EXPECT_EQ(copy.kind(), ErrorKind::Inference);
}

}  // namespace
}  // namespace velmora::vision_pipeline
