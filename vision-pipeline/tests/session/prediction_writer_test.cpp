/*
 * Writes FrameRecords through PredictionWriter into Parquet files under a fresh temporary
 * directory per test and reads them back with columnar::read_parquet. The tests cover the
 * 16-column schema, one row per detection plus a row with null detection columns for a frame
 * without any, label lookup, box conversion and mask nulls; flushing every 100 frames; a finish
 * that runs once and refuses later writes; replacing stale files; creation errors; and write and
 * finish failures on /dev/full reported as Sink errors.
 */
#include "velmora/vision-pipeline/session/prediction_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "velmora/columnar/parquet.hpp"
#include "velmora/columnar/table.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;

class PredictionWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests from sharing a
        // directory; remove_all then clears anything an earlier run left.
        dir_ = fs::temp_directory_path() / ("vp-predictions-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

decoder::DetectBox det(float x1, float y1, float x2, float y2, float score, std::uint64_t label) {
    return decoder::DetectBox{{x1, y1, x2, y2}, score, label};
}

// Fixed timings that the assertions read back: capture_ns of 1'500'000 is expected as capture_ms
// 1.5.
FrameRecord frame(std::string name, std::vector<decoder::DetectBox> dets = {}) {
    FrameRecord f;
    f.image_name = std::move(name);
    f.detections = std::move(dets);
    f.image_size = {640, 480};
    f.load_ns = 1000;
    f.preprocess_ns = 2000;
    f.inference_ns = 3000;
    f.decode_ns = 4000;
    f.capture_ns = 1'500'000;
    f.e2e_ms = 12.5;
    f.emit_ts_ns = 77;
    f.frame_id = 9;
    return f;
}

// Dereferences the lookup unchecked, so it assumes the named column exists.
const columnar::Column& col(const columnar::Table& t, std::string_view name) { return **t.column(name); }

TEST_F(PredictionWriterTest, RowsColumnsAndNullRules) {
    const auto path = dir_ / "predictions.parquet";
    // Label 0 maps to person and label 1 to car.
    auto w = PredictionWriter::create(path, {"person", "car"}, "val");
    ASSERT_TRUE(w.has_value()) << w.error().format_chain();

    // Three detections: the second repeats the first with its corners swapped, and label 7 lies
    // past the two labels, so it becomes unknown while label_index keeps 7.
    auto three = frame("a.jpg", {det(0.1f, 0.2f, 0.5f, 0.6f, 0.9f, 1), det(0.5f, 0.6f, 0.1f, 0.2f, 0.8f, 0),
                                 det(0.0f, 0.0f, 1.0f, 1.0f, 0.25f, 7)});
    // Masks pair with detections by position; a nullopt entry and a missing entry both leave the
    // mask null.
    three.masks = {std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}, std::nullopt};  // no entry for the third
    auto none = frame("b.jpg");
    none.sahi_tiles = 4;
    none.sahi_overlap = 0.2f;
    none.sahi_e2e_ms = 3.5;
    none.sahi_merge_ms = 0.25;
    ASSERT_TRUE((*w)->write_prediction(three).has_value());
    ASSERT_TRUE((*w)->write_prediction(none).has_value());
    ASSERT_TRUE((*w)->finish().has_value());
    // Three rows for the three detections plus one row for the frame with none.
    EXPECT_EQ((*w)->rows_written(), 4u);

    auto table = columnar::read_parquet(path.string());
    ASSERT_TRUE(table.has_value()) << table.error().display();
    ASSERT_EQ(table->height(), 4u);
    const auto schema = table->schema();
    const auto want = prediction_schema();
    ASSERT_EQ(schema.size(), 16u);
    // Columns are compared in order, by name and by the display text of their type.
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(schema[i].name, want[i].name);
        EXPECT_EQ(schema[i].type.display(), want[i].type.display()) << want[i].name;
    }

    EXPECT_EQ(col(*table, "name").debug_value(0), "\"a.jpg\"");
    EXPECT_EQ(col(*table, "name").debug_value(3), "\"b.jpg\"");
    EXPECT_EQ(col(*table, "label").debug_value(0), "\"car\"");
    EXPECT_EQ(col(*table, "label").debug_value(1), "\"person\"");
    EXPECT_EQ(col(*table, "label").debug_value(2), "\"unknown\"");
    EXPECT_EQ(col(*table, "label_index").debug_value(2), "7");
    EXPECT_EQ(col(*table, "group").debug_value(3), "\"val\"");
    // Either corner order gives the same centre and size.
    const auto& box = col(*table, "box2d");
    EXPECT_EQ(box.debug_value(0), box.debug_value(1));
    auto b0 = box.list_values(0);
    ASSERT_TRUE(b0.has_value());
    // Element 0 is the x centre, computed in double from the two float corners and then narrowed;
    // element 2 is the width, 0.5 - 0.1.
    EXPECT_FLOAT_EQ(b0->value<float>(0), static_cast<float>((double{0.1f} + double{0.5f}) * 0.5));
    EXPECT_FLOAT_EQ(b0->value<float>(2), 0.5f - 0.1f);
    EXPECT_EQ(col(*table, "size").debug_value(0), "[640, 480]");
    EXPECT_FALSE(col(*table, "mask").is_valid(1));  // absent entry
    EXPECT_FALSE(col(*table, "mask").is_valid(2));  // no entry
    EXPECT_TRUE(col(*table, "mask").is_valid(0));
    EXPECT_EQ(col(*table, "mask").bytes(0), "\x89PNG");
    EXPECT_DOUBLE_EQ(col(*table, "capture_ms").value<double>(0), 1.5);
    EXPECT_DOUBLE_EQ(col(*table, "e2e_ms").value<double>(1), 12.5);
    EXPECT_EQ(col(*table, "emit_ts_ns").value<std::uint64_t>(2), 77u);
    // The timing struct keeps nanoseconds, unlike the millisecond columns.
    EXPECT_EQ(col(*table, "timing").debug_value(0), "{load: 1000, preprocess: 2000, inference: 3000, decode: 4000}");

    // The frame without detections: one row, the detection columns null, the frame columns kept.
    for (const char* c : {"label", "label_index", "box2d", "box2d_score", "mask"}) {
        EXPECT_FALSE(col(*table, c).is_valid(3)) << c;
    }
    // SAHI fields come from the frame, so they fill the detectionless row too.
    EXPECT_EQ(col(*table, "sahi_tiles").value<std::uint32_t>(3), 4u);
    EXPECT_FLOAT_EQ(col(*table, "sahi_overlap").value<float>(3), 0.2f);
    EXPECT_DOUBLE_EQ(col(*table, "sahi_e2e_ms").value<double>(3), 3.5);
    EXPECT_DOUBLE_EQ(col(*table, "sahi_merge_ms").value<double>(3), 0.25);
}

// Each frame holds two detections; 250 frames make two flushes of 100 frames, 400 rows, leaving 50
// frames pending until finish writes the last 100 rows.
TEST_F(PredictionWriterTest, BatchesOfHundredFrames) {
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    const auto path = dir_ / "predictions.parquet";
    auto w = PredictionWriter::create(path, {"x"}, "val");
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 250; ++i) {
        auto f = frame("f" + std::to_string(i) + ".png", {det(0, 0, 0.5f, 0.5f, 0.5f, 0), det(0, 0, 1, 1, 0.4f, 0)});
        ASSERT_TRUE((*w)->write_prediction(f).has_value());
    }
    EXPECT_EQ((*w)->pending_frames(), 50u);
    EXPECT_EQ((*w)->rows_written(), 400u);
    ASSERT_TRUE((*w)->finish().has_value());
    EXPECT_EQ((*w)->rows_written(), 500u);

    std::vector<std::uint64_t> flushed;
    for (const auto& e : capture->span_events()) {
        if (e.kind != log::CapturedSpanEvent::Kind::New || e.name != "parquet_flush") continue;
        ASSERT_EQ(e.fields.size(), 1u);
        // The one field on each parquet_flush span is the number of frames it flushed.
        flushed.push_back(e.fields[0].u);
    }
    EXPECT_EQ(flushed, (std::vector<std::uint64_t>{100, 100, 50}));
    bool finalized = false;
    for (const auto& e : capture->events()) {
        if (e.message == "predictions parquet finalized") {
            finalized = true;
            EXPECT_EQ(e.field("rows")->to_string(), "500");
        }
    }
    EXPECT_TRUE(finalized);

    auto table = columnar::read_parquet(path.string());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->height(), 500u);
    EXPECT_EQ(col(*table, "name").debug_value(499), "\"f249.png\"");
}

TEST_F(PredictionWriterTest, FinishLifecycle) {
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    const auto path = dir_ / "empty.parquet";
    // No labels and no frames: the file must still carry all 16 columns.
    auto w = PredictionWriter::create(path, {}, "val");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->finish().has_value());
    ASSERT_TRUE((*w)->finish().has_value());  // a second call does nothing
    // Writes after finish are refused with a Sink error rather than reopening the file.
    auto late = (*w)->write_prediction(frame("late.jpg"));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), ErrorKind::Sink);
    EXPECT_EQ(late.error().display(), "parquet sink already finished");

    auto table = columnar::read_parquet(path.string());
    ASSERT_TRUE(table.has_value()) << table.error().display();
    EXPECT_EQ(table->height(), 0u);
    EXPECT_EQ(table->width(), 16u);
    std::size_t finalized = 0;
    for (const auto& e : capture->events()) {
        if (e.message == "predictions parquet finalized") {
            ++finalized;
            EXPECT_EQ(e.field("rows")->to_string(), "0");
        }
    }
    // The second finish logs nothing, so the finalized message appears exactly once.
    EXPECT_EQ(finalized, 1u);
}

TEST_F(PredictionWriterTest, CreateTruncatesAndReportsFailures) {
    const auto path = dir_ / "predictions.parquet";
    {
        // Non-Parquet bytes already at the path must be replaced, not appended to.
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("stale content that is not parquet", f);
        std::fclose(f);
    }
    auto w = PredictionWriter::create(path, {}, "val");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->finish().has_value());
    EXPECT_TRUE(columnar::read_parquet(path.string()).has_value());

    const auto missing = dir_ / "no-such-dir" / "predictions.parquet";
    auto bad = PredictionWriter::create(missing, {}, "val");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "Cannot create Parquet file: " + missing.string());
    // The chain holds at least the context message and its cause.
    EXPECT_GE(bad.error().chain().size(), 2u);
}

TEST_F(PredictionWriterTest, WriteFailureIsASinkError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // /dev/full opens normally, but writes to it fail with no space left on device.
    auto w = PredictionWriter::create("/dev/full", {"x"}, "val");
    ASSERT_TRUE(w.has_value()) << w.error().format_chain();
    // Long names make each row large and 120 frames pass the 100-frame flush, so data reaches the
    // device during the writes; the loop stops at the first write that fails.
    for (int i = 0; i < 120; ++i) {
        auto f = frame(std::string(200, 'n') + std::to_string(i), {det(0, 0, 1, 1, 0.5f, 0)});
        auto r = (*w)->write_prediction(f);
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::Sink);
            break;
        }
    }
    // Finish still reports a Sink error after a failed write.
    auto r = (*w)->finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sink);
}

TEST_F(PredictionWriterTest, AFailedFinishNamesTheFileAndTheSystemError) {
    // A table small enough to stay buffered meets the full disk only when the footer is written;
    // the message is all the Logger passes on, so it carries the file and the cause.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto w = PredictionWriter::create("/dev/full", {"x"}, "val");
    ASSERT_TRUE(w.has_value()) << w.error().format_chain();
    ASSERT_TRUE((*w)->write_prediction(frame("a", {det(0, 0, 1, 1, 0.5f, 0)})).has_value());
    auto r = (*w)->finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Sink);
    EXPECT_EQ(r.error().display(), "Failed to finalize Parquet file: /dev/full: failed to write: No space left on device");
}

}  // namespace
}  // namespace velmora::vision_pipeline
