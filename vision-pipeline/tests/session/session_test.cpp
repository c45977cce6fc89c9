/*
 * Drives build_session and start_session over image folders that a Python script builds once per
 * suite, with fake engines handed in through an engine factory. The tests then check warm-up
 * counts, sink writes, emitted events, reports and the written Parquet file. Recorded gathers
 * every PipelineEvent through RecordingCallback under one mutex, and texts filters them by tag.
 * CountingBackend and CountingSink keep their counters in shared_ptrs, so a test still holds a
 * handle after the object has moved into the session. Each test writes into its own output
 * directory, named after the test.
 */
#include "velmora/vision-pipeline/session/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

// GCC 12 sees a false out-of-bounds memcpy in the fake's output builder once it is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#include "../fake_backend.hpp"
#pragma GCC diagnostic pop
#include "../test_util.hpp"
#include "velmora/columnar/parquet.hpp"
#include "velmora/columnar/table.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"

namespace velmora::vision_pipeline {
namespace {

namespace fs = std::filesystem;
using testing::FakeBackend;

// Declares a yolov8 decoder with one detection output of shape [1, 84, 64]. With it, the runs
// build predictions. The engine built by yolo_engine(false) lacks it and only measures timing (see
// WithoutMetadataTheRunMeasuresTimingOnly).
constexpr const char* kYoloMetadata =
    R"({"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}]})";

// Shared between the test and the callback that moves into the session. emit and texts both take
// the mutex, so a read never sees a half-appended vector.
struct Recorded {
    std::mutex mutex;
    std::vector<PipelineEvent> events;
    // Returns the message of each Setup, Warning or Error payload whose event has the given tag.
    // For the "complete" and "finalizing" tags it returns the tag itself, so
    // contains(texts("complete"), "complete") just checks that the event arrived.
    std::vector<std::string> texts(std::string_view tag) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.tag() != tag) continue;
            if (const auto* s = std::get_if<PipelineEvent::Setup>(&e.payload)) out.push_back(s->message);
            if (const auto* w = std::get_if<PipelineEvent::Warning>(&e.payload)) out.push_back(w->message);
            if (const auto* x = std::get_if<PipelineEvent::Error>(&e.payload)) out.push_back(x->message);
            if (e.tag() == "complete" || e.tag() == "finalizing") out.push_back(std::string(e.tag()));
        }
        return out;
    }
};

// seen must be set before the callback is handed over; emit dereferences it without a check.
struct RecordingCallback final : EventCallback {
    std::shared_ptr<Recorded> seen;
    void emit(PipelineEvent event) override {
        std::lock_guard lock(seen->mutex);
        seen->events.push_back(std::move(event));
    }
};

// A fake engine that counts whole-model invocations (the warm-up's).
struct CountingBackend final : FakeBackend {
    // Held through a shared_ptr so the test can copy the pointer before the engine moves into the
    // factory. The tests compare this count with the number of warm-up inferences they expect.
    std::shared_ptr<std::atomic<int>> invokes = std::make_shared<std::atomic<int>>(0);
    Result<inference::PhaseDurations> invoke() override {
        ++*invokes;
        return inference::PhaseDurations{};
    }
};

// An extra sink that counts what reaches it.
struct CountingSink final : PredictionSink {
    // Both counters are shared for the same reason as in CountingBackend. The full run expects
    // three writes and exactly one finish.
    std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> finishes = std::make_shared<std::atomic<int>>(0);
    std::expected<void, Error> write_prediction(const FrameRecord&) override {
        ++*writes;
        return {};
    }
    std::expected<void, Error> finish() override {
        ++*finishes;
        return {};
    }
};

// Exact whole-string match, not a substring search.
bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Fixture shared by the image-based tests. The image folders live in one static TempDir for the
// whole suite, and each test gets a subdirectory for its outputs.
class Session : public ::testing::Test {
protected:
    // Runs session_images.py once with the quoted temp path and merges stderr into the captured
    // output, so a failure prints the script's own message. images_ok_ records success for SetUp
    // to check.
    static void SetUpTestSuite() {
        dir_ = new testing::TempDir();
        int status = 0;
        const std::string script = testing::shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/session/session_images.py");
        const std::string out = testing::run_command(
            "/usr/bin/python3 " + script + " " + testing::shell_quote(dir_->path().string()) + " 2>&1", &status);
        images_ok_ = status == 0;
        if (!images_ok_) std::fprintf(stderr, "session_images.py failed: %s\n", out.c_str());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // Every test of this fixture is skipped, rather than failed, when the folders could not be
        // built.
        if (!images_ok_) GTEST_SKIP() << "python3-pil could not build the image folders (scripts/setup.sh)";
        // Naming the output directory after the test keeps trace.pftrace and predictions.parquet
        // of different tests apart.
        out_ = dir_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(out_);
    }

    // Passing nullptr leaves images_dir unset, which selects model-only mode. "fake.onnx" does not
    // exist on disk. That only matters to start_session, which checks the path; build_session
    // takes its engine from the factory instead.
    SessionConfig config(const char* folder) const {
        SessionConfig c;
        c.model_path = "fake.onnx";
        c.model_name = "fake.onnx";
        c.output_dir = out_.string();
        if (folder) c.images_dir = (dir_->path() / folder).string();
        c.conf_threshold = 0.25f;
        return c;
    }

    // A factory handing out one prepared fake engine.
    static EngineFactory engine_of(std::unique_ptr<FakeBackend> engine) {
        // The factory must be copyable while the engine is move-only, so the engine sits in a
        // shared_ptr. The first call moves it out, and any later call returns an empty pointer.
        auto shared = std::make_shared<std::unique_ptr<FakeBackend>>(std::move(engine));
        return [shared](const SessionConfig&) -> Result<std::unique_ptr<inference::InferenceBackend>> {
            return std::unique_ptr<inference::InferenceBackend>(std::move(*shared));
        };
    }

    // The fake output holds two boxes with labels 1 and 3 over 64 candidates, and the four labels
    // name them. Callers that change in_shape or slots afterwards call prepare again.
    static std::unique_ptr<CountingBackend> yolo_engine(bool with_metadata = true) {
        auto fake = std::make_unique<CountingBackend>();
        fake->outputs = {testing::yolo_output(64, {{16, 16, 8, 8, 1}, {40, 40, 10, 12, 3}})};
        if (with_metadata) fake->information.metadata = kYoloMetadata;
        fake->information.labels = {"zero", "one", "two", "three"};
        fake->prepare();
        return fake;
    }

    static inline testing::TempDir* dir_ = nullptr;
    static inline bool images_ok_ = false;
    fs::path out_;
};

TEST_F(Session, FullRunWritesPredictionsAndCompletes) {
    auto seen = std::make_shared<Recorded>();
    auto callback = std::make_unique<RecordingCallback>();
    callback->seen = seen;
    auto engine = yolo_engine();
    auto invokes = engine->invokes;
    SessionConfig c = config("three");
    // The warm-up cannot take more pictures than the folder holds, so 10 becomes 3. Both the
    // invoke count and the "Running 3 warmup inferences..." message show this.
    c.warmup = 10;  // more than the three images: three warm-up inferences
    std::vector<std::string> labels_seen;
    std::optional<MaskCapability> capability;
    auto extra = std::make_unique<CountingSink>();
    // Copied out before the sink moves into extra_sinks, so they can be read after the run.
    auto writes = extra->writes, finishes = extra->finishes;
    std::vector<std::unique_ptr<PredictionSink>> extra_sinks;
    extra_sinks.push_back(std::move(extra));
    // The labels callback receives the model's labels and its mask capability. The next argument
    // is left empty, and the engine comes from the prepared fake.
    auto r = build_session(c, std::move(callback), std::move(extra_sinks),
                           [&](std::vector<std::string> labels, MaskCapability cap) {
                               labels_seen = std::move(labels);
                               capability = cap;
                           },
                           {}, engine_of(std::move(engine)));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    EXPECT_EQ(invokes->load(), 3);
    EXPECT_EQ(writes->load(), 3);  // the extra sink sees every frame after the writer
    EXPECT_EQ(finishes->load(), 1);
    EXPECT_EQ(labels_seen, (std::vector<std::string>{"zero", "one", "two", "three"}));
    EXPECT_EQ(capability, MaskCapability::NoMasks);
    EXPECT_FALSE(r->fatal_error.has_value());
    EXPECT_EQ(r->trace_path, out_ / "trace.pftrace");
    ASSERT_TRUE(r->predictions_path.has_value());
    EXPECT_EQ(*r->predictions_path, out_ / "predictions.parquet");

    // The report is a variant; a run with an images folder yields FullPipelineReport.
    const auto* full = std::get_if<FullPipelineReport>(&r->report);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->accounting.expected, 3u);
    EXPECT_EQ(full->accounting.completed, 3u);
    EXPECT_EQ(full->warmup, 3u);
    EXPECT_EQ(full->model_input_width, 64u);
    EXPECT_EQ(full->model_input_height, 64u);
    // The statistics come with the report, over the frames it holds.
    const auto& frames = full->outcome.measurements;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(full->end_to_end.stage, PipelineStage(StageKind::EndToEnd));
    EXPECT_EQ(full->end_to_end.count, 3u);
    // The statistics must equal a fresh computation over the report's own measurements, so nothing
    // is computed over other frames.
    EXPECT_EQ(full->end_to_end, frame_latency_stats(frames));
    EXPECT_EQ(full->per_stage, per_stage_latency_stats(frames));
    ASSERT_FALSE(full->per_stage.empty());
    EXPECT_EQ(full->per_stage.front().stage, PipelineStage(StageKind::Capture));
    EXPECT_EQ(full->fps, fps_stats(frames));
    EXPECT_EQ(full->coverage, coverage_summary(frames));
    EXPECT_GT(full->coverage.mean, 0.0);

    auto table = columnar::read_parquet(r->predictions_path->string());
    ASSERT_TRUE(table.has_value()) << table.error().display();
    // 3 images × 2 fake boxes = 6 rows.
    EXPECT_EQ(table->height(), 6u);  // two boxes per frame
    // The first row's label is "one", the name of label index 1. debug_value prints strings
    // quoted.
    EXPECT_EQ((**table->column("label")).debug_value(0), "\"one\"");

    const auto setup = seen->texts("setup");
    EXPECT_TRUE(contains(setup, "Running 3 warmup inferences...")) << ::testing::PrintToString(setup);
    EXPECT_TRUE(contains(setup, "Warmup complete."));
    EXPECT_TRUE(contains(setup, "Profiling 3 images..."));
    // The pre-scan reports the largest image in the folder as width × height.
    EXPECT_TRUE(contains(setup, "Max image size (pre-scan): 64\u00d772"));
    EXPECT_TRUE(contains(seen->texts("complete"), "complete"));
    EXPECT_TRUE(contains(seen->texts("finalizing"), "finalizing"));
}

TEST_F(Session, WithoutMetadataTheRunMeasuresTimingOnly) {
    // Without metadata there is no decoder. The run still completes all three frames but writes no
    // predictions file.
    auto r = build_session(config("three"), nullptr, {}, {}, {}, engine_of(yolo_engine(false)));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    EXPECT_FALSE(r->predictions_path.has_value());
    EXPECT_FALSE(fs::exists(out_ / "predictions.parquet"));
    const auto* full = std::get_if<FullPipelineReport>(&r->report);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->accounting.completed, 3u);
}

TEST_F(Session, SetUpFailures) {
    auto capture = std::make_shared<log::CaptureLayer>();
    // Captures log events while the scope lives, so the first block can look for "Engine creation
    // failed".
    log::ScopedLayers scoped({capture});
    {
        EngineFactory failing = [](const SessionConfig&) -> Result<std::unique_ptr<inference::InferenceBackend>> {
            // display() shows the outer context added by the session, and root_cause() the
            // factory's own message.
            return std::unexpected(ErrorReport("Model file not found: fake.onnx"));
        };
        auto r = build_session(config("three"), nullptr, {}, {}, {}, failing);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Failed to load model");
        EXPECT_EQ(r.error().root_cause(), "Model file not found: fake.onnx");
        bool logged = false;
        for (const auto& e : capture->events()) logged = logged || e.message == "Engine creation failed";
        EXPECT_TRUE(logged);
    }
    {
        auto engine = yolo_engine();
        // A two-dimensional input is rejected while the engine is checked, before any image is
        // opened.
        engine->in_shape = {1, 3};
        engine->prepare();
        auto r = build_session(config("three"), nullptr, {}, {}, {}, engine_of(std::move(engine)));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Expected 4D input shape, got [1, 3]");
    }
    {
        SessionConfig c = config("three");
        c.sahi = true;
        auto r = build_session(c, nullptr, {}, {}, {}, engine_of(yolo_engine(false)));
        ASSERT_FALSE(r.has_value());
        // rfind(prefix, 0) == 0 is a starts-with test; SAHI without metadata cannot have a
        // decoder.
        EXPECT_EQ(r.error().display().rfind("--sahi (SAHI tiled inference) requires a working decoder", 0), 0u);
    }
    {
        // The "unsupported" folder holds no image type the frame source accepts.
        auto r = build_session(config("unsupported"), nullptr, {}, {}, {}, engine_of(yolo_engine()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "Failed to open frame source");
        EXPECT_EQ(r.error().root_cause(), "No supported images found in " + (dir_->path() / "unsupported").string());
    }
    {
        // start_session checks the model path before any engine exists, so the missing fake.onnx
        // fails as InvalidConfig.
        auto r = start_session(config("three"), {}, {}, {}, {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidConfig);
        EXPECT_EQ(r.error().display(), "Model not found: fake.onnx");
        SessionConfig missing_images = config("no-such-folder");
        // Points at a file that is known to exist, so the model check passes and the missing
        // images folder is what fails.
        missing_images.model_path = std::string(VP_TEST_SOURCE_DIR) + "/session/session_images.py";  // any file
        auto m = start_session(missing_images, {}, {}, {}, {});
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().kind(), ErrorKind::InvalidConfig);
        EXPECT_EQ(m.error().display(), "Images directory not found: " + *missing_images.images_dir);
    }
}

TEST_F(Session, ModelOnlyRunsWarmupAndMeasuredIterations) {
    auto seen = std::make_shared<Recorded>();
    auto callback = std::make_unique<RecordingCallback>();
    callback->seen = seen;
    // No folder means model-only mode. Here iterations, not images, set the run length.
    SessionConfig c = config(nullptr);
    c.warmup = 2;
    c.iterations = 6;
    auto engine = yolo_engine();
    engine->slots = 2;
    engine->prepare();
    auto r = build_session(c, std::move(callback), {}, {}, {}, engine_of(std::move(engine)));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    EXPECT_TRUE(std::holds_alternative<ModelOnlyReport>(r->report));
    EXPECT_FALSE(r->fatal_error.has_value());
    EXPECT_FALSE(r->predictions_path.has_value());
    EXPECT_EQ(r->trace_path, out_ / "trace.pftrace");

    const auto setup = seen->texts("setup");
    EXPECT_TRUE(contains(setup, "No images directory \u2014 model-only mode.")) << ::testing::PrintToString(setup);
    EXPECT_TRUE(contains(setup, "Model: fake.onnx (1 inputs, 1 outputs)"));
    // The fake reports a 64×64 RGB U8 input in NHWC order. The output line matches the metadata
    // shape.
    EXPECT_TRUE(contains(setup, "  Input 0: [1, 64, 64, 3] U8"));
    EXPECT_TRUE(contains(setup, "  Output 0: [1, 84, 64] F32"));
    std::size_t phase_lines = 0;
    // Adds one per line starting with "  h2d: " or "  compute: "; exactly one of each is expected.
    for (const auto& line : setup) phase_lines += line.rfind("  h2d: ", 0) == 0 || line.rfind("  compute: ", 0) == 0;
    EXPECT_EQ(phase_lines, 2u);
    bool summary = false;
    // The summary message begins with a newline and names the slot and iteration counts.
    for (const auto& line : setup) summary = summary || line.rfind("\nInference-only (2 slots, 6 iters): mean ", 0) == 0;
    EXPECT_TRUE(summary);

    // Reads events directly, so it holds the lock that texts would otherwise take.
    std::lock_guard lock(seen->mutex);
    std::size_t iterations = 0;
    const RunCompletion* done = nullptr;
    for (const auto& e : seen->events) {
        iterations += e.tag() == "iteration";
        // The run's completion is a RunCompletion payload; it must report 6 iterations, 6 frames
        // and no skips.
        if (const auto* rc = std::get_if<RunCompletion>(&e.payload)) done = rc;
    }
    EXPECT_EQ(iterations, 6u);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->iterations, 6u);
    EXPECT_EQ(done->total_frames, 6u);
    EXPECT_EQ(done->skipped_frames, 0u);
}

TEST_F(Session, ModelOnlyEngineFailureComesBackInTheResult) {
    auto seen = std::make_shared<Recorded>();
    auto callback = std::make_unique<RecordingCallback>();
    callback->seen = seen;
    SessionConfig c = config(nullptr);
    c.warmup = 0;
    c.iterations = 5;
    auto engine = yolo_engine();
    // The fake fails a wait during the run. The session still returns a value, carrying the
    // failure in fatal_error.
    engine->fail_wait = {2};
    auto r = build_session(c, std::move(callback), {}, {}, {}, engine_of(std::move(engine)));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    ASSERT_TRUE(r->fatal_error.has_value());
    EXPECT_EQ(r->fatal_error->kind(), ErrorKind::Inference);
    EXPECT_EQ(r->fatal_error->display().rfind("Inference failed: ", 0), 0u);
    const auto errors = seen->texts("error");
    ASSERT_EQ(errors.size(), 1u);
    // Exactly one error event is emitted, with the same text as fatal_error.
    EXPECT_EQ(errors[0], r->fatal_error->display());
}

TEST_F(Session, OnnxRuntimeYoloModelEndToEnd) {
    // Uses a real ONNX Runtime engine through start_session. It is skipped when the library or the
    // Python fixture builder is missing.
    if (auto found = inference::find_onnxruntime_library(); !found) {
        GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh): " << found.error().display();
    }
    testing::TempDir models;
    int status = 0;
    const std::string script = testing::shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/onnx_fixtures.py");
    testing::run_command("/usr/bin/python3 " + script + " models " + testing::shell_quote(models.path().string()) + " 2>&1",
                         &status);
    if (status != 0) GTEST_SKIP() << "python3-onnx could not build the fixtures (scripts/setup.sh)";
    std::ifstream in(models.path() / "index.json");
    // index.json maps each fixture name to its paths; this test uses the "yolo" model.
    const auto index = nlohmann::json::parse(in);

    auto seen = std::make_shared<Recorded>();
    std::vector<std::unique_ptr<EventCallback>> callbacks;
    auto callback = std::make_unique<RecordingCallback>();
    callback->seen = seen;
    callbacks.push_back(std::move(callback));
    SessionConfig c = config("three");
    c.model_path = index["yolo"]["model"].get<std::string>();
    c.warmup = 2;
    auto r = start_session(c, std::move(callbacks));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->fatal_error.has_value());
    ASSERT_TRUE(r->predictions_path.has_value());
    auto table = columnar::read_parquet(r->predictions_path->string());
    ASSERT_TRUE(table.has_value()) << table.error().display();
    // Only a lower bound, since the real model's detections are not fixed: at least one row per
    // image.
    EXPECT_GE(table->height(), 3u);  // at least one row per image
    EXPECT_TRUE(contains(seen->texts("complete"), "complete"));
    EXPECT_TRUE(contains(seen->texts("setup"), "Running 2 warmup inferences..."));
}

TEST_F(Session, TiledRunMergesTilesIntoTheirImages) {
    auto seen = std::make_shared<Recorded>();
    auto callback = std::make_unique<RecordingCallback>();
    callback->seen = seen;
    auto engine = yolo_engine();
    engine->information.metadata = R"({"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}],
                                       "validation": {"tiled_overlap": 0.25}})";
    SessionConfig c = config("three");
    c.sahi = true;
    // 0.001 is below the per-tile score of 0.05, and the report's conf_threshold comes out as
    // 0.05.
    c.conf_threshold = 0.001f;  // the command-line default yields to the per-tile score
    auto r = build_session(c, std::move(callback), {}, {}, {}, engine_of(std::move(engine)));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    EXPECT_FALSE(r->fatal_error.has_value()) << r->fatal_error->display();
    EXPECT_TRUE(contains(seen->texts("setup"), "SAHI tiled inference: overlap=0.250, per-tile conf=0.0500"))
        << ::testing::PrintToString(seen->texts("setup"));
    const auto* full = std::get_if<FullPipelineReport>(&r->report);
    ASSERT_NE(full, nullptr);
    // Tiles merge back into their images, so completed counts 3 images, not their tiles.
    EXPECT_EQ(full->accounting.completed, 3u);  // one measurement per image, not per tile
    EXPECT_FLOAT_EQ(full->conf_threshold, 0.05f);
    ASSERT_TRUE(r->predictions_path.has_value());
    auto table = columnar::read_parquet(r->predictions_path->string());
    ASSERT_TRUE(table.has_value()) << table.error().display();
    const auto& tiles = **table->column("sahi_tiles");
    // Every prediction row records at least one contributing tile.
    for (std::size_t i = 0; i < table->height(); ++i) EXPECT_GE(tiles.value<std::uint32_t>(i), 1u);
}

TEST_F(Session, SkippedFramesAreReportedTwice) {
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    auto seen = std::make_shared<Recorded>();
    auto callback = std::make_unique<RecordingCallback>();
    callback->seen = seen;
    // "broken" holds two pictures, one of which cannot be decoded. The skip appears both as a
    // warning event and as a WARN log with expected and skipped fields.
    SessionConfig c = config("broken");
    c.warmup = 0;
    auto r = build_session(c, std::move(callback), {}, {}, {}, engine_of(yolo_engine()));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    const auto* full = std::get_if<FullPipelineReport>(&r->report);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->accounting.completed, 1u);
    EXPECT_EQ(full->accounting.decode_skipped, 1u);
    EXPECT_EQ(seen->texts("warning"),
              (std::vector<std::string>{"1 of 2 frames skipped (decode=1 preprocess=0 infer=0) \u2014 see profiler.log "
                                        "for details"}));
    bool logged = false;
    for (const auto& e : capture->events()) {
        if (e.message != "Some frames were skipped (decode=1 preprocess=0 infer=0)") continue;
        logged = true;
        EXPECT_EQ(e.level, log::Level::Warn);
        EXPECT_EQ(e.field("expected")->to_string(), "2");
        EXPECT_EQ(e.field("skipped")->to_string(), "1");
    }
    EXPECT_TRUE(logged);
}

// Every buffer the run allocates is declared for the CPU access it gets (staging, scratch, pool
// tensors), on the CPU staging path with several Pre-processing threads and a warm-up.
TEST_F(Session, ARunMapsItsBuffersOnlyAsDeclared) {
    auto capture = std::make_shared<log::CaptureLayer>();
    log::ScopedLayers scoped({capture});
    SessionConfig c = config("three");
    c.warmup = 2;
    c.preprocess_depth = 3;
    auto r = build_session(c, nullptr, {}, {}, {}, engine_of(yolo_engine()));
    ASSERT_TRUE(r.has_value()) << r.error().format_chain();
    ASSERT_EQ(std::get<FullPipelineReport>(r->report).accounting.completed, 3u);
    for (const auto& e : capture->events()) {
        // message is optional; an absent message counts as empty.
        const std::string message = e.message.value_or("");
        EXPECT_EQ(message.find("unplanned CPU access"), std::string::npos) << message;
    }
}

// The WARNs "Frame read failed, skipping frame" of a run, by the file their error names.
std::map<std::string, int> read_failure_warnings(const log::CaptureLayer& capture) {
    std::map<std::string, int> out;
    for (const auto& e : capture.events()) {
        if (e.message != "Frame read failed, skipping frame" || e.level != log::Level::Warn) continue;
        const std::string error = e.field("error")->to_string();
        for (const char* name : {"a0_empty.jpg", "a1_garbage.png", "a2_damaged.png", "b.png", "c.jpg"}) {
            if (error.find(name) != std::string::npos) ++out[name];
        }
    }
    return out;
}

// Unreadable pictures first: the warm-up and the pool warm-fill skip them and take the next, and
// each gives one WARN over the whole run, however many of its passes meet it.
TEST_F(Session, UnreadablePicturesFirstAreSkippedByTheWarmUp) {
    struct Case {
        std::uint64_t warmup;
        // The folder has 3 unreadable pictures then 2 readable ones, so a warm-up of 5 performs
        // only 2 inferences.
        int warmup_inferences;  // the readable pictures the warm-up could take
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{5, 2}}) {
        SCOPED_TRACE(c.warmup);
        auto capture = std::make_shared<log::CaptureLayer>();
        log::ScopedLayers scoped({capture});
        auto engine = yolo_engine();
        auto invokes = engine->invokes;
        SessionConfig cfg = config("first_unreadable");
        cfg.warmup = c.warmup;
        auto r = build_session(cfg, nullptr, {}, {}, {}, engine_of(std::move(engine)));
        ASSERT_TRUE(r.has_value()) << r.error().format_chain();
        EXPECT_EQ(invokes->load(), c.warmup_inferences);
        const auto* full = std::get_if<FullPipelineReport>(&r->report);
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(full->accounting.expected, 5u);
        EXPECT_EQ(full->accounting.completed, 2u);
        EXPECT_EQ(full->accounting.decode_skipped, 3u);
        // Each unreadable file warns once, whatever the warm-up size, even though the warm-up and
        // the run both meet it.
        EXPECT_EQ(read_failure_warnings(*capture),
                  (std::map<std::string, int>{{"a0_empty.jpg", 1}, {"a1_garbage.png", 1}, {"a2_damaged.png", 1}}));
    }
}

// When every picture fails, the warm-up fails as a whole, and its root cause names the first file
// it tried.
TEST_F(Session, WarmUpWithNoReadablePictureFailsWithTheFirstError) {
    SessionConfig cfg = config("none_readable");
    cfg.warmup = 2;
    auto r = build_session(cfg, nullptr, {}, {}, {}, engine_of(yolo_engine()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Failed to warm up: no picture could be read") << r.error().format_chain();
    EXPECT_TRUE(r.error().root_cause().starts_with(
        "Failed to decode image " + (dir_->path() / "none_readable" / "a0_empty.jpg").string()))
        << r.error().format_chain();
}

// Without usable values the settings fall back to overlap 0.2 and score 0.05. The cases accept
// overlap 0.0 and 0.3 but refuse 1.0 and -0.1. They accept score 0.0, 0.1 and 1.0 but refuse 1.5.
// Non-numeric values, a null or text that is not JSON fall back.
TEST(SessionSahi, SettingsFromModelMetadata) {
    struct Case {
        std::optional<std::string> metadata;
        float overlap;
        float score;
    };
    const std::vector<Case> cases{
        {std::nullopt, 0.2f, 0.05f},
        {"not json", 0.2f, 0.05f},
        {R"({"model": {}})", 0.2f, 0.05f},
        {R"({"validation": {"tiled_overlap": 0.3, "tiled_score": 0.1}})", 0.3f, 0.1f},
        {R"({"validation": {"tiled_overlap": 1.0, "tiled_score": 1.0}})", 0.2f, 1.0f},
        {R"({"validation": {"tiled_overlap": -0.1, "tiled_score": 1.5}})", 0.2f, 0.05f},
        {R"({"validation": {"tiled_overlap": "0.3", "tiled_score": null}})", 0.2f, 0.05f},
        {R"({"validation": {"tiled_overlap": 0.0, "tiled_score": 0.0}})", 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        const auto [overlap, score] = detail::sahi_settings(c.metadata);
        EXPECT_FLOAT_EQ(overlap, c.overlap) << c.metadata.value_or("(none)");
        EXPECT_FLOAT_EQ(score, c.score) << c.metadata.value_or("(none)");
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
