/*
 * Runs run_pipeline end to end over image folders that a Python script builds, using a scripted
 * fake engine (or ONNX Runtime when installed), and checks what reaches a recording sink and the
 * returned PipelineOutcome. Each test fills a Setup, and fake_context turns it into a
 * PipelineContext. run then drives the pipeline on another thread under a five-second limit and
 * hands back a Run. The sink, the event callback and ObservingBackend all write into one shared
 * Seen under its mutex, because they are called from different pipeline threads. The suite builds
 * the folders once, and every test skips if that build failed.
 */
#include "velmora/vision-pipeline/orchestrator/pipeline.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "fake_backend.hpp"
#include "test_util.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/inference/factory.hpp"
#include "velmora/vision-pipeline/inference/ort_runtime.hpp"
#include "velmora/vision-pipeline/orchestrator/model_decoder.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

namespace velmora::vision_pipeline {
namespace {

using testing::FakeBackend;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// Model information given to fake engines so build_model_decoder configures a detection decoder;
// its 64 matches the default Setup::anchors, which the decode-failure test changes to 32 to break
// the match.
constexpr const char* kYoloMetadata =
    R"({"decoder_version": "yolov8", "outputs": [{"type": "detection", "shape": [1, 84, 64]}]})";

/// What the sink and the callbacks saw, shared with the test.
struct Seen {
    // Guards every field below: writes come from the Logger thread, events from whichever thread
    // emits them, and scheduling values from the Inference thread.
    std::mutex mutex;
    std::vector<FrameRecord> records;
    // Kept in emit order, so a test can check that "config" comes first.
    std::vector<std::string> event_tags;
    // Tests expect exactly one finish per run, even when a write has failed.
    std::uint64_t finishes = 0;
    /// Full names and kernel names of the run's threads at the first write.
    std::map<std::string, std::string> threads;
    // Registry name of the thread that made the writes up to the first stored record; tests expect
    // "Logger".
    std::string writer_thread;
    // Both stay -1 unless ObservingBackend saw a first submission, so -1 means the fake engine
    // never ran.
    int inference_policy = -1;
    int inference_priority = -1;
};

// Keeps a copy of each record it accepts, and can fail at a chosen write or throw on every write
// to drive the pipeline's error paths.
struct RecordingSink final : PredictionSink {
    std::shared_ptr<Seen> seen;
    std::optional<std::uint64_t> fail_at;  // write number (0-based) that fails
    bool throw_on_write = false;
    explicit RecordingSink(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    std::expected<void, Error> write_prediction(const FrameRecord& record) override {
        // Thrown before the lock is taken, so Seen is untouched; the pipeline is expected to turn
        // this into a panicked-Logger error rather than a Sink error.
        if (throw_on_write) throw std::runtime_error("sink exploded");
        std::lock_guard lock(seen->mutex);
        // records stays empty until the first stored write, so this names the thread of the
        // earliest writes.
        if (seen->records.empty()) seen->writer_thread = thread_full_name();
        // The threads alive at every write, merged: on a loaded machine a worker may not have
        // started by the first write, or may have ended before a later one.
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            // Each entry of /proc/self/task is named by a thread id; stoul would throw on a name
            // that is not a number.
            const auto tid = static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
            // comm holds the kernel's thread name, which Linux cuts to 15 bytes; the events test
            // compares it with the full registry name.
            std::ifstream comm(entry.path() / "comm");
            std::string kernel;
            std::getline(comm, kernel);
            if (kernel.empty()) continue;  // ended while being read
            // Threads missing from the registry are ignored; a name seen again keeps its latest
            // kernel name.
            if (auto full = registered_thread_name(tid)) seen->threads[*full] = kernel;
        }
        // Counts stored records, not calls: with fail_at 2, writes 0 and 1 are kept and the third
        // call fails; records then stays at 2, so any later call fails too.
        if (fail_at && seen->records.size() == *fail_at) {
            return std::unexpected(Error(ErrorKind::Sink, "disk full"));
        }
        seen->records.push_back(record);
        return {};
    }
    std::expected<void, Error> finish() override {
        std::lock_guard lock(seen->mutex);
        ++seen->finishes;
        return {};
    }
};

// Keeps only each event's tag, in the order emit is called.
struct RecordingEvents final : EventCallback {
    std::shared_ptr<Seen> seen;
    explicit RecordingEvents(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    void emit(PipelineEvent event) override {
        std::lock_guard lock(seen->mutex);
        seen->event_tags.emplace_back(event.tag());
    }
};

/// Notes the Inference thread's scheduling from inside the engine.
class ObservingBackend final : public FakeBackend {
public:
    // Must be set before the pipeline starts, because the first submit dereferences it.
    std::shared_ptr<Seen> seen;
    Result<void> submit(std::size_t slot) override {
        // Only the first submission samples scheduling; it runs on the Inference thread, so the
        // values show what the pipeline set for that thread.
        if (submits == 0) {
            sched_param param{};
            std::lock_guard lock(seen->mutex);
            // On Linux, pid 0 queries the calling thread, here the Inference thread.
            seen->inference_policy = ::sched_getscheduler(0);
            ::sched_getparam(0, &param);
            seen->inference_priority = param.sched_priority;
        }
        return FakeBackend::submit(slot);
    }
};

/// The same output for each of `n` images of a device batch, [n, 1, ...]: the batch view of one
/// image is then the [1, ...] output the decoder is configured for.
FakeBackend::Output batched(const FakeBackend::Output& one, std::size_t n) {
    // If the single output has shape [1, 84, 64], n = 4 gives [4, 1, 84, 64] with the bytes
    // repeated four times, so slice i holds image i's copy.
    FakeBackend::Output out;
    out.shape = one.shape;
    out.shape.insert(out.shape.begin(), n);
    for (std::size_t i = 0; i < n; ++i) out.bytes.insert(out.bytes.end(), one.bytes.begin(), one.bytes.end());
    return out;
}

// Forces the CPU compute backend so the image processor does not need a GPU.
image::ImageProcessorConfig cpu_config() {
    image::ImageProcessorConfig config;
    config.backend = image::ComputeBackend::Cpu;
    return config;
}

/// Completes a parent once all of its tiles have come, keeping every tile's detections.
class CollectingMerge final : public TileMergeStep {
public:
    // Parent entries are keyed by parent frame id. Tile indices go into a set, so a repeated index
    // counts once. Detections and stage timings are appended, and name and size are overwritten by
    // each tile. Nothing is returned until the set holds tile.count indices: with count 4, three
    // calls return nullopt and the fourth returns the merged parent. The state has no lock, so the
    // tiled test keeps a single mask thread.
    std::optional<TileMergeResult> merge_tile(const FrameContext& tile, std::vector<decoder::DetectBox> detections,
                                              FrameMeasurement measurement) override {
        auto& entry = open_[tile.tiling->parent_frame_id];
        entry.tiles.insert(tile.tiling->tile.index);
        entry.result.image_name = tile.image_name;
        entry.result.image_size = {tile.source_width, tile.source_height};
        for (auto& d : detections) entry.result.detections.push_back(d);
        for (auto& st : measurement.stages) entry.result.measurement.stages.push_back(st);
        if (entry.tiles.size() < tile.tiling->tile.count) return std::nullopt;
        TileMergeResult done = std::move(entry.result);
        done.measurement.frame_id = tile.tiling->parent_frame_id;
        done.measurement.is_tiled = true;
        done.sahi_tiles = static_cast<std::uint32_t>(tile.tiling->tile.count);
        done.sahi_overlap = tile.tiling->overlap;
        // Erased only after the result has been moved out, so a later tile with the same parent id
        // would start a new entry.
        open_.erase(tile.tiling->parent_frame_id);
        return done;
    }

private:
    struct Entry {
        std::set<std::uint64_t> tiles;
        TileMergeResult result;
    };
    // Parents that still have tiles outstanding.
    std::map<std::uint64_t, Entry> open_;
};

class PipelineRun : public ::testing::Test {
protected:
    // Builds the image folders once per suite. A script failure is printed and remembered instead
    // of failing here, so each test skips on its own.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        int status = 0;
        const std::string script = shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/pipeline_images.py");
        // stderr is merged into the captured output so a failure message carries the script's own
        // errors.
        const std::string out = run_command("/usr/bin/python3 " + script + " " + shell_quote(dir_->path().string()) +
                                                " 2>&1",
                                            &status);
        images_ok_ = status == 0;
        if (!images_ok_) std::fprintf(stderr, "pipeline_images.py failed: %s\n", out.c_str());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!images_ok_) GTEST_SKIP() << "python3-pil could not build the image folders (scripts/setup.sh)";
    }

    // Settings for one run; the defaults give the "mixed" folder, one slot, one worker per stage
    // and copy mode.
    struct Setup {
        std::string folder = "mixed";
        std::size_t slots = 1;
        // Copied into ctx.depth; the copy4 case treats it as the number of output sets.
        std::uint64_t depth = 2;
        std::uint64_t capture = 1, preprocess = 1, mask = 1;
        std::size_t decoders = 1;
        bool zero_copy_in = false, zero_copy_out = false, output_binding = false;
        std::size_t reserved = 0;
        std::chrono::nanoseconds latency{0};
        std::optional<std::uint64_t> sink_fail_at;
        bool sink_throws = false;
        std::set<std::uint64_t> fail_submit, fail_wait;
        std::optional<TilingSettings> tiling;
        std::size_t anchors = 64;  // of the engine's output; the decoder expects 64
        std::size_t batch = 1;     // device batch; above 1 the input is zero-copy, one slice per image
        bool record_inputs = false;
    };

    // engine_max_inflight and inputs_seen are filled only when the outcome's engine is a
    // FakeBackend or a subclass.
    struct Run {
        std::expected<PipelineOutcome, Error> outcome;
        std::shared_ptr<Seen> seen;
        // The frame count the source reported when opened, unreadable images included.
        std::uint64_t expected = 0;
        std::size_t engine_max_inflight = 0;
        std::vector<std::vector<std::uint8_t>> inputs_seen;
    };

    /// A context over the folder with a fake engine whose one output holds two boxes per frame.
    static PipelineContext fake_context(const Setup& s, std::shared_ptr<Seen> seen,
                                        std::unique_ptr<inference::InferenceBackend> engine = nullptr) {
        auto source = std::make_unique<ImageFolderSource>(dir_->path() / s.folder);
        // open must succeed and report an extent; its count and maximum sizes become
        // expected_frames, max_w and max_h below.
        auto extent = source->open();
        EXPECT_TRUE(extent && *extent);
        // Without a supplied engine, an ObservingBackend is built from the Setup; its single
        // output holds two boxes for every frame.
        if (!engine) {
            auto fake = std::make_unique<ObservingBackend>();
            fake->seen = seen;
            fake->slots = s.slots;
            fake->zero_copy_in = s.zero_copy_in;
            fake->zero_copy_out = s.zero_copy_out;
            fake->output_binding = s.output_binding;
            fake->reserved = s.reserved;
            fake->latency = s.latency;
            fake->fail_submit = s.fail_submit;
            fake->fail_wait = s.fail_wait;
            fake->outputs = {testing::yolo_output(s.anchors, {{16, 16, 8, 8, 1}, {40, 40, 10, 12, 3}})};
            fake->record_inputs = s.record_inputs;
            // With a device batch of 4, the input shape becomes [4, 64, 64, 3] while
            // input_elements stays at one image's 12288, and the output repeats one image's output
            // four times.
            if (s.batch > 1) {
                fake->batch = s.batch;
                fake->in_shape = {s.batch, 64, 64, 3};
                fake->input_elements = 64 * 64 * 3;
                fake->outputs[0] = batched(fake->outputs[0], s.batch);
            }
            fake->information.metadata = kYoloMetadata;
            // Called only after every field above is set.
            fake->prepare();
            engine = std::move(fake);
        }
        PipelineContext ctx;
        ctx.processor = std::make_unique<image::ImageProcessor>(
            *image::ImageProcessor::create(cpu_config()));
        // Width and height come from the first input's shape through model_input_size.
        const auto [w, h] = model_input_size(engine->input_shape(0));
        SessionConfig config;
        config.images_dir = (dir_->path() / s.folder).string();
        config.conf_threshold = 0.25f;
        // One decoder per requested worker, each built from the same engine and config. A failed
        // build is flagged, and the run goes on with the decoders that did build.
        for (std::size_t i = 0; i < s.decoders; ++i) {
            auto d = build_model_decoder(*engine, config);
            EXPECT_TRUE(d) << (d ? "" : d.error().format_chain());
            if (d) ctx.decoders.push_back(std::move(*d));
        }
        // False when zero decoders were asked for; the no-decoder test relies on this to make
        // frames pass through.
        ctx.decoder_present = !ctx.decoders.empty();
        ctx.engine = std::move(engine);
        ctx.source = std::move(source);
        ctx.expected_frames = (*extent)->count;
        ctx.max_w = (*extent)->max_width;
        ctx.max_h = (*extent)->max_height;
        ctx.input_width = w;
        ctx.input_height = h;
        ctx.depth = s.depth;
        ctx.capture_depth = s.capture;
        ctx.preprocess_depth = s.preprocess;
        ctx.mask_depth = s.mask;
        ctx.zero_copy_input = s.zero_copy_in;
        ctx.tiling = s.tiling;
        // Each merge the pipeline asks for gets a new CollectingMerge; the abandoned-parents
        // argument is ignored.
        ctx.tile_merge = [](std::shared_ptr<const AbandonedParents>) { return std::make_unique<CollectingMerge>(); };
        auto sink = std::make_unique<RecordingSink>(seen);
        sink->fail_at = s.sink_fail_at;
        sink->throw_on_write = s.sink_throws;
        ctx.sink = std::move(sink);
        ctx.events = std::make_unique<RecordingEvents>(seen);
        return ctx;
    }

    static Run run(const Setup& s, std::unique_ptr<inference::InferenceBackend> engine = nullptr) {
        Run r;
        r.seen = std::make_shared<Seen>();
        PipelineContext ctx = fake_context(s, r.seen, std::move(engine));
        r.expected = ctx.expected_frames;
        // A run that hangs would never come back: give up loudly instead of blocking the suite.
        auto done = std::async(std::launch::async, [ctx = std::move(ctx)]() mutable { return run_pipeline(std::move(ctx)); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "run_pipeline did not end within 5 s";
            // Aborts instead of returning, because the destructor of a std::async future blocks
            // until the task ends, and a hung task never would.
            std::abort();
        }
        r.outcome = done.get();
        if (r.outcome && r.outcome->engine) {
            // A real ONNX Runtime engine fails this cast, so its runs report zero in-flight and no
            // inputs.
            if (auto* fake = dynamic_cast<FakeBackend*>(r.outcome->engine.get())) {
                r.engine_max_inflight = fake->max_inflight;
                r.inputs_seen = std::move(fake->inputs_seen);
            }
        }
        return r;
    }

    /// Every readable frame reached the sink exactly once; the corrupt one is counted as skipped.
    static void expect_every_frame_once(const Run& r, std::uint64_t unreadable) {
        ASSERT_TRUE(r.outcome) << r.outcome.error().display();
        const PipelineOutcome& o = *r.outcome;
        EXPECT_FALSE(o.deferred_error) << o.deferred_error->display();
        EXPECT_EQ(o.decode_skipped, unreadable);
        // Measured frames plus skipped frames must account for every frame the source reported.
        EXPECT_EQ(o.measurements.size() + o.skipped, r.expected);
        std::set<std::uint64_t> ids;
        // insert returns false only for an id already seen, meaning a frame reached the sink
        // twice.
        for (const auto& rec : r.seen->records) EXPECT_TRUE(ids.insert(rec.frame_id).second) << rec.frame_id;
        // With the "mixed" folder and one unreadable image, this expects expected - 1 records.
        EXPECT_EQ(r.seen->records.size(), r.expected - unreadable);
        EXPECT_EQ(r.seen->finishes, 1u);
        EXPECT_NE(o.engine, nullptr);
        EXPECT_NE(o.events, nullptr);
    }

    static inline TempDir* dir_ = nullptr;
    static inline bool images_ok_ = false;
};

TEST_F(PipelineRun, EveryFrameReachesTheLoggerOnceInEachEngineMode) {
    struct Case {
        const char* name;
        Setup setup;
        std::size_t max_inflight;
    };
    Setup copy1;
    Setup copy4;  // more slots than output sets: the stage completes before it waits for a set
    copy4.slots = 4;
    copy4.depth = 1;
    Setup zc_in;
    zc_in.slots = 2;
    zc_in.zero_copy_in = true;
    Setup zc_out;
    zc_out.slots = 4;
    zc_out.zero_copy_out = true;
    zc_out.reserved = 1;
    Setup zc_bound = zc_out;
    zc_bound.output_binding = true;
    Setup wide;
    wide.capture = 2;
    wide.preprocess = 2;
    wide.decoders = 3;
    wide.mask = 2;
    wide.slots = 2;
    // The third field bounds how many submissions may be in flight at once: the slot count, except
    // zero-copy output with one reserved set, which allows 3 of 4 slots.
    const Case cases[] = {
        {"copy, one slot", copy1, 1}, {"copy, four slots, depth 1", copy4, 4},
        {"zero-copy input", zc_in, 2}, {"zero-copy output, one reserved", zc_out, 3},
        {"zero-copy output with binding", zc_bound, 3}, {"several workers per stage", wide, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run(c.setup);
        expect_every_frame_once(r, 1);
        // An ASSERT inside the helper returns only from the helper, so this check keeps a failed
        // outcome from being dereferenced below.
        if (!r.outcome) continue;
        EXPECT_LE(r.engine_max_inflight, c.max_inflight);
        // Two boxes per frame, decoded and brought back to image coordinates.
        EXPECT_EQ(r.outcome->detections, 2 * r.seen->records.size());
        for (const auto& rec : r.seen->records) {
            ASSERT_EQ(rec.detections.size(), 2u) << rec.image_name;
            EXPECT_EQ(rec.masks.size(), 2u);
            for (const auto& d : rec.detections) {
                EXPECT_GE(d.bbox.xmin, 0.0f);
                // Boxes are checked to lie in [0, 1] with xmin no greater than xmax.
                EXPECT_LE(d.bbox.xmax, 1.0f);
                EXPECT_LE(d.bbox.xmin, d.bbox.xmax);
            }
            EXPECT_GT(rec.image_size.first, 0u);
            EXPECT_EQ(rec.load_ns, rec.capture_ns);
        }
        // Expected to stay at six entries in every engine mode and worker layout.
        EXPECT_EQ(r.outcome->queue_stats.size(), 6u);
    }
}

TEST_F(PipelineRun, DeviceBatchWritesEachImageIntoItsOwnSlice) {
    // Nine readable images in batches of 4: two full batches and one closed early by the end of
    // the input with a single image.
    Setup single;
    // Zero-copy input with record_inputs makes the fake keep each submitted input so bytes can be
    // compared between the runs.
    single.zero_copy_in = true;
    single.record_inputs = true;
    Setup four = single;
    four.batch = 4;
    Run one = run(single);
    Run batch = run(four);
    expect_every_frame_once(batch, 1);
    ASSERT_TRUE(batch.outcome && one.outcome);
    EXPECT_EQ(batch.outcome->detections, 2 * batch.seen->records.size()) << "each image decodes its own slice";
    for (const auto& rec : batch.seen->records) EXPECT_EQ(rec.detections.size(), 2u) << rec.image_name;

    constexpr std::size_t kSlice = 64 * 64 * 3;
    const std::size_t frames = one.seen->records.size();
    // The "mixed" folder has nine readable images.
    ASSERT_EQ(frames, 9u);
    ASSERT_EQ(one.inputs_seen.size(), frames);
    ASSERT_EQ(batch.inputs_seen.size(), 3u);
    // Frames go through one Image Load and one Pre-processing thread in order, so image k of the
    // single-frame run is image k % 4 of batch k / 4.
    for (std::size_t k = 0; k < frames; ++k) {
        SCOPED_TRACE(k);
        // For example, frame 5 is in batch 1 at offset 1 × 12288, and frame 8 is alone in batch 2
        // at offset 0.
        const auto& whole = batch.inputs_seen[k / 4];
        // Even the last batch, which holds one image, submits the full four-slice buffer.
        ASSERT_EQ(whole.size(), 4 * kSlice);
        ASSERT_EQ(one.inputs_seen[k].size(), kSlice);
        const auto slice = whole.begin() + static_cast<std::ptrdiff_t>((k % 4) * kSlice);
        EXPECT_TRUE(std::equal(slice, slice + kSlice, one.inputs_seen[k].begin()));
    }
    // Every frame of a batch carries the batch's one inference timing.
    std::map<std::uint64_t, std::set<std::uint64_t>> by_inference;
    for (const auto& m : batch.outcome->measurements) {
        for (const auto& t : m.stages) {
            if (t.stage.kind == StageKind::Inference) by_inference[t.timestamp_ns].insert(m.frame_id);
        }
    }
    ASSERT_EQ(by_inference.size(), 3u);
    std::multiset<std::size_t> sizes;
    for (const auto& [ts, ids] : by_inference) sizes.insert(ids.size());
    EXPECT_EQ(sizes, (std::multiset<std::size_t>{1, 4, 4}));

    // A failed submission loses every frame of its batch, and each is counted.
    Setup failing = four;
    // Submission 1 is the second batch, frames 4 to 7: four frames are lost and five reach the
    // sink. No deferred error is expected, in line with the inference-failure test, where only a
    // failure before any completion is kept.
    failing.fail_submit = {1};
    Run f = run(failing);
    ASSERT_TRUE(f.outcome) << f.outcome.error().display();
    EXPECT_FALSE(f.outcome->deferred_error);
    EXPECT_EQ(f.outcome->infer_skipped, 4u);
    EXPECT_EQ(f.seen->records.size(), 5u);
    EXPECT_EQ(f.outcome->measurements.size() + f.outcome->skipped, f.expected);
}

TEST_F(PipelineRun, WithoutDecoderFramesPassThroughWithNoDetections) {
    Setup s;
    s.decoders = 0;
    s.mask = 3;  // without a decoder the mask stage has one thread
    Run r = run(s);
    expect_every_frame_once(r, 1);
    ASSERT_TRUE(r.outcome);
    // With no decoders, the outcome reports one post-processing worker and zero decoders, and the
    // requested mask depth of 3 is cut to 1.
    EXPECT_EQ(r.outcome->postprocess_depth, 1u);
    EXPECT_EQ(r.outcome->decoder_count, 0u);
    EXPECT_EQ(r.outcome->mask_depth, 1u);
    EXPECT_EQ(r.outcome->detections, 0u);
    for (const auto& rec : r.seen->records) EXPECT_TRUE(rec.detections.empty());
}

TEST_F(PipelineRun, EventsThreadNamesSchedulingAndQueueSamples) {
    Setup s;
    s.latency = std::chrono::milliseconds(25);  // about 250 ms of run: a few sampler cycles
    s.preprocess = 2;
    // Collects the spans emitted during the run so the capture spans can be checked.
    log::ScopedCapture capture;
    Run r = run(s);
    expect_every_frame_once(r, 1);
    ASSERT_TRUE(r.outcome);

    // Every image's capture span names its frame, the unreadable one included.
    std::set<std::uint64_t> captured;
    for (const auto& e : capture->span_events()) {
        if (e.kind != log::CapturedSpanEvent::Kind::New || e.name != "capture") continue;
        for (const auto& f : e.fields) {
            if (f.name == "frame_id") captured.insert(f.u);
        }
    }
    std::set<std::uint64_t> all;
    // Capture spans must cover ids 0 to expected - 1 with none missing.
    for (std::uint64_t i = 0; i < r.expected; ++i) all.insert(i);
    EXPECT_EQ(captured, all);

    // Events: the config first, then one iteration per measured frame.
    ASSERT_FALSE(r.seen->event_tags.empty());
    EXPECT_EQ(r.seen->event_tags.front(), "config");
    // One "iteration" event per measured frame, so skipped frames send none.
    EXPECT_EQ(std::count(r.seen->event_tags.begin(), r.seen->event_tags.end(), "iteration"),
              static_cast<long>(r.outcome->measurements.size()));

    // Full names in our registry, the kernel's cut to 15 bytes.
    EXPECT_EQ(r.seen->writer_thread, "Logger");
    // Kernel names are the full names cut at 15 bytes: "Materialize Masks" becomes "Materialize
    // Mas", and both Pre-processing workers share "Pre-processing " with its trailing space.
    const std::map<std::string, std::string> want{{"Pre-processing 0", "Pre-processing "},
                                                  {"Pre-processing 1", "Pre-processing "},
                                                  {"Inference", "Inference"},
                                                  {"Model Decoder 0", "Model Decoder 0"},
                                                  {"Materialize Masks", "Materialize Mas"},
                                                  {"Logger", "Logger"}};
    for (const auto& [full, kernel] : want) {
        auto it = r.seen->threads.find(full);
        ASSERT_NE(it, r.seen->threads.end()) << full;
        EXPECT_EQ(it->second, kernel) << full;
    }

    // SCHED_FIFO 10 when the process may raise itself (root here), normal scheduling otherwise.
    if (::geteuid() == 0) {
        EXPECT_EQ(r.seen->inference_policy, SCHED_FIFO);
        EXPECT_EQ(r.seen->inference_priority, 10);
    } else {
        EXPECT_NE(r.seen->inference_policy, -1);
    }

    // Each sampler cycle reads the six gauges in their fixed order.
    const auto& samples = r.outcome->queue_samples;
    ASSERT_GE(samples.size(), 6u);
    // Samples come in whole cycles of six, so sample i belongs to channel order[i % 6].
    EXPECT_EQ(samples.size() % 6, 0u);
    const char* order[] = {"decoded", "preprocessed", "raw_output", "decoded_output", "src_return", "dst_return"};
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].channel, order[i % 6]);
}

TEST_F(PipelineRun, LoggerFailureEndsTheRunWithItsError) {
    // Many slots and decoder threads hold every buffer downstream when the Logger stops: each
    // waiting stage must notice that its consumer has gone.
    struct Case {
        const char* name;
        Setup setup;
    };
    Setup copy;
    // The "many" folder; the expected message counts 40 frames in it.
    copy.folder = "many";
    copy.slots = 8;
    copy.depth = 8;
    copy.decoders = 4;
    // The third write fails after two are stored, so the message reports 2/40.
    copy.sink_fail_at = 2;
    Setup zc = copy;
    zc.zero_copy_out = true;
    // Eight slots share a single output set.
    Setup starved = copy;
    starved.depth = 1;
    const Case cases[] = {{"copy mode", copy}, {"zero-copy outputs", zc}, {"fewer output sets than slots", starved}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Run r = run(c.setup);
        ASSERT_TRUE(r.outcome) << r.outcome.error().display();
        ASSERT_TRUE(r.outcome->deferred_error);
        EXPECT_EQ(r.outcome->deferred_error->kind(), ErrorKind::Sink);
        EXPECT_TRUE(r.outcome->deferred_error->display().starts_with("Prediction write failed at frame "))
            << r.outcome->deferred_error->display();
        // Besides the prefix, the message must end with the sink's text and the written/total
        // count.
        EXPECT_TRUE(r.outcome->deferred_error->display().ends_with(": disk full (2/40 frames written)"))
            << r.outcome->deferred_error->display();
        // finish is still called exactly once after the failed write.
        EXPECT_EQ(r.seen->finishes, 1u);
    }
}

TEST_F(PipelineRun, InferenceFailuresAreCountedAndTheFirstBeforeAnyCompletionIsKept) {
    Setup first;
    // Fails the very first submission, before anything has completed, so its error is kept as
    // deferred_error.
    first.fail_submit = {0};
    Run r = run(first);
    ASSERT_TRUE(r.outcome);
    ASSERT_TRUE(r.outcome->deferred_error);
    EXPECT_EQ(r.outcome->deferred_error->kind(), ErrorKind::Inference);
    EXPECT_EQ(r.outcome->deferred_error->display(), "scripted submit failure");
    EXPECT_EQ(r.outcome->infer_skipped, 1u);
    EXPECT_EQ(r.seen->records.size(), r.expected - 2);  // the corrupt image and the failed frame

    Setup later;
    later.slots = 2;
    // Fails the fourth wait with two slots; earlier frames have completed by then, so the failure
    // is only counted.
    later.fail_wait = {3};
    Run l = run(later);
    ASSERT_TRUE(l.outcome);
    EXPECT_FALSE(l.outcome->deferred_error);
    EXPECT_EQ(l.outcome->infer_skipped, 1u);
    EXPECT_EQ(l.outcome->measurements.size() + l.outcome->skipped, l.expected);
}

TEST_F(PipelineRun, TiledRunsForwardEachParentOnceWithItsTiles) {
    Setup s;
    // An overlap of 0.2, which each record must carry back as sahi_overlap.
    s.tiling = TilingSettings{32, 32, 0.2f};
    s.mask = 2;  // tiling keeps one mask thread: one merge state sees every tile
    Run r = run(s);
    expect_every_frame_once(r, 1);
    ASSERT_TRUE(r.outcome);
    EXPECT_EQ(r.outcome->mask_depth, 1u);
    bool several = false;
    for (const auto& rec : r.seen->records) {
        EXPECT_GE(rec.sahi_tiles, 1u) << rec.image_name;
        EXPECT_FLOAT_EQ(rec.sahi_overlap, 0.2f);
        EXPECT_EQ(rec.masks.size(), rec.detections.size());
        EXPECT_LT(rec.frame_id, r.expected);  // the parent's id, not a tile's
        several |= rec.sahi_tiles > 1;
    }
    // At least one image must be large enough to need several tiles.
    EXPECT_TRUE(several);
    for (const auto& m : r.outcome->measurements) EXPECT_TRUE(m.is_tiled);
}

TEST_F(PipelineRun, FramesWhoseDecodeFailsStillReachTheLogger) {
    Setup s;
    s.anchors = 32;  // outputs that do not match the decoder's configuration
    s.decoders = 2;
    Run r = run(s);
    expect_every_frame_once(r, 1);
    ASSERT_TRUE(r.outcome);
    // Every readable frame fails to decode; the corrupt image is counted in skipped instead.
    EXPECT_EQ(r.outcome->decode_failures, r.expected - 1);
    EXPECT_EQ(r.outcome->skipped, 1u);
    for (const auto& rec : r.seen->records) EXPECT_TRUE(rec.detections.empty());
    for (const auto& m : r.outcome->measurements) {
        for (const auto& t : m.stages) {
            // A failed decode still records an Nms stage, with zero output bytes.
            if (t.stage.kind == StageKind::Nms) {
                EXPECT_EQ(t.output_bytes, std::optional<std::uint64_t>(0));
            }
        }
    }
}

TEST_F(PipelineRun, PanickingStageTurnsIntoItsError) {
    Setup s;
    s.sink_throws = true;
    Run r = run(s);
    ASSERT_FALSE(r.outcome);
    // The exception comes back as the run's error, not as an outcome, with exactly this text.
    EXPECT_EQ(r.outcome.error().display(), "Logger thread panicked: Any { .. }");
}

TEST_F(PipelineRun, OnnxRuntimeYoloModel) {
    // Skips when no ONNX Runtime library can be found.
    if (auto found = inference::find_onnxruntime_library(); !found) {
        GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup.sh): " << found.error().display();
    }
    TempDir models;
    int status = 0;
    const std::string script = shell_quote(std::string(VP_TEST_SOURCE_DIR) + "/onnx_fixtures.py");
    // The script writes the models and an index.json that names them.
    run_command("/usr/bin/python3 " + script + " models " + shell_quote(models.path().string()) + " 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "python3-onnx could not build the fixtures (scripts/setup.sh)";
    std::ifstream in(models.path() / "index.json");
    const auto index = nlohmann::json::parse(in);
    for (std::uint64_t slots : {1u, 2u}) {
        SCOPED_TRACE(slots);
        // The real engine replaces the fake, so this run checks frame flow and Inference timings
        // but not in-flight counts.
        auto engine = inference::create_backend(index["yolo"]["model"].get<std::string>(), "", "cpu", slots, 1, false);
        ASSERT_TRUE(engine) << engine.error().format_chain();
        Setup s;
        s.slots = slots;
        Run r = run(s, std::move(*engine));
        expect_every_frame_once(r, 1);
        ASSERT_TRUE(r.outcome);
        EXPECT_EQ(r.outcome->pipeline_slots, slots);
        for (const auto& m : r.outcome->measurements) {
            const bool inferred = std::any_of(m.stages.begin(), m.stages.end(),
                                              [](const StageTiming& t) { return t.stage.kind == StageKind::Inference; });
            // Each measured frame must carry an Inference timing from the real engine.
            EXPECT_TRUE(inferred);
        }
    }
}

/// Replaces its slot buffers with new ones while completing submission `swap_at`: from that frame on
/// the outputs hold another box, and each input must reach the buffer the engine holds when it is
/// submitted (a fresh buffer starts zeroed).
class SwappingBackend final : public FakeBackend {
public:
    // The swap happens inside the wait for submission swap_at, before the pipeline reads that
    // frame's output: frames 0 to swap_at - 1 decode label 1 and later frames label 3.
    std::uint64_t swap_at = 3;
    Output replacement;
    // Counts submissions whose input was all zeros, meaning a frame was written into a buffer the
    // engine no longer holds.
    std::uint64_t empty_inputs = 0;

    /// Call after `prepare`.
    void start() {
        // 12288 is 64 × 64 × 3 bytes, one image's input.
        in_ = fresh(12288);
        out_ = fresh(outputs.at(0).bytes.size(), outputs.at(0).bytes);
    }
    // Every slot shares one input and one output tensor returned by reference, so after a swap,
    // only a fresh lookup sees the new buffer.
    inference::ByteTensor& slot_input(std::size_t, std::size_t) override { return in_; }
    inference::ByteTensor& slot_output(std::size_t, std::size_t) override { return out_; }
    Result<void> submit(std::size_t slot) override {
        auto map = *in_.map_read();
        const auto bytes = map.as_slice();
        if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) ++empty_inputs;
        return FakeBackend::submit(slot);
    }
    Result<inference::PhaseDurations> wait(std::size_t slot) override {
        auto waited = FakeBackend::wait(slot);
        // Compared after FakeBackend::wait has run, so the swap follows completion of that
        // submission and comes before its output is read.
        if (waits == swap_at + 1) {
            in_ = fresh(12288);
            out_ = fresh(replacement.bytes.size(), replacement.bytes);
        }
        return waited;
    }

private:
    // Allocates an n-byte tensor and copies bytes into its start; callers pass n at least
    // bytes.size().
    static inference::ByteTensor fresh(std::size_t n, const std::vector<std::uint8_t>& bytes = {}) {
        auto t = *inference::ByteTensor::create({n}, tensor::TensorMemory::Mem);
        auto map = *t.map_mut();
        std::copy(bytes.begin(), bytes.end(), map.as_mut_slice().begin());
        return t;
    }
    // One-byte placeholders until start() replaces them; start must follow prepare because it
    // reads outputs.at(0).
    inference::ByteTensor in_ = fresh(1);
    inference::ByteTensor out_ = fresh(1);
};

TEST_F(PipelineRun, CopiesFollowTheEngineBuffersWhenTheyAreReplaced) {
    auto engine = std::make_unique<SwappingBackend>();
    engine->outputs = {testing::yolo_output(64, {{16, 16, 8, 8, 1}})};
    engine->replacement = testing::yolo_output(64, {{40, 40, 10, 12, 3}});
    engine->information.metadata = kYoloMetadata;
    engine->prepare();
    engine->start();
    Run r = run(Setup{}, std::move(engine));
    expect_every_frame_once(r, 1);
    ASSERT_TRUE(r.outcome);
    const auto& fake = dynamic_cast<const SwappingBackend&>(*r.outcome->engine);
    // No submission may see an all-zero input, including those right after the swap.
    EXPECT_EQ(fake.empty_inputs, 0u);
    // One slot, one worker per stage: the records come in submission order.
    ASSERT_GT(r.seen->records.size(), fake.swap_at);
    for (std::size_t i = 0; i < r.seen->records.size(); ++i) {
        const auto& rec = r.seen->records[i];
        ASSERT_EQ(rec.detections.size(), 1u) << i;
        // With swap_at 3, records 0 to 2 must carry label 1 and records 3 onward label 3.
        EXPECT_EQ(rec.detections[0].label, i < fake.swap_at ? 1u : 3u) << i;
    }
}

}  // namespace
}  // namespace velmora::vision_pipeline
