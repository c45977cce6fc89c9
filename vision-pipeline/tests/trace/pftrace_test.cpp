/*
 * Tests the trace file end to end: each test creates a TraceSink with its span and timeline
 * layers, installs them through ScopedLayers, and emits spans, timeline slices, instants and
 * queue-depth counters through the logging macros and emit helpers. It then closes the writer and
 * decodes the file with protoc into TextNode packets, which render_events turns into short
 * strings. The checks cover descriptor layout and uuids, the rules that turn an
 * "explicit.timeline" event into a slice, instant or counter, several threads writing past buffer
 * flushes, and how failed writes are reported. The writer must be closed before decoding, because
 * buffered packets reach the file only on a flush.
 */
#include "velmora/vision-pipeline/trace/pftrace.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.hpp"
#include "trace_decode.hpp"
#include "trace_render.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/common/thread.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"

namespace velmora::vision_pipeline::trace {
namespace {

using testing::decode_raw_status;
using testing::decode_trace;
using testing::render_events;
using testing::TempDir;
using testing::TextNode;

/// A trace file in a temporary directory with the chosen layers installed while it lives.
struct TracedRun {
    // When the span layer is requested it is installed ahead of the timeline layer; the full-trace
    // test expects the span layer's process descriptor to come first in the file.
    explicit TracedRun(bool with_span_layer = false, std::vector<std::shared_ptr<log::Layer>> extra = {}) {
        auto sink = TraceSink::create(dir / "trace.pftrace");
        // A run without a file would make every later check meaningless, so a failed creation
        // stops the whole process.
        if (!sink) std::abort();
        layers = make_trace_layers(*sink);
        std::vector<std::shared_ptr<log::Layer>> installed;
        if (with_span_layer) installed.push_back(layers.span_layer);
        installed.push_back(layers.timeline_layer);
        for (auto& l : extra) installed.push_back(l);
        scope = std::make_unique<log::ScopedLayers>(installed);
    }
    // Closing the writer comes first so its buffered packets reach the file; the layers are then
    // uninstalled, and only then is the file decoded.
    std::vector<TextNode> finish() {
        layers.writer->close();
        scope.reset();
        return decode_trace(path());
    }
    std::filesystem::path path() const { return dir / "trace.pftrace"; }

    // Declared first, so it is destroyed last: the layers and the scope that use the file go away
    // before the temporary directory does.
    TempDir dir;
    TraceLayers layers;
    // Held by pointer so finish() can uninstall the layers before the run object itself ends.
    std::unique_ptr<log::ScopedLayers> scope;
};

// One run through both producers, checked first as descriptors and then as rendered events, each
// producer on its own sequence.
TEST(Pftrace, FullTraceDecodesIntoDescriptorsSlicesCountersAndTypedAnnotations) {
    TracedRun run(/*with_span_layer=*/true);
    {
        // The span ends at the closing brace, so its packets come before anything the worker
        // thread writes.
        const auto span = VELMORA_SPAN(log::Level::Info, "velmora_vision_pipeline", "capture",
                                       log::field("frame_id", std::uint64_t{7}), log::field("image_name", "a.jpg"));
    }
    // A second, named thread gives the span layer a second thread track, "vp-worker".
    std::thread worker([] {
        set_current_thread_name("vp-worker");
        // Written at close with the values recorded meanwhile; a field never recorded is left out.
        const auto span = VELMORA_SPAN(log::Level::Info, "velmora_vision_pipeline", "postprocess",
                                       log::field("frame_id", std::uint64_t{8}), log::field("unset", log::empty),
                                       log::field("n_detections", log::empty));
        // Recording a field twice keeps the last value (n_detections renders as u:3); "stage" is
        // added even though it was not declared, and the never-recorded "unset" does not appear.
        span.record("n_detections", std::uint64_t{2});
        span.record("n_detections", std::uint64_t{3});
        span.record("stage", "nms");
    });
    worker.join();
    // Rendered as a begin at 1000 and an end at 1500 on the "inference" track.
    emit_timeline_slice("infer", "inference", 1000, 1500);
    const QueueDepthSample depth[] = {{"preprocessed", 20, -3}};
    // Renders as a counter at t=2020 (2000 plus the sample's 20) with value -3 on track
    // "queue.preprocessed".
    emit_queue_depth_counters(depth, 2000);
    // Start equals end, so this becomes an instant, and each extra field becomes a typed
    // annotation: the full u64 maximum survives as unsigned, and log::debug(12) arrives as the
    // string "12".
    VELMORA_INFO("explicit.timeline")
        .field("name", "typed")
        .field("track", "kinds")
        .field("start", std::uint64_t{3000})
        .field("end", std::uint64_t{3000})
        .field("u", std::uint64_t{18446744073709551615u})
        .field("s", std::int64_t{-42})
        .field("d", 0.25)
        .field("b", true)
        .field("t", "text")
        .field("dbg", log::debug(12));
    const auto packets = run.finish();
    // Checks wire framing independently of the schema used by decode_trace.
    EXPECT_EQ(decode_raw_status(run.path()), 0);

    // Descriptors: one process track per producer, thread tracks of the span layer, and the
    // timeline tracks under the timeline writer's process track, the counter one marked.
    const auto pid = std::to_string(::getpid());
    std::vector<std::string> processes, threads;
    std::map<std::string, const TextNode*> tracks;
    for (const TextNode& p : packets) {
        const TextNode* d = p.child("track_descriptor");
        if (d == nullptr) continue;
        // Descriptors carry no timestamp; only track events do.
        EXPECT_FALSE(p.has("timestamp"));
        if (const TextNode* proc = d->child("process")) {
            EXPECT_EQ(proc->get("pid"), pid);
            processes.push_back(d->get("uuid").value());
        } else if (const TextNode* th = d->child("thread")) {
            EXPECT_EQ(th->get("pid"), pid);
            threads.push_back(th->get("thread_name").value_or(""));
        } else {
            tracks[d->get("name").value()] = d;
        }
    }
    // Exactly two process descriptors: one from the span layer and one from the timeline writer.
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(std::to_string(run.layers.writer->process_uuid()), processes[1]);  // span layer's first
    // Thread tracks appear in the order their first span closed: the main thread's capture, then
    // the worker's postprocess.
    EXPECT_EQ(threads, (std::vector<std::string>{"main", "vp-worker"}));
    // The three named tracks are "inference", "queue.preprocessed" and "kinds", all under the
    // timeline writer's process.
    ASSERT_EQ(tracks.size(), 3u);
    for (const auto& [name, d] : tracks) EXPECT_EQ(d->get("parent_uuid"), processes[1]) << name;
    EXPECT_NE(tracks["queue.preprocessed"]->child("counter"), nullptr);
    EXPECT_EQ(tracks["inference"]->child("counter"), nullptr);

    // The timeline writer's events (its own sequence) and the span layer's, in file order.
    const std::string timeline_seq = std::to_string(run.layers.writer->sequence_id());
    std::vector<TextNode> timeline, spans;
    for (const TextNode& p : packets) {
        if (!p.child("track_event")) continue;
        (p.get("trusted_packet_sequence_id") == timeline_seq ? timeline : spans).push_back(p);
    }
    // render_events looks up track names in the packets it is given, so the descriptors are
    // appended; they render to nothing, and the event order is kept.
    auto with_descriptors = [&](std::vector<TextNode> events) {
        for (const TextNode& p : packets)
            if (p.child("track_descriptor")) events.push_back(p);
        return events;
    };
    EXPECT_EQ(render_events(with_descriptors(timeline)),
              (std::vector<std::string>{
                  "B t=1000 infer @inference",
                  "E t=1500 @inference",
                  "C t=2020 @queue.preprocessed =-3",
                  "I t=3000 typed @kinds [u=u:18446744073709551615 s=s:-42 d=d:0.25 b=b:true t=t:text dbg=t:12]",
              }));
    const auto span_events = render_events(with_descriptors(spans));
    // The first four span packets are the two spans' begin and end pairs, in the order the spans
    // closed.
    ASSERT_GE(span_events.size(), 4u);
    // Spans are written at close as a begin and an end packet on the creating thread's track.
    EXPECT_TRUE(span_events[0].starts_with("B t=")) << span_events[0];
    EXPECT_TRUE(span_events[0].ends_with("capture @main [frame_id=u:7 image_name=t:a.jpg]")) << span_events[0];
    EXPECT_TRUE(span_events[1].starts_with("E t=") && span_events[1].ends_with("@main")) << span_events[1];
    EXPECT_TRUE(span_events[2].ends_with("postprocess @vp-worker [frame_id=u:8 n_detections=u:3 stage=t:nms]"))
        << span_events[2];
    EXPECT_TRUE(span_events[3].ends_with("@vp-worker")) << span_events[3];
    // Every timeline event also reaches the span layer as an instant on the thread's track.
    EXPECT_EQ(span_events.size(), 7u);
}

// Each case runs in its own fresh trace without the span layer, so the rendered events are exactly
// that one emit's output.
TEST(Pftrace, TimelineEventRules) {
    struct Case {
        const char* what;
        std::function<void()> emit;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"instant carries name and annotations",
         [] {
             // Start equals end, so this is an instant; without a track field the track is
             // "default", as later cases show.
             VELMORA_INFO("explicit.timeline").field("name", "n").field("track", "t").field("start", 5u).field("end", 5u).field("k", 1u);
         },
         {"I t=5 n @t [k=u:1]"}},
        {"slice end carries neither name nor annotations",
         [] {
             // When end is after start, the annotations go on the begin packet only.
             VELMORA_INFO("explicit.timeline").field("name", "n").field("track", "t").field("start", 5u).field("end", 9u).field("k", 1u);
         },
         {"B t=5 n @t [k=u:1]", "E t=9 @t"}},
        {"end before start writes nothing",
         [] { VELMORA_INFO("explicit.timeline").field("name", "n").field("start", 9u).field("end", 5u); }, {}},
        {"no start writes nothing", [] { VELMORA_INFO("explicit.timeline").field("name", "n").field("end", 5u); }, {}},
        {"a negative signed start is no start",
         [] { VELMORA_INFO("explicit.timeline").field("name", "n").field("start", -1).field("end", 5u); }, {}},
        {"a float start is no start",
         [] { VELMORA_INFO("explicit.timeline").field("name", "n").field("start", 1.0).field("end", 5u); }, {}},
        {"a non-negative signed start counts",
         [] { VELMORA_INFO("explicit.timeline").field("name", "n").field("start", 4).field("end", 4); }, {"I t=4 n @default"}},
        {"other targets are ignored",
         [] { VELMORA_INFO("explicit.timelinex").field("name", "n").field("start", 1u).field("end", 1u); }, {}},
        {"counter without track writes nothing",
         [] { VELMORA_INFO("explicit.timeline").field("start", 1u).field("counter", std::int64_t{3}); }, {}},
        {"counter takes precedence over end; name and annotations dropped",
         [] {
             // With a signed counter and a track, a counter is written at start; end, name and the
             // extra field are ignored.
             VELMORA_INFO("explicit.timeline").field("name", "n").field("track", "q").field("start", 1u).field("end", 4u).field("counter", std::int64_t{-2}).field("x", 1u);
         },
         {"C t=1 @q =-2"}},
        {"an unsigned counter is an annotation",
         [] {
             // Only a signed counter selects the counter form; an unsigned one is treated like any
             // other extra field.
             VELMORA_INFO("explicit.timeline").field("name", "n").field("track", "q").field("start", 1u).field("end", 1u).field("counter", 3u);
         },
         {"I t=1 n @q [counter=u:3]"}},
        {"a text message names the slice",
         [] { VELMORA_INFO("explicit.timeline", "hello").field("start", 2u).field("end", 3u); },
         {"B t=2 hello @default", "E t=3 @default"}},
        {"a name field wins over the message",
         [] { VELMORA_INFO("explicit.timeline", "hello").field("name", "n").field("start", 2u).field("end", 2u); },
         {"I t=2 n @default"}},
        {"a debug-form message field is an annotation",
         [] {
             // A message given in debug form does not name the event; it stays an annotation, and
             // the generated name is masked below.
             VELMORA_INFO("explicit.timeline").field("message", log::debug(42)).field("track", "t").field("start", 2u).field("end", 2u);
         },
         {"I t=2 %STATIC% @t [message=t:42]"}},
        {"name and track in debug form count",
         [] {
             VELMORA_INFO("explicit.timeline").field("name", log::debug(7)).field("track", log::debug(8)).field("start", 2u).field("end", 2u);
         },
         {"I t=2 7 @8"}},
    };
    // Rendered text from the first " event " up to the track marker is replaced by %STATIC%, so
    // the expectations do not depend on that text. Every rendered event contains " @", so the
    // second find always succeeds.
    for (const Case& c : cases) {
        TracedRun run;
        c.emit();
        auto events = render_events(run.finish());
        for (auto& e : events)
            if (const auto at = e.find(" event "); at != std::string::npos) {
                const auto end = e.find(" @", at);
                e = e.substr(0, at) + " %STATIC%" + e.substr(end);
            }
        EXPECT_EQ(events, c.events) << c.what;
    }
}

TEST(Pftrace, TrackIdentityAndDescriptorOrder) {
    TracedRun run;
    // Creating the sink and installing the layers writes nothing; descriptors appear only with the
    // first event.
    EXPECT_EQ(std::filesystem::file_size(run.path()), 0u);
    emit_timeline_instant("a", "first", 10);
    const QueueDepthSample s[] = {{"first", 0, 1}};  // "queue.first" is a new counter track
    emit_queue_depth_counters(s, 20);
    // "first" is now used as a counter: its descriptor keeps the first use (no counter).
    VELMORA_INFO("explicit.timeline").field("track", "first").field("start", 30u).field("counter", std::int64_t{5});
    // Another thread writing to the same track name reuses its uuid and adds no descriptor.
    std::thread other([] { emit_timeline_instant("b", "first", 40); });
    other.join();
    // Track uuids derive from this value: named tracks take base+1, base+2 and so on, in order of
    // first use.
    const std::uint64_t base = run.layers.writer->process_uuid();
    const auto packets = run.finish();

    ASSERT_GE(packets.size(), 3u);
    // Process descriptor first, then the track descriptor, then its first event.
    ASSERT_NE(packets[0].child("track_descriptor"), nullptr);
    EXPECT_NE(packets[0].child("track_descriptor")->child("process"), nullptr);
    EXPECT_EQ(packets[1].child("track_descriptor")->get("name"), "first");
    EXPECT_NE(packets[2].child("track_event"), nullptr);
    std::vector<std::pair<std::string, std::string>> described;
    int processes = 0;
    for (const TextNode& p : packets) {
        // All packets share one sequence id, the low 32 bits of the process uuid.
        EXPECT_EQ(p.get("trusted_packet_sequence_id"), std::to_string(static_cast<std::uint32_t>(base)));
        const TextNode* d = p.child("track_descriptor");
        if (d == nullptr) continue;
        if (d->child("process")) {
            ++processes;
            EXPECT_EQ(d->get("uuid"), std::to_string(base));
            continue;
        }
        described.emplace_back(d->get("name").value(), d->get("uuid").value());
        EXPECT_EQ(d->child("counter") != nullptr, d->get("name") == "queue.first");
    }
    EXPECT_EQ(processes, 1);
    // The process uuid is odd, so base+1 and base+2 are distinct from it.
    EXPECT_EQ(base & 1, 1u);
    EXPECT_EQ(described, (std::vector<std::pair<std::string, std::string>>{
                             {"first", std::to_string(base + 1)}, {"queue.first", std::to_string(base + 2)}}));
    EXPECT_EQ(render_events(packets), (std::vector<std::string>{"I t=10 a @first", "C t=20 @queue.first =1",
                                                                "C t=30 @first =5", "I t=40 b @first"}));
}

// Four threads write about 24,000 track events through both producers, enough to force flushes
// mid-run.
TEST(Pftrace, ConcurrentProducersNeverInterleaveInsideAnEntry) {
    // Four threads write slices and spans through both producers, past several buffer flushes;
    // the file must still decode and hold every slice's begin and end.
    TracedRun run(/*with_span_layer=*/true);
    constexpr int kThreads = 4;
    constexpr int kSlices = 3000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string track = "stage." + std::to_string(t % 2);  // two threads per track
            for (int i = 0; i < kSlices; ++i) {
                const auto span = VELMORA_SPAN(log::Level::Info, "velmora_vision_pipeline", "preprocess",
                                               log::field("frame_id", static_cast<std::uint64_t>(i)),
                                               log::field("image_name", std::string(40, 'a' + t)));
                // Two threads share each stage track, so concurrent first uses of one name must
                // still yield a single descriptor.
                emit_timeline_slice("work", track, 10 + i, 20 + i);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto packets = run.finish();
    // A file larger than one buffer shows that at least one flush happened during the run.
    EXPECT_GT(std::filesystem::file_size(run.path()), TraceSink::kBufferBytes);
    EXPECT_EQ(decode_raw_status(run.path()), 0);
    std::map<std::string, int> counts;
    std::set<std::string> stage_uuids;
    for (const TextNode& p : packets) {
        if (const TextNode* d = p.child("track_descriptor"); d && d->get("name").value_or("").starts_with("stage.")) {
            stage_uuids.insert(d->get("uuid").value());
        }
        const TextNode* e = p.child("track_event");
        if (e == nullptr) continue;
        // Keyed as type/name; slice ends carry no name, so both producers' ends count under
        // "TYPE_SLICE_END/".
        ++counts[e->get("type").value_or("") + "/" + e->get("name").value_or("")];
    }
    EXPECT_EQ(stage_uuids.size(), 2u);  // one uuid per track name, shared by its threads
    EXPECT_EQ(counts["TYPE_SLICE_BEGIN/work"], kThreads * kSlices);
    EXPECT_EQ(counts["TYPE_SLICE_BEGIN/preprocess"], kThreads * kSlices);
    // One end for every work slice and every preprocess span: 2 × 4 × 3000.
    EXPECT_EQ(counts["TYPE_SLICE_END/"], 2 * kThreads * kSlices);
    int instants = 0;
    for (const auto& [k, n] : counts)
        if (k.starts_with("TYPE_INSTANT/")) instants += n;
    EXPECT_EQ(instants, kThreads * kSlices);  // the span layer's instants of the timeline events
}

// An event outside the timeline target writes nothing, so the close leaves the file empty. An
// event after close is dropped, and a second close writes nothing either.
TEST(Pftrace, NothingIsWrittenWithoutTimelineEventsOrAfterClose) {
    TracedRun run;
    VELMORA_INFO("velmora_vision_pipeline", "not a timeline event");
    run.layers.writer->close();
    EXPECT_EQ(std::filesystem::file_size(run.path()), 0u);
    emit_timeline_instant("late", "t", 1);
    run.layers.writer->close();
    EXPECT_EQ(std::filesystem::file_size(run.path()), 0u);
}

TEST(Pftrace, FullDiskReportsOnceAndLosesNothingElse) {
    TempDir dir;
    // Writes to /dev/full fail with no space left, while opening it succeeds, so the failure shows
    // up only when the buffer is flushed.
    std::filesystem::create_symlink("/dev/full", dir / "trace.pftrace");
    auto sink = TraceSink::create(dir / "trace.pftrace");
    ASSERT_TRUE(sink.has_value());
    auto layers = make_trace_layers(*sink);
    auto capture = std::make_shared<log::CaptureLayer>();
    // Enough slices to overflow the buffer during the run, so the failure hits a mid-run flush
    // rather than the close.
    constexpr int kEvents = 40000;  // well over the 1 MiB buffer
    ::testing::internal::CaptureStderr();
    {
        log::ScopedLayers scope({layers.span_layer, layers.timeline_layer, capture});
        for (int i = 0; i < kEvents; ++i) {
            emit_timeline_slice("stage", "preprocess", static_cast<std::uint64_t>(i) * 10,
                                static_cast<std::uint64_t>(i) * 10 + 5);
        }
        VELMORA_INFO("velmora_vision_pipeline", "run goes on");
        // The close reports the earlier loss, so that the run can say its trace is incomplete.
        const auto closed = layers.writer->close();
        ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(closed.error(), std::errc::no_space_on_device);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Exactly one error line for the whole run, despite the many dropped packets after the first
    // failure.
    EXPECT_EQ(err,
              "ERROR: Ran out of disk space while writing the trace file (No space left on device). The trace is "
              "incomplete; free up space and re-run.\n");
    // Every other consumer of the run's events got all of them.
    EXPECT_EQ(capture->events().size(), static_cast<std::size_t>(kEvents + 1));
    // After the failure the sink reports itself stopped.
    EXPECT_TRUE(layers.sink->stopped());
}

TEST(Pftrace, OtherWriteFailuresGetTheGeneralMessage) {
    // A descriptor that refuses writes: the failure is reported once, in the general words.
    auto sink = std::make_shared<TraceSink>(::open("/dev/null", O_RDONLY | O_CLOEXEC), "/dev/null");
    auto layers = make_trace_layers(sink);
    ::testing::internal::CaptureStderr();
    {
        log::ScopedLayers scope({layers.timeline_layer});
        for (int i = 0; i < 40000; ++i) emit_timeline_instant("stage", "t", static_cast<std::uint64_t>(i));
        layers.writer->close();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ERROR: Failed to write the trace file (Bad file descriptor). The trace is incomplete.\n");
    // The sink keeps the first error code so callers can query it after close.
    ASSERT_TRUE(sink->first_error().has_value());
    EXPECT_EQ(*sink->first_error(), std::errc::bad_file_descriptor);
}

// A single instant fits in the buffer, so the only write is the final flush during close, and that
// failure is reported as a warning.
TEST(Pftrace, CloseFailureOnAFullDiskIsAWarning) {
    // A run too short to fill the buffer meets the full disk only at the final flush.
    TempDir dir;
    std::filesystem::create_symlink("/dev/full", dir / "trace.pftrace");
    auto sink = TraceSink::create(dir / "trace.pftrace");
    ASSERT_TRUE(sink.has_value());
    auto layers = make_trace_layers(*sink);
    ::testing::internal::CaptureStderr();
    {
        log::ScopedLayers scope({layers.timeline_layer});
        emit_timeline_instant("a", "t", 1);
        const auto closed = layers.writer->close();
        ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(closed.error(), std::errc::no_space_on_device);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: Failed to close pftrace: No space left on device\n");
}

TEST(Pftrace, CreateNamesTheFileOnFailure) {
    TempDir dir;
    // The parent directory "no" does not exist, so opening the file fails.
    const auto missing = dir / "no" / "trace.pftrace";
    auto sink = TraceSink::create(missing);
    ASSERT_FALSE(sink.has_value());
    // The error text names the full path and the system reason.
    EXPECT_EQ(sink.error().display(),
              "Failed to create trace file " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace velmora::vision_pipeline::trace
