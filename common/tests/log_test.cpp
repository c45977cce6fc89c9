/*
 * Tests the logging macros, spans, layers and line formatter, mostly against capture layers that
 * record events and span transitions for inspection. A test installs a ScopedCapture or
 * ScopedLayers for its duration, runs macros, then reads back events, messages or span events in
 * dispatch order. Span tests follow a span through New, Enter, Record, Exit and Close, and check
 * parent links, per-thread current spans and moves. Disabled call sites are shown to evaluate
 * neither format arguments nor field values. Format tests build Metadata, SpanRecord and Event by
 * hand and compare the exact text of format_event.
 */
#include "velmora/common/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/common/log_format.hpp"
#include "velmora/common/thread.hpp"

namespace velmora::log {
namespace {

using ::testing::ElementsAre;
using Kind = CapturedSpanEvent::Kind;

// Given a fmt formatter below, so debug(Point{3, -4}) shows as "Point { x: 3, y: -4 }".
struct Point {
    int x, y;
};

// Counts each evaluation of an argument, so a test can prove that a disabled call site never
// evaluated its message arguments or field values.
int counted(int& calls, int value) {
    ++calls;
    return value;
}

}  // namespace
}  // namespace velmora::log

// Specialised at global scope because fmt::formatter belongs to namespace fmt. The doubled braces
// print literal braces.
template <>
struct fmt::formatter<velmora::log::Point> : fmt::formatter<std::string_view> {
    auto format(const velmora::log::Point& p, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Point {{ x: {}, y: {} }}", p.x, p.y);
    }
};

namespace velmora::log {
namespace {

// Integer fields map to Signed or Unsigned by signedness whatever their width, so uint8_t gives
// Unsigned and int16_t gives Signed. Fields keep call order, and 1 << 40 shows as 1099511627776.
// The last field's name and value are temporaries, so the builder must hold its own copies by the
// time the event is dispatched.
TEST(Log, EventsCarryTheirMessageAndTypedFieldsInOrder) {
    ScopedCapture capture;
    const std::string path = "/dev/shm/x";
    VELMORA_WARN("velmora_tensor::shm", "Failed to unlink {} ({})", path, 2)
        .field("errno", 2)
        .field("bytes", std::uint64_t{1} << 40)
        .field("ratio", 0.25)
        .field("sync", true)
        .field("path", path)
        .field("where", debug(Point{3, -4}))
        .field("small", std::uint8_t{7})
        .field("neg", std::int16_t{-9})
        .field(std::string("tmp_name"), std::string(40, 't'));  // temporaries die before the dispatch

    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    const CapturedEvent& e = events[0];
    EXPECT_EQ(e.level, Level::Warn);
    EXPECT_EQ(e.target, "velmora_tensor::shm");
    EXPECT_EQ(e.message, "Failed to unlink /dev/shm/x (2)");
    // The name is "event " followed by the call site's file and line, so only the prefix is
    // stable.
    EXPECT_THAT(e.name, ::testing::StartsWith("event log_test.cpp:"));
    EXPECT_EQ(e.thread_id, current_thread_id());
    EXPECT_GT(e.timestamp_ns, 1'600'000'000'000'000'000ull);  // wall clock, after 2020

    struct Want {
        const char* name;
        FieldKind kind;
        const char* shown;
    };
    const Want want[] = {
        {"errno", FieldKind::Signed, "2"},
        {"bytes", FieldKind::Unsigned, "1099511627776"},
        {"ratio", FieldKind::F64, "0.25"},
        {"sync", FieldKind::Bool, "true"},
        {"path", FieldKind::Text, "/dev/shm/x"},
        {"where", FieldKind::Debug, "Point { x: 3, y: -4 }"},
        {"small", FieldKind::Unsigned, "7"},
        {"neg", FieldKind::Signed, "-9"},
        {"tmp_name", FieldKind::Text, "tttttttttttttttttttttttttttttttttttttttt"},
    };
    ASSERT_EQ(e.fields.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(e.fields[i].name, want[i].name);
        EXPECT_EQ(e.fields[i].kind, want[i].kind) << want[i].name;
        EXPECT_EQ(e.fields[i].to_string(), want[i].shown) << want[i].name;
    }
    // field(name) gives a pointer to the named field, or null when it is absent. u holds the
    // unsigned payload.
    EXPECT_EQ(e.field("bytes")->u, std::uint64_t{1} << 40);
    EXPECT_EQ(e.field("missing"), nullptr);
}

// A macro given only a target yields an event whose message is an empty optional, which differs
// from an empty string.
TEST(Log, EventWithoutMessageHasOnlyFields) {
    ScopedCapture capture;
    const char* missing = nullptr;
    VELMORA_INFO("explicit.timeline")
        .field("name", "frame")
        .field("start", std::uint64_t{5})
        .field("none", missing);
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].message.has_value());
    ASSERT_EQ(events[0].fields.size(), 3u);
    EXPECT_EQ(events[0].fields[2].text, "");  // a null C string is recorded as empty text
}

// The first event stays under the limit and keeps all three fields. The second, built by hand from
// a call site and its current interest, adds kMaxFields + 5 fields but keeps only the first
// kMaxFields, so the last kept value is kMaxFields - 1. The builder sits in its own block so that
// it is gone before the events are read.
TEST(Log, FieldsBeyondTheLimitAreDropped) {
    ScopedCapture capture;
    VELMORA_INFO("t", "few").field("a", 1).field("b", debug(2)).field("c", 3);
    {
        Callsite& site = VELMORA_LOG_CALLSITE_(Level::Info, "t", "event many", CallsiteKind::Event);
        EventBuilder builder(site, site.interest());
        for (std::size_t i = 0; i < EventBuilder::kMaxFields + 5; ++i) builder.field("k", debug(i));
    }
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].fields.size(), 3u);
    EXPECT_EQ(events[0].field("b")->text, "2");
    ASSERT_EQ(events[1].fields.size(), EventBuilder::kMaxFields);
    EXPECT_EQ(events[1].fields.back().text, std::to_string(EventBuilder::kMaxFields - 1));
}

// Each macro must expand to one statement, so it can serve as an unbraced if or else branch or
// loop body without mispairing the else. Expected order: the false pass logs "else" and "unbraced
// false", the true pass logs "then", and the two debug events carry no message, so they show as
// empty strings.
TEST(Log, MacrosAreSingleStatements) {
    ScopedCapture capture;
    for (const bool flag : {false, true}) {
        if (flag)
            VELMORA_INFO("t", "then");
        else
            VELMORA_INFO("t", "else");
        if (!flag) VELMORA_INFO("t", "unbraced {}", flag);
    }
    for (int i = 0; i < 2; ++i) VELMORA_DEBUG("t").field("i", i);
    EXPECT_THAT(capture->messages(), ElementsAre("else", "unbraced false", "then", "", ""));
}

// With no layers nothing is enabled, so the message arguments, event fields and span field values
// are never run. Under "warn,loud=trace" the debug and info events at quiet are filtered out and
// still evaluate nothing. Only the warn event's message and field and the trace event's message
// run, which gives calls == 3.
TEST(Log, DisabledCallSitesEvaluateNothing) {
    int calls = 0;
    {
        ScopedLayers none({});  // no layers at all
        VELMORA_ERROR("t", "{}", counted(calls, 1)).field("x", counted(calls, 2));
        auto span = VELMORA_SPAN(Level::Error, "t", "t.span", field("x", counted(calls, 3)));
        EXPECT_FALSE(span.is_enabled());
    }
    {
        ScopedCapture capture(*Filter::parse("warn,loud=trace"));
        VELMORA_DEBUG("quiet", "{}", counted(calls, 1)).field("x", counted(calls, 2));  // target filtered out
        VELMORA_INFO("quiet::sub", "{}", counted(calls, 1));
        EXPECT_EQ(calls, 0);
        // VELMORA_LOG_ENABLED answers the same question without building an event; loud::x
        // inherits trace from its parent directive loud.
        EXPECT_FALSE(VELMORA_LOG_ENABLED(Level::Debug, "quiet"));
        EXPECT_TRUE(VELMORA_LOG_ENABLED(Level::Debug, "loud::x"));

        VELMORA_WARN("quiet", "{}", counted(calls, 1)).field("x", counted(calls, 2));
        VELMORA_TRACE("loud", "{}", counted(calls, 1));
        EXPECT_EQ(calls, 3);
        EXPECT_THAT(capture->messages(), ElementsAre("1", "1"));
    }
}

// The answer cached at a call site must follow the layers when they change.
void log_at_debug(int i) { VELMORA_DEBUG("velmora_tensor::dma", "n={}", i); }

// Debug at the dma target must be off under "info", on in the nested capture, off again once that
// ends, and on under an unfiltered capture. A stale cached answer from any step would break one of
// these checks.
TEST(Log, CallSiteInterestFollowsLayerChanges) {
    {
        ScopedCapture capture(*Filter::parse("info"));
        log_at_debug(1);
        EXPECT_TRUE(capture->events().empty());
        {
            ScopedCapture inner(*Filter::parse("velmora_tensor=debug"));
            log_at_debug(2);
            EXPECT_THAT(inner->messages(), ElementsAre("n=2"));
        }
        log_at_debug(3);
        // The outer capture saw nothing of n=2, so while a nested ScopedCapture lives it replaces
        // the outer one rather than adding to it.
        EXPECT_TRUE(capture->events().empty());
    }
    ScopedCapture all;
    log_at_debug(4);
    EXPECT_THAT(all->messages(), ElementsAre("n=4"));
}

// Each layer filters independently. The error at velmora_codec passes only warn_only, the debug at
// dma passes only tensor_debug, the warn at velmora_tensor passes both, and the trace passes
// neither.
TEST(Log, EachLayerSeesOnlyWhatItsFilterPasses) {
    auto warn_only = std::make_shared<CaptureLayer>(*Filter::parse("warn"));
    auto tensor_debug = std::make_shared<CaptureLayer>(*Filter::parse("off,velmora_tensor=debug"));
    ScopedLayers layers({warn_only, tensor_debug});
    VELMORA_ERROR("velmora_codec", "a");
    VELMORA_DEBUG("velmora_tensor::dma", "b");
    VELMORA_WARN("velmora_tensor", "c");
    VELMORA_TRACE("velmora_tensor", "d");
    EXPECT_THAT(warn_only->messages(), ElementsAre("a", "c"));
    EXPECT_THAT(tensor_debug->messages(), ElementsAre("b", "c"));
}

// Events list the chain of entered spans from the root down. A thread started inside the inner
// scope has no current span, so its event lists none. The inner span's parent id is the outer
// span's id, because the outer was entered when the inner was created. Span timestamps are checked
// to be non-decreasing.
TEST(Log, SpansNestPerThreadAndReportEveryTransition) {
    ScopedCapture capture;
    {
        std::string temporary = "img_0001.jpg";
        auto outer = VELMORA_SPAN(Level::Info, "velmora_vision_pipeline", "preprocess",
                                  field("frame_id", std::uint64_t{7}), field("image_name", temporary));
        temporary.assign("overwritten");  // the span keeps its own copy
        ASSERT_TRUE(outer.is_enabled());
        // entered is declared after outer, so it is destroyed first, and Exit for preprocess
        // precedes its Close.
        const auto entered = outer.enter();
        EXPECT_EQ(current_span(), outer.record());
        {
            // Creates, enters and holds the span until this block ends, which produces New, Enter,
            // Exit and Close for tensor.alloc.
            VELMORA_SPAN_SCOPE(Level::Debug, "velmora_tensor", "tensor.alloc", field("bytes", 12));
            VELMORA_INFO("velmora_tensor", "inside");
            std::thread other([] { VELMORA_INFO("velmora_tensor", "other thread"); });
            other.join();
        }
        VELMORA_INFO("velmora_tensor", "after inner");
    }
    VELMORA_INFO("velmora_tensor", "outside");
    EXPECT_EQ(current_span(), nullptr);

    const auto events = capture->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_THAT(events[0].spans, ElementsAre("preprocess", "tensor.alloc"));
    EXPECT_TRUE(events[1].spans.empty()) << "another thread has its own current span";
    EXPECT_NE(events[1].thread_id, events[0].thread_id);
    EXPECT_THAT(events[2].spans, ElementsAre("preprocess"));
    EXPECT_TRUE(events[3].spans.empty());

    const auto spans = capture->span_events();
    std::vector<std::pair<Kind, std::string>> order;
    for (const auto& s : spans) order.emplace_back(s.kind, s.name);
    EXPECT_THAT(order,
                ElementsAre(std::pair{Kind::New, "preprocess"}, std::pair{Kind::Enter, "preprocess"},
                            std::pair{Kind::New, "tensor.alloc"}, std::pair{Kind::Enter, "tensor.alloc"},
                            std::pair{Kind::Exit, "tensor.alloc"}, std::pair{Kind::Close, "tensor.alloc"},
                            std::pair{Kind::Exit, "preprocess"}, std::pair{Kind::Close, "preprocess"}));
    ASSERT_EQ(spans.size(), 8u);
    EXPECT_EQ(spans[0].parent_id, std::nullopt);
    EXPECT_EQ(spans[2].parent_id, spans[0].id);
    ASSERT_EQ(spans[0].fields.size(), 2u);
    EXPECT_EQ(spans[0].fields[0].kind, FieldKind::Unsigned);
    EXPECT_EQ(spans[0].fields[1].text, "img_0001.jpg");
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_LE(spans[i - 1].timestamp_ns, spans[i].timestamp_ns);
}

// Moving a span transfers it without closing anything and leaves the source disabled. Assigning a
// new span to b creates "second" before "first" is closed, because the right side is built first.
// in_scope enters b around the lambda and returns its result, so the event inside lists "second".
TEST(Log, SpanHandlesCloseOnceWhenMovedOrReassigned) {
    ScopedCapture capture;
    {
        Span a = VELMORA_SPAN(Level::Info, "t", "first");
        Span b = std::move(a);
        EXPECT_FALSE(a.is_enabled());  // NOLINT(bugprone-use-after-move): moved-from is disabled
        b = VELMORA_SPAN(Level::Info, "t", "second");  // closes "first"
        const int result = b.in_scope([] {
            VELMORA_INFO("t", "in scope");
            return 42;
        });
        EXPECT_EQ(result, 42);
    }
    std::vector<std::pair<Kind, std::string>> order;
    for (const auto& s : capture->span_events()) order.emplace_back(s.kind, s.name);
    EXPECT_THAT(order, ElementsAre(std::pair{Kind::New, "first"}, std::pair{Kind::New, "second"},
                                   std::pair{Kind::Close, "first"}, std::pair{Kind::Enter, "second"},
                                   std::pair{Kind::Exit, "second"}, std::pair{Kind::Close, "second"}));
    EXPECT_THAT(capture->events().at(0).spans, ElementsAre("second"));
}

// enabled and emit take a run-time level and target instead of a fixed call site. emit takes its
// fields from an array of FieldArg and drops an event the filter rejects, so "dropped" never
// reaches the capture.
TEST(Log, RunTimeLevelAndTargetPath) {
    ScopedCapture capture(*Filter::parse("info,velmora_client::retry=debug"));
    const std::string target = "velmora_client::retry";
    EXPECT_TRUE(enabled(Level::Debug, target));
    EXPECT_FALSE(enabled(Level::Debug, "velmora_client"));
    const FieldArg fields[] = {field("max_retries", 5u), field("shape", debug(Point{1, 2}))};
    emit(Level::Debug, target, "Retry configuration", fields);
    emit(Level::Debug, "velmora_client", "dropped");
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, target);
    EXPECT_EQ(events[0].field("shape")->text, "Point { x: 1, y: 2 }");
}

// Eight threads each run 500 iterations that create, enter, log inside and drop a trace span. That
// makes 4000 events, each listing only worker.step, and four span events per iteration (New,
// Enter, Exit, Close), 16000 in total. Any event lost under contention changes a count.
TEST(Log, ConcurrentEventsAreAllDelivered) {
    ScopedCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                auto span = VELMORA_SPAN(Level::Trace, "t", "worker.step", field("i", i));
                const auto entered = span.enter();
                VELMORA_DEBUG("t", "{}", t).field("i", i);
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto events = capture->events();
    EXPECT_EQ(events.size(), 8u * 500u);
    for (const auto& e : events) ASSERT_THAT(e.spans, ElementsAre("worker.step"));
    EXPECT_EQ(capture->span_events().size(), 8u * 500u * 4u);
}

// A field declared empty takes its first value from record, a repeated record replaces the value
// in place, and an undeclared name is appended. Each record call emits a Record span event
// carrying only that field. The closed span shows the final values in declaration order followed
// by the appended one, and layout, never recorded, stays Empty.
TEST(Log, SpansRecordIntoDeclaredFieldsAndAppendNewOnes) {
    ScopedCapture capture;
    std::string shown;
    {
        const auto span = VELMORA_SPAN(Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes",
                                       field("n_candidates", empty), field("mode", "float"),
                                       field("layout", empty));
        const auto entered = span.enter();
        span.record("n_candidates", std::uint64_t{250});
        span.record("n_candidates", std::uint64_t{0});  // replaces, never adds a second field
        span.record("mode", std::string(40, 'q'));      // a declared text, replaced by a longer one
        span.record("where", debug(Point{1, 2}));       // undeclared: appended
        VELMORA_INFO("velmora_decoder::yolo", "inside");
        // Reads the current value by name through the span's record while the span is still open.
        shown = span.record()->fields().find("mode")->value.text;
    }
    EXPECT_EQ(shown, std::string(40, 'q'));

    const auto spans = capture->span_events();
    std::vector<std::pair<Kind, std::string>> recorded;
    for (const auto& s : spans) {
        if (s.kind != Kind::Record) continue;
        ASSERT_EQ(s.fields.size(), 1u);
        recorded.emplace_back(s.kind, s.fields[0].name + "=" + s.fields[0].to_string());
    }
    EXPECT_THAT(recorded, ElementsAre(std::pair{Kind::Record, "n_candidates=250"},
                                      std::pair{Kind::Record, "n_candidates=0"},
                                      std::pair{Kind::Record, "mode=" + std::string(40, 'q')},
                                      std::pair{Kind::Record, "where=Point { x: 1, y: 2 }"}));

    struct Want {
        const char* name;
        FieldKind kind;
        std::string shown;
    };
    auto check = [](const CapturedSpanEvent& e, const std::vector<Want>& want) {
        ASSERT_EQ(e.fields.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(e.fields[i].name, want[i].name);
            EXPECT_EQ(e.fields[i].kind, want[i].kind) << want[i].name;
            EXPECT_EQ(e.fields[i].to_string(), want[i].shown) << want[i].name;
        }
    };
    ASSERT_EQ(spans.front().kind, Kind::New);
    check(spans.front(), {{"n_candidates", FieldKind::Empty, ""},
                          {"mode", FieldKind::Text, "float"},
                          {"layout", FieldKind::Empty, ""}});
    const auto closed = capture->closed_spans("decoder.nms_get_boxes");
    ASSERT_EQ(closed.size(), 1u);
    check(closed[0], {{"n_candidates", FieldKind::Unsigned, "0"},
                      {"mode", FieldKind::Text, std::string(40, 'q')},
                      {"layout", FieldKind::Empty, ""},
                      {"where", FieldKind::Debug, "Point { x: 1, y: 2 }"}});
}

// Reset before use by the disabled-span test, which relies on it staying zero to prove a debug
// value was never formatted.
int g_formatted = 0;  // how often a Counted value was formatted
struct Counted {};

}  // namespace
}  // namespace velmora::log

template <>
struct fmt::formatter<velmora::log::Counted> : fmt::formatter<std::string_view> {
    auto format(const velmora::log::Counted&, fmt::format_context& ctx) const {
        ++velmora::log::g_formatted;
        return fmt::format_to(ctx.out(), "counted");
    }
};

namespace velmora::log {
namespace {

// A default-constructed Span and a trace span under an "info" filter are both disabled. Recording
// into them must neither format the debug value nor emit a Record event.
TEST(Log, RecordingIntoADisabledSpanDoesNothing) {
    ScopedCapture capture(*Filter::parse("info"));
    g_formatted = 0;
    const Span spans[] = {Span(), VELMORA_SPAN(Level::Trace, "velmora_decoder::yolo", "decoder.nms_get_boxes")};
    for (const Span& span : spans) {
        EXPECT_FALSE(span.is_enabled());
        span.record("n", std::uint64_t{1});
        span.record("dbg", debug(Counted{}));
    }
    EXPECT_EQ(g_formatted, 0);
    EXPECT_TRUE(capture->span_events().empty());
}

// A parent span recorded on one thread while another thread shows it in its events' context and
// reads its fields: run under ThreadSanitizer to check the locking.
TEST(Log, OtherThreadsReadFieldsWhileTheOwnerRecords) {
    // Collects each formatted line under a mutex, because events are written from the reader
    // thread and the lines are read later from the main thread.
    class Lines : public Writer {
      public:
        void write(std::string_view record) override {
            const std::lock_guard lock(mutex);
            lines.emplace_back(record);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto lines = std::make_shared<Lines>();
    ScopedLayers layers({std::make_shared<FormatLayer>(*Filter::parse("trace"), lines)});
    constexpr int kRecords = 2000;
    const auto parent = VELMORA_SPAN(Level::Info, "t", "frame", field("n", empty), field("text", "x"));
    Span child;
    {
        const auto entered = parent.enter();
        // child is created while parent is entered, so its parent is frame. It is then entered on
        // the reader thread, so each tick there is formatted as frame{...}:stage.
        child = VELMORA_SPAN(Level::Info, "t", "stage");  // parent: "frame", owned by this thread
    }
    std::atomic<bool> done{false};
    std::atomic<int> ticks{0};
    std::size_t torn = 0;
    std::thread reader([&] {
        const auto entered = child.enter();
        while (!done.load(std::memory_order_acquire)) {
            VELMORA_INFO("t", "tick");
            ticks.fetch_add(1, std::memory_order_release);
            const auto fields = parent.record()->fields();
            const Field* text = fields.find("text");
            // A missing text field, or one holding anything other than x, would mean the reader
            // saw a half-updated field list.
            if (text == nullptr || text->value.text.find_first_not_of('x') != std::string_view::npos) ++torn;
        }
    });
    while (ticks.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    // Each iteration records n, then a text of 1 to 64 x's that grows and shrinks, then one of
    // eight extra fields. The field list grows during the first eight iterations and after that
    // only values change, all while the reader formats and reads the same record.
    for (int i = 0; i < kRecords; ++i) {
        parent.record("n", std::uint64_t(i));
        parent.record("text", std::string(std::size_t(1 + i % 64), 'x'));  // reallocates as it grows
        parent.record("extra" + std::to_string(i % 8), i);                  // appends, then replaces
    }
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(torn, 0u);
    const std::lock_guard lock(lines->mutex);
    ASSERT_FALSE(lines->lines.empty());
    for (const std::string& line : lines->lines) {
        // Either before the first record (n still empty and hidden) or some consistent state after.
        EXPECT_THAT(line, ::testing::ContainsRegex(R"( frame\{(n=[0-9]+ )?text=x+( extra[0-7]=[0-9]+)*\}:stage: t: tick)"))
            << line;
    }
}

// A fixed event for format tests: 2026-05-04T10:11:12.123456789Z.
constexpr std::uint64_t kStamp = 1777889472123456789ull;

// Format rules checked here: the timestamp is cut to microseconds with a Z suffix and the level is
// right-aligned in five columns. Spans are shown root first, with their non-empty fields in
// braces, ahead of the target. A filter argument drops spans whose own level it rejects: with info
// only, the trace-level tensor.alloc disappears but its parent stays.
TEST(LogFormat, FullLineWithSpansFieldsAndLevelPadding) {
    static constexpr Metadata info{"event x:1", "velmora_profiler", Level::Info, CallsiteKind::Event, "x", 1};
    static constexpr Metadata error{
        "event x:2", "velmora_tensor::dma", Level::Error, CallsiteKind::Event, "x", 2};
    static constexpr Metadata outer_meta{
        "validate.update", "velmora_profiler", Level::Info, CallsiteKind::Span, "x", 3};
    static constexpr Metadata inner_meta{
        "tensor.alloc", "velmora_tensor", Level::Trace, CallsiteKind::Span, "x", 4};
    const FieldArg outer_fields[] = {field("frame_id", 3u), field("image_name", "a b.jpg")};
    auto outer = std::make_shared<SpanRecord>(outer_meta, nullptr, 0, nullptr, outer_fields);
    // inner takes outer as its parent, which gives the validate.update{...}:tensor.alloc chain in
    // the output.
    auto inner = std::make_shared<SpanRecord>(inner_meta, nullptr, 0, outer, std::span<const FieldArg>{});

    const Field fields[] = {{"dir", FieldValue::of_text("/tmp/out")},
                            {"n", FieldValue::of_signed(-3)},
                            {"ok", FieldValue::of_bool(false)},
                            {"ratio", FieldValue::of_f64(1e-7)}};
    // Event fields follow the message as name=value, and the double prints in its shortest form,
    // so 1e-7 shows as 1e-07.
    const Event plain{info, true, "pftrace capture started", fields, kStamp, 1, nullptr};
    EXPECT_EQ(format_event(plain, {}),
              "2026-05-04T10:11:12.123456Z  INFO velmora_profiler: pftrace capture started dir=/tmp/out n=-3 "
              "ok=false ratio=1e-07\n");

    const Event nested{error, true, "boom", {}, kStamp, 1, inner.get()};
    EXPECT_EQ(
        format_event(nested, {}),
        "2026-05-04T10:11:12.123456Z ERROR validate.update{frame_id=3 image_name=a b.jpg}:tensor.alloc: "
        "velmora_tensor::dma: boom\n");
    const Filter info_only = *Filter::parse("info");
    EXPECT_EQ(format_event(nested, {}, &info_only),
              "2026-05-04T10:11:12.123456Z ERROR validate.update{frame_id=3 image_name=a b.jpg}: "
              "velmora_tensor::dma: boom\n");

    const Event no_message{info, false, "", fields, kStamp, 1, nullptr};
    // substr(28) skips the 27-character timestamp and one separator space, leaving the level
    // padded to five columns.
    EXPECT_EQ(format_event(no_message, {}).substr(28),
              " INFO velmora_profiler: dir=/tmp/out n=-3 ok=false ratio=1e-07\n");

    // Fields still empty are hidden, recorded ones show their current value; a span whose fields
    // are all empty shows no braces.
    const FieldArg declared[] = {field("n", empty), field("layout", empty)};
    // recorded is wrapped in a Span so that record can be called on it; only_empty stays a bare
    // SpanRecord whose declared fields are all empty.
    const Span recorded(std::make_shared<SpanRecord>(outer_meta, nullptr, 0, nullptr, declared));
    const auto only_empty = std::make_shared<SpanRecord>(inner_meta, nullptr, 0, nullptr, declared);
    const Event empties{error, true, "boom", {}, kStamp, 1, only_empty.get()};
    EXPECT_EQ(format_event(empties, {}).substr(28), "ERROR tensor.alloc: velmora_tensor::dma: boom\n");
    recorded.record("layout", "Nchw");
    const Event after{error, true, "boom", {}, kStamp, 1, recorded.record()};
    EXPECT_EQ(format_event(after, {}).substr(28), "ERROR validate.update{layout=Nchw}: velmora_tensor::dma: boom\n");

    // With ansi set, the level is wrapped in escape sequences; the default options emit no escape
    // byte at all.
    const std::string coloured = format_event(nested, FormatOptions{.ansi = true});
    EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
    EXPECT_EQ(format_event(nested, {}).find('\x1b'), std::string::npos);
}

// Colour stays on when NO_COLOR is unset or empty and goes off for any non-empty value, even "0".
TEST(LogFormat, NoColorTurnsColourOffOnlyWhenNonEmpty) {
    struct Case {
        const char* value;
        bool colour;
    };
    for (const Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
        if (c.value) {
            ::setenv("NO_COLOR", c.value, 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        EXPECT_EQ(colour_enabled_from_env(), c.colour) << (c.value ? c.value : "unset");
    }
    ::unsetenv("NO_COLOR");
}

// memfd_create gives a real descriptor without a file on disk, and the test closes fd itself after
// reading. The info event is below the layer's warn filter, so exactly two newline-terminated
// lines are written. They are read back from offset 0 with pread, since the write position sits at
// the end.
TEST(LogFormat, FormatLayerWritesWholeLinesThroughItsWriter) {
    const int fd = ::memfd_create("log-format-test", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto layer = std::make_shared<FormatLayer>(*Filter::parse("warn"), std::make_shared<FdWriter>(fd, false));
    {
        ScopedLayers layers({layer});
        VELMORA_WARN("velmora_profiler", "disk {}", "full").field("free", 0u);
        VELMORA_INFO("velmora_profiler", "not shown");
        VELMORA_ERROR("velmora_profiler", "second");
    }
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    text.resize(std::size_t(n));
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("  WARN velmora_profiler: disk full free=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ERROR velmora_profiler: second\n"), std::string::npos) << text;
}

// Last in this file: it installs the process-wide default for good.
TEST(LogInstall, GlobalDefaultCanBeSetOnce) {
    auto capture = std::make_shared<CaptureLayer>();
    // The first install succeeds. The second returns AlreadyInstalled, and with_context wraps it
    // so that format_chain prints the context, a colon, then the inner message.
    ASSERT_TRUE(set_global_default({capture}).has_value());
    VELMORA_INFO("t", "global");
    const auto again = set_global_default({});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, InstallError::Kind::AlreadyInstalled);
    // Start-up wraps it in its own context message.
    const Result<void> wrapped =
        with_context(std::expected<void, InstallError>(again),
                     "Failed to install global tracing subscriber (already installed?)");
    EXPECT_EQ(wrapped.error().format_chain(),
              "Failed to install global tracing subscriber (already installed?): a global default logging "
              "dispatcher has already been installed");
    {
        ScopedCapture scoped;  // tests can still override it
        VELMORA_INFO("t", "scoped");
        EXPECT_THAT(scoped->messages(), ElementsAre("scoped"));
    }
    VELMORA_INFO("t", "global again");
    // The scoped capture took "scoped" while it lived. The global layer receives events again once
    // it ends, so it holds only the other two messages.
    EXPECT_THAT(capture->messages(), ElementsAre("global", "global again"));
}

}  // namespace
}  // namespace velmora::log
