/*
 * Tests the validation worker end to end. Each test spawns a worker through Started, then sends or
 * withholds the engine metadata, writes frame records through the sink, and finishes and joins.
 * Results are checked against reference(), which feeds the same ground truth straight into an
 * evaluator built from the worker's own config, so a mismatch comes from how the worker handles
 * frames rather than from the evaluator. Other tests cover stage timing precision, crop masks,
 * errors that end the worker early, the metadata hook, sink shutdown, log spans, box conversion
 * and a pipeline run that fails its path checks.
 */
#include "validation/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "validation/pipeline_thread.hpp"
#include "validation/tests/eval_compare.hpp"
#include "velmora/common/log_capture.hpp"

namespace velmora::validation {
namespace {

namespace vp = velmora::vision_pipeline;
namespace m = velmora::metrics;

// A write gets this text once the worker has returned and dropped its frame queue. It must match
// the worker's string character for character.
constexpr const char* kDisconnected = "validation worker terminated unexpectedly (channel disconnected)";
// The worker returns this when its metadata channel closes with nothing sent, whether the sender
// itself or every copy of the hook was dropped.
constexpr const char* kNoMetadata =
    "pipeline ended before engine metadata was resolved -- during-mode validation requires the model's label "
    "list and segmentation capability before evaluation can start";

// Ground truth of three 100 x 100 images: "a" and "c" hold a cat, "b" a dog; its index starts with
// counts of its own, which the worker continues. Its label_index values are 0 and 2, so an engine
// label resolved by index instead of by name lands in the wrong class or in none.
m::CategoryTable categories() {
    m::CategoryTable t;
    t.categories = {{"cat", 1}, {"dog", 3}};
    // Names map to category indices 0 and 1, the same values reference() uses directly as
    // detection categories.
    t.by_name = {{"cat", 0}, {"dog", 1}};
    t.by_index = {{0, 0}, {2, 1}};
    return t;
}

// One truth box: x, y, width and height in pixels, with a category index into the table.
m::EvalTruth truth(double x, double y, double w, double h, std::uint64_t category) {
    m::EvalTruth t;
    t.bbox = {x, y, w, h};
    t.category = category;
    return t;
}

// The index the worker gets by default. Its starting counters must reappear in the worker's
// output, with the worker's own counts added.
m::GroundTruthIndex ground_truth() {
    m::GroundTruthIndex index;
    index.names = {"a", "b", "c"};
    // The truth for "a" equals kCat's pixel box {10, 10, 20, 20}, and the truth for "b" equals
    // kDog's {50, 50, 30, 30}, so those detections overlap them exactly.
    index.images["a"] = {{truth(10, 10, 20, 20, 0)}, 100, 100};
    index.images["b"] = {{truth(50, 50, 30, 30, 1)}, 100, 100};
    index.images["c"] = {{truth(20, 30, 40, 40, 0)}, 100, 100};
    // The tests expect 4 plus any newly unresolved labels, and gt_missing_size passed through
    // unchanged as 3.
    index.unresolved_categories = 4;
    index.gt_missing_size = 3;
    return index;
}

// Holds the evaluator's category list, the table, and whether the ground truth has instance masks;
// masks are off unless a test asks for them.
WorkerInputs inputs(bool gt_masks = false) { return {{"cat", "dog"}, categories(), gt_masks}; }

// The engine knows a class the ground truth lacks.
const std::vector<std::string> kEngineLabels = {"cat", "dog", "bird"};

// Corners are fractions of the frame. kCat's 0.1 to 0.3 on a 100-pixel frame becomes 10 to 30, the
// pixel box {10, 10, 20, 20}.
decoder::DetectBox det(float xmin, float ymin, float xmax, float ymax, std::uint64_t label, float score) {
    return {{xmin, ymin, xmax, ymax}, score, label};
}
const decoder::DetectBox kCat = det(0.1f, 0.1f, 0.3f, 0.3f, 0, 0.9f);
const decoder::DetectBox kDog = det(0.5f, 0.5f, 0.8f, 0.8f, 1, 0.7f);
// Label 2 is "bird" in the engine list, but the table has no bird, so it resolves to nothing.
const decoder::DetectBox kBird = det(0.2f, 0.3f, 0.6f, 0.7f, 2, 0.8f);
// Label 7 lies past the three engine labels, so it resolves to nothing as well.
const decoder::DetectBox kBeyond = det(0.2f, 0.3f, 0.6f, 0.7f, 7, 0.6f);

// A 100 x 100 frame with fixed timings in nanoseconds: capture 1,234,567, preprocess 2,000,001,
// inference 3,000,000, and decode 400,000, which the worker reports as postprocess.
vp::FrameRecord frame(std::string name, std::vector<decoder::DetectBox> detections) {
    vp::FrameRecord f;
    f.image_name = std::move(name);
    f.detections = std::move(detections);
    f.image_size = {100, 100};
    f.capture_ns = f.load_ns = 1'234'567;
    f.preprocess_ns = 2'000'001;
    f.inference_ns = 3'000'000;
    f.decode_ns = 400'000;
    f.e2e_ms = 7.5;
    f.emit_ts_ns = 99;
    return f;
}

// A crop whose top half is inside the object, so that it differs from its box.
std::vector<std::uint8_t> half_mask(std::uint32_t w, std::uint32_t h) {
    // For 20 x 20, the first 10 rows (200 bytes) are set to 1 and the remaining 200 stay 0.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h, 0);
    std::fill_n(bytes.begin(), static_cast<std::size_t>(w) * (h / 2), 1);
    return bytes;
}

// Field order is data, width, height, then the crop's x and y offset on the frame.
vp::MaskBitmap bitmap(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    return {half_mask(w, h), w, h, x, y};
}

// A worker with its metadata sender; the test drives both ends.
struct Started {
    SpawnedValidation spawned;
    std::optional<MetadataSender> metadata;

    static Started start(m::GroundTruthIndex index = ground_truth(), WorkerInputs in = inputs()) {
        auto [tx, rx] = engine_metadata_channel();
        auto spawned = spawn_validation_worker(std::move(index), std::move(rx), std::move(in));
        // Returns a value, which rules out ASSERT; the test's own later checks catch a failed
        // start.
        EXPECT_TRUE(spawned) << spawned.error().format_chain();
        return Started{std::move(*spawned), std::move(tx)};
    }
    // Sending and then dropping the sender matches the hook, which closes its sender after its one
    // message.
    void send_metadata(bool segmentation = false) {
        ASSERT_TRUE(metadata->send(EngineMetadata{kEngineLabels, segmentation}));
        metadata.reset();
    }
    void write_all(const std::vector<vp::FrameRecord>& frames) {
        for (const auto& f : frames) ASSERT_TRUE(spawned.sink.write_prediction(f)) << f.image_name;
    }
    // Finishing closes the frame queue, and the worker's loop ends once it has evaluated what was
    // queued. Joining without it would wait on a queue that never closes.
    Result<ValidationWorkerOutput> finish_and_join() {
        EXPECT_TRUE(spawned.sink.finish());
        return std::move(spawned.handle).join();
    }
};

// The evaluator fed directly, as the worker should feed it.
struct Expected {
    std::string name;
    std::vector<decoder::DetectBox> detections;
};

// Each detection's label is used directly as its category. This agrees with the worker only
// because engine labels 0 and 1 are cat and dog, which the table places at indices 0 and 1.
m::EvalResults reference(const std::vector<Expected>& images) {
    const auto index = ground_truth();
    auto evaluator = m::Evaluator::create(detail::worker_evaluator_config({"cat", "dog"}, false));
    EXPECT_TRUE(evaluator);
    for (const auto& image : images) {
        const auto& gt = index.images.at(image.name);
        // The fields are detections, truths, image name, width and height; the detections are
        // appended below.
        m::EvalSample sample{{}, gt.truths, image.name, gt.width, gt.height};
        for (const auto& d : image.detections) {
            m::EvalDetection e;
            e.bbox = detail::detection_box(d.bbox, 100, 100);
            e.category = d.label;
            e.score = d.score;
            sample.detections.push_back(e);
        }
        EXPECT_TRUE(evaluator->update(sample));
    }
    return std::move(*evaluator).finalize();
}

TEST(ValidationWorker, EvaluatesFramesInArrivalOrderThenTheGroundTruthImagesNoFrameNamed) {
    struct Case {
        const char* what;
        std::vector<vp::FrameRecord> frames;
        std::vector<Expected> evaluated;
        std::uint64_t missing_gt_image;  // beyond the index's own count (0)
        std::uint64_t unresolved;        // beyond the index's own count (4)
    };
    const std::vector<Case> cases = {
        {"a frame without detections counts its truths as misses",
         {frame("a", {})},
         {{"a", {}}, {"b", {}}, {"c", {}}},
         0,
         0},
        {"an image the ground truth lacks is counted, not evaluated",
         {frame("zzz", {kCat, kDog}), frame("a", {kCat})},
         {{"a", {kCat}}, {"b", {}}, {"c", {}}},
         2,
         0},
        {"labels beyond the engine's or unknown to the ground truth are counted unresolved",
         {frame("a", {kBird, kCat, kBeyond})},
         {{"a", {kCat}}, {"b", {}}, {"c", {}}},
         0,
         2},
        {"images never received follow in ground-truth order",
         {frame("c", {kCat}), frame("a", {kDog})},
         {{"c", {kCat}}, {"a", {kDog}}, {"b", {}}},
         0,
         0},
        {"the same name twice is two images",
         {frame("a", {kCat}), frame("a", {kDog})},
         {{"a", {kCat}}, {"a", {kDog}}, {"b", {}}, {"c", {}}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh worker, because join consumes the handle and a worker serves a
        // single run.
        auto run = Started::start();
        run.send_metadata();
        run.write_all(c.frames);
        auto out = run.finish_and_join();
        ASSERT_TRUE(out) << out.error().format_chain();
        // The evaluated list puts received frames first, in arrival order, and then the
        // ground-truth images no frame named, in index order.
        testing::expect_same_results(out->results, reference(c.evaluated));
        EXPECT_FALSE(out->results.segmentation);
        EXPECT_EQ(out->predictions_missing_gt_image, c.missing_gt_image);
        // In the "zzz" case both detections count as missing ground truth, not as unresolved,
        // because an unmatched frame is never resolved.
        EXPECT_EQ(out->unresolved_categories, 4 + c.unresolved);
        EXPECT_EQ(out->gt_missing_size, 3u);
        // Every received frame keeps its timing, matched or not.
        ASSERT_EQ(out->stage_records.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(out->stage_records[i].name, c.frames[i].image_name);
    }
}

TEST(ValidationWorker, StageRecordsKeepFourStagesThroughSinglePrecision) {
    auto run = Started::start();
    run.send_metadata();
    run.write_all({frame("zzz", {})});
    auto out = run.finish_and_join();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->stage_records.size(), 1u);
    const auto& r = out->stage_records[0];
    // e2e_ms and emit_ts_ns pass through without any rounding.
    EXPECT_EQ(r.e2e_ms, 7.5);
    EXPECT_EQ(r.emit_ts_ns, 99u);
    // Each stage is its nanosecond count in milliseconds, rounded through float. So 2,000,001 ns
    // compares equal to the float nearest 2.000001, not to the exact double.
    const std::vector<std::pair<std::string, std::optional<double>>> stages = {
        {"capture", double{float{1.234567f}}},
        {"preprocess", static_cast<double>(static_cast<float>(2.000001))},
        {"inference", 3.0},
        {"postprocess", static_cast<double>(0.4f)}};
    EXPECT_EQ(r.stages, stages);
    // frame() sets none of the tile fields, and no tile summary is expected.
    EXPECT_FALSE(out->results.sahi);
}

TEST(ValidationWorker, CropMasksJoinOnlyWhenEngineAndGroundTruthBothHaveMasks) {
    struct Case {
        bool engine_masks;
        bool gt_masks;
    };
    // Mask mode needs both flags true. The case with both false is not tested.
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(::testing::Message() << "engine " << c.engine_masks << ", ground truth " << c.gt_masks);
        // Three detections, two mask entries of which the second holds no bitmap: only the first
        // detection has a mask.
        auto f = frame("a", {kCat, det(0.1f, 0.1f, 0.35f, 0.3f, 0, 0.5f), kDog});
        // The second entry exists but holds no bitmap. The third detection has no entry at all,
        // because the list is shorter than the detections.
        f.mask_bitmaps = std::vector<std::optional<vp::MaskBitmap>>{bitmap(10, 10, 20, 20), std::nullopt};
        auto run = Started::start(ground_truth(), inputs(c.gt_masks));
        run.send_metadata(c.engine_masks);
        run.write_all({f});
        auto out = run.finish_and_join();
        ASSERT_TRUE(out) << out.error().format_chain();

        const bool mask_mode = c.engine_masks && c.gt_masks;
        auto evaluator = m::Evaluator::create(detail::worker_evaluator_config({"cat", "dog"}, mask_mode));
        ASSERT_TRUE(evaluator);
        const auto index = ground_truth();
        for (const char* name : {"a", "b", "c"}) {
            const auto& gt = index.images.at(name);
            // Only "a" receives detections; "b" and "c" are evaluated with none, as the worker
            // does for unnamed images.
            m::EvalSample sample{{}, gt.truths, name, 100, 100};
            if (std::string_view(name) == "a") {
                for (const auto& d : f.detections)
                    sample.detections.push_back(
                        {std::nullopt, detail::detection_box(d.bbox, 100, 100), d.label, d.score});
                // Only detection 0 gets a mask. Its 20 x 20 bitmap at (10, 10) becomes a Crop,
                // with width and height first, then x and y.
                sample.detections[0].mask = m::Crop{20, 20, 10, 10, half_mask(20, 20)};
            }
            ASSERT_TRUE(evaluator->update(sample));
        }
        const auto expected = std::move(*evaluator).finalize();
        // Without mask mode the segmentation results are absent, even though a detection carried a
        // mask.
        EXPECT_EQ(out->results.segmentation.has_value(), mask_mode);
        testing::expect_same_results(out->results, expected);
    }
}

TEST(ValidationWorker, UpdateErrorEndsWorkerSoThePipelinesNextWriteFails) {
    auto run = Started::start(ground_truth(), inputs(true));
    run.send_metadata(true);
    auto bad = frame("a", {kCat});
    // A 10 x 10 crop at (95, 95) reaches 105 on a 100 x 100 frame, so the evaluator's update
    // rejects it.
    bad.mask_bitmaps = std::vector<std::optional<vp::MaskBitmap>>{bitmap(95, 95, 10, 10)};  // past the canvas
    // This write succeeds because the frame is only queued; the failure happens later on the
    // worker thread.
    ASSERT_TRUE(run.spawned.sink.write_prediction(bad));
    // The queue holds at most eight frames, so one of these meets the worker gone.
    std::optional<vp::Error> failure;
    // Ten writes are more than the queue can hold. The loop stops at the first write that fails.
    for (int i = 0; i < 10 && !failure; ++i) {
        if (auto r = run.spawned.sink.write_prediction(frame("b", {})); !r) failure = r.error();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->display(), kDisconnected);
    EXPECT_EQ(failure->kind(), vp::ErrorKind::Sink);
    // finish still succeeds after the worker has gone.
    EXPECT_TRUE(run.spawned.sink.finish());
    auto summary = summarize_validation(std::move(run.spawned.handle));
    ASSERT_FALSE(summary);
    // The evaluator's own error reaches the summary through join, with no wrapping.
    EXPECT_EQ(summary.error().format_chain(), "crop exceeds canvas bounds");
}

TEST(ValidationWorker, RunEndingBeforeItsEngineGivesTheMetadataError) {
    struct Case {
        const char* what;
        bool through_hook;
    };
    for (const Case c : {Case{"sender dropped", false}, Case{"hook dropped uncalled", true}}) {
        SCOPED_TRACE(c.what);
        auto run = Started::start();
        if (c.through_hook) {
            // The sender moves into the hook. The hook and its copy are destroyed uncalled at the
            // end of this block.
            auto hook = engine_metadata_hook(std::move(*run.metadata));
            auto copy = hook;  // the session may copy it; every copy goes with the run
        }
        // The first case drops the sender directly. The second drops only the moved-from husk,
        // since the hook already took the sender.
        run.metadata.reset();
        // Finishing before any metadata leaves the worker with nothing received, so it returns the
        // metadata error.
        auto out = run.finish_and_join();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().format_chain(), kNoMetadata);
    }
}

// The kernel's names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux only. Each entry under /proc/self/task is one thread, and its comm file holds that
    // thread's name plus a newline, which getline drops.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

TEST(ValidationWorker, RunsOnAThreadNamedValidation) {
    auto run = Started::start();  // it waits for the metadata meanwhile
    // The thread names itself once it runs: look until it has (a bound, not a measurement).
    bool named = false;
    // Gives up after about five seconds of 1 ms sleeps.
    for (int tries = 0; tries < 5000 && !named; ++tries) {
        const auto names = thread_names();
        named = std::find(names.begin(), names.end(), "Validation") != names.end();
        if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(named);
    // Dropping the sender releases the waiting worker with the metadata error. The join then
    // returns that failure instead of blocking.
    run.metadata.reset();
    EXPECT_FALSE(run.finish_and_join());
}

TEST(ValidationWorker, HookSendsTheEngineLabelsOnceWithTheDecodersMaskCapability) {
    struct Case {
        vp::MaskCapability capability;
        bool segmentation;
    };
    for (const Case c : {Case{vp::MaskCapability::Masks, true}, Case{vp::MaskCapability::NoMasks, false},
                         Case{vp::MaskCapability::NoDecoder, false}}) {
        auto [tx, rx] = engine_metadata_channel();
        auto hook = engine_metadata_hook(std::move(tx));
        // The first call sends the labels and the mapped capability: only Masks counts as
        // segmentation.
        hook({"x", "y"}, c.capability);
        hook({"z"}, c.capability);  // a second call sends nothing
        auto first = rx.recv();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->labels, (std::vector<std::string>{"x", "y"}));
        EXPECT_EQ(first->segmentation, c.segmentation);
        EXPECT_FALSE(rx.recv());  // closed after the one message, though the hook lives on
    }
}

TEST(ValidationSink, FinishingTwiceSucceedsAndWritingAfterFinishFails) {
    auto run = Started::start();
    run.send_metadata();
    run.write_all({frame("a", {kCat})});
    EXPECT_TRUE(run.spawned.sink.finish());
    // A second finish succeeds as well.
    EXPECT_TRUE(run.spawned.sink.finish());
    auto late = run.spawned.sink.write_prediction(frame("b", {}));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "ValidationSink::write_prediction called after finish()");
    // Joins the handle directly, without summarize_validation.
    auto out = std::move(run.spawned.handle).join();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stage_records.size(), 1u);  // the late frame never reached the worker
}

TEST(ValidationSink, DroppingTheSinkUnfinishedClosesTheQueueAfterWhatWasQueued) {
    auto run = Started::start();
    // The worker still waits for its metadata while these queue up.
    run.write_all({frame("a", {kCat}), frame("b", {kDog})});
    { const ValidationSink dropped = std::move(run.spawned.sink); }
    // The worker receives its metadata only now, then evaluates the two queued frames and the
    // unnamed "c".
    run.send_metadata();
    auto out = std::move(run.spawned.handle).join();
    ASSERT_TRUE(out) << out.error().format_chain();
    testing::expect_same_results(out->results, reference({{"a", {kCat}}, {"b", {kDog}}, {"c", {}}}));
}

TEST(ValidationWorker, SummaryCarriesTheCountersAndTheSpansNameEachImage) {
    // Collects the log spans that close while this object lives.
    log::ScopedCapture capture;
    auto run = Started::start();
    run.send_metadata();
    run.write_all({frame("b", {kDog}), frame("zzz", {kCat})});
    ASSERT_TRUE(run.spawned.sink.finish());
    auto summary = summarize_validation(std::move(run.spawned.handle));
    ASSERT_TRUE(summary) << summary.error().format_chain();
    // Only "zzz" is unmatched, and its single detection counts as one.
    EXPECT_EQ(summary->predictions_missing_gt_image, 1u);
    EXPECT_EQ(summary->unresolved_categories, 4u);
    EXPECT_EQ(summary->gt_missing_size, 3u);
    // Three images are evaluated: "b", then the unnamed "a" and "c". "zzz" is not evaluated.
    EXPECT_EQ(summary->results.image_count, 3u);

    const auto names_of = [&](std::string_view span) {
        std::vector<std::string> names;
        for (const auto& s : capture->closed_spans(span)) {
            EXPECT_EQ(s.target, "velmora_profiler::validation");
            if (const auto* f = s.field("image_name")) names.push_back(f->text);
        }
        return names;
    };
    EXPECT_EQ(names_of("validate.enqueue"), (std::vector<std::string>{"b", "zzz"}));
    // Every received frame opens an update span, matched or not, and each unnamed ground-truth
    // image opens one after them.
    EXPECT_EQ(names_of("validate.update"), (std::vector<std::string>{"b", "zzz", "a", "c"}));
    EXPECT_EQ(capture->closed_spans("validate.finalize").size(), 1u);
    EXPECT_EQ(capture->closed_spans("validate.summarize").size(), 1u);
}

TEST(ValidationWorker, DetectionBoxesAreCentreBoxesOfEitherCornerOrderOnTheFrameSize) {
    struct Case {
        decoder::BoundingBox corners;
        std::uint32_t width, height;
        m::Box expected;
    };
    // Third case: x runs 0.25 to 0.75 on 640, giving centre 0.5 and width 0.5, so x = (0.5 - 0.25)
    // x 640 = 160 and w = 320. y runs 0.5 to 1.0 on 480, giving y = 240 and h = 240.
    const std::vector<Case> cases = {
        {{0.1f, 0.1f, 0.3f, 0.3f}, 100, 100, {10, 10, 20, 20}},
        {{0.3f, 0.3f, 0.1f, 0.1f}, 100, 100, {10, 10, 20, 20}},
        {{0.25f, 0.5f, 0.75f, 1.0f}, 640, 480, {160, 240, 320, 240}},
        // The centre 0.825000018 in f64 rounds to 0.825000048 in f32: x is 928.0001, not 928.
        {{0.725000024f, 0.055555556f, 0.925000012f, 0.411111146f}, 1280, 720, {928.0001, 40, 256, 256}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::detection_box(c.corners, c.width, c.height), c.expected);
}

TEST(StudioPipelineThread, RunFailingItsPathChecksEndsTheWorkerWithTheMetadataError) {
    // The process id in the name keeps concurrent test processes out of each other's directories.
    const auto dir =
        std::filesystem::temp_directory_path() / ("velmora-studio-thread-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string model = (dir / "model.onnx").string();
    {
        // An empty model file. The first case fails on the model path, and the second gets past it
        // to the images check.
        std::FILE* f = std::fopen(model.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    struct Case {
        std::string model;
        std::string images;
        std::string message;
    };
    const std::vector<Case> cases = {
        {(dir / "absent.onnx").string(), dir.string(), "Model not found: " + (dir / "absent.onnx").string()},
        {model, (dir / "no-images").string(), "Images directory not found: " + (dir / "no-images").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto run = Started::start();
        vp::SessionConfig config;
        config.model_path = c.model;
        config.images_dir = c.images;
        config.output_dir = (dir / "out").string();
        // The sink and the metadata sender both move into the run, so the test keeps neither of
        // them.
        auto ran = studio_pipeline_thread(std::move(config),
                                          std::make_unique<ValidationSink>(std::move(run.spawned.sink)),
                                          std::move(run.metadata), std::nullopt);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().display(), c.message);
        EXPECT_EQ(ran.error().kind(), vp::ErrorKind::InvalidConfig);
        // The sink and the hook went with the run: the worker is not left waiting.
        auto summary = summarize_validation(std::move(run.spawned.handle));
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().format_chain(), kNoMetadata);
    }
    // Removes the temporary directory together with the empty model file.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::validation
