/*
 * Tests the trace emitters. Each emit_* call turns pipeline, queue, frame, system, power or clock
 * data into log events; the config event is checked to land on the "explicit.timeline" target.
 * Most tests read events back from an in-memory log::ScopedCapture. System samples instead go
 * through make_trace_layers into a pftrace file, which is decoded with decode_trace and
 * render_events. Field order and kind are asserted as "name:kind" strings from field_kinds, so an
 * emitter that reorders, renames or retypes a field fails here. power_rail_track, siphash13 and
 * realtime_offset_ns are checked directly with fixed inputs.
 */
#include "velmora/vision-pipeline/trace/emit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "trace_decode.hpp"
#include "trace_render.hpp"
#include "velmora/common/log_capture.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace velmora::vision_pipeline::trace {
namespace {

using testing::TempDir;

/// "name:kind" for every field of the one captured event.
std::vector<std::string> field_kinds(const log::CapturedEvent& e) {
    // A field's tag is picked by casting its kind to int, so this table's order must follow the
    // declaration order of the kind enum. The tests below pair "u" with the .u value, "s" with .i
    // and "t" with .text.
    static const char* kinds[] = {"s", "u", "d", "b", "t", "dbg"};
    std::vector<std::string> out;
    // Fields are listed in emission order, so comparing whole vectors checks order as well as
    // names and kinds.
    for (const auto& f : e.fields) out.push_back(f.name + ":" + kinds[static_cast<int>(f.kind)]);
    return out;
}

// Covers all four combinations of present and absent dataset and core count. An absent optional
// adds no field at all, dataset_id goes in just before timing_basis, and host_cores is always
// last.
TEST(Emit, PipelineConfigLeavesOutAbsentOptionals) {
    struct Case {
        std::optional<std::string_view> dataset;
        std::optional<std::uint64_t> cores;
        std::vector<std::string> tail;  // fields after the seven depths
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {"timing_basis:t"}},
        {"coco", std::nullopt, {"dataset_id:t", "timing_basis:t"}},
        {std::nullopt, 8, {"timing_basis:t", "host_cores:u"}},
        {"coco", 8, {"dataset_id:t", "timing_basis:t", "host_cores:u"}},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so each iteration sees only the single event of its own call.
        log::ScopedCapture capture;
        // The seven depth arguments are the distinct values 1 to 7, so a value routed to the wrong
        // field would show; mask_depth, the last of them, is checked below.
        emit_pipeline_config(77, 1, 2, 3, 4, 5, 6, 7, c.dataset, "host-isolated", c.cores);
        const auto events = capture->events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, "explicit.timeline");
        EXPECT_EQ(events[0].level, log::Level::Info);
        // name, track, start and end always precede the seven depths, whatever optionals are
        // present.
        std::vector<std::string> expected = {"name:t",          "track:t",          "start:u",
                                             "end:u",           "capture_depth:u",  "preprocess_depth:u",
                                             "pipeline_slots:u", "inflight_cap:u",  "postprocess_depth:u",
                                             "decoder_count:u", "mask_depth:u"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(field_kinds(events[0]), expected);
        // track and name are fixed strings that do not depend on any argument.
        EXPECT_EQ(events[0].field("track")->text, "pipeline.config");
        EXPECT_EQ(events[0].field("name")->text, "pipeline_config");
        EXPECT_EQ(events[0].field("mask_depth")->u, 7u);
    }
}

TEST(Emit, FrameQueueAndCounterEventsCarryTypedFields) {
    log::ScopedCapture capture;
    emit_frame_e2e(5, "img.jpg", 9, 1234);
    const ChannelQueueStats stats[] = {{"preprocessed", 4, 3, 1.5, 0.25, 0.125}};
    emit_queue_stats(stats, 6);
    const QueueDepthSample depths[] = {{"raw_output", 100, -2}, {"raw_output", 200, 3}};
    emit_queue_depth_counters(depths, 1000);
    emit_queue_stats({}, 6);  // empty lists emit nothing
    emit_queue_depth_counters({}, 6);
    const auto events = capture->events();
    // Four events: one frame event, one queue-stats event for the single channel, and one counter
    // per depth sample. The two calls with empty lists add none.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(field_kinds(events[0]), (std::vector<std::string>{"name:t", "track:t", "start:u", "end:u",
                                                                 "image_name:t", "frame_id:u", "e2e_us:u"}));
    EXPECT_EQ(field_kinds(events[1]),
              (std::vector<std::string>{"name:t", "track:t", "start:u", "end:u", "channel:t", "capacity:u",
                                        "peak_depth:u", "mean_depth:d", "backpressure_frac:d", "empty_frac:d"}));
    // Counter events carry no name or end. counter is a signed field, so a negative depth such as
    // -2 keeps its sign.
    EXPECT_EQ(field_kinds(events[2]), (std::vector<std::string>{"track:t", "start:u", "counter:s"}));
    // The track is "queue." followed by the sample's channel.
    EXPECT_EQ(events[2].field("track")->text, "queue.raw_output");
    // start is the base plus the sample's own offset: 1000 + 100 = 1100, and 1000 + 200 = 1200 for
    // the second sample.
    EXPECT_EQ(events[2].field("start")->u, 1100u);
    EXPECT_EQ(events[2].field("counter")->i, -2);
    EXPECT_EQ(events[3].field("start")->u, 1200u);
}

TEST(Emit, NothingIsEvaluatedWhenNoLayerTakesInfo) {
    // With the filter at Warn, the Info events of both emitters are dropped, so the capture stays
    // empty.
    log::ScopedCapture capture(log::Filter::from_level(log::LevelFilter::Warn));
    emit_timeline_slice("a", "b", 1, 2);
    emit_pipeline_config(1, 1, 1, 1, 1, 1, 1, 1, std::nullopt, "opaque", std::nullopt);
    EXPECT_TRUE(capture->events().empty());
}

TEST(Emit, SystemSamplesBecomeInstantsWhoseNamesCarryTheValues) {
    using system::PowerRail;
    using system::RailKind;
    // Each sample becomes instants at base + timestamp_ns: 1'000'000 + 100 = 1000100 here, and
    // 1000200 for b.
    system::SystemSample a;
    a.timestamp_ns = 100;
    // Overall CPU is the mean of the per-core values: (0.5 + 0.4) / 2 = 0.45, rendered as 45.0%.
    a.cpu_utilization = {0.5f, 0.4f};
    // The process share is also a fraction, so 0.031 renders as 3.1%.
    a.process_cpu_pct = 0.031f;
    // Memory is reported in whole MiB: 1234 << 20 bytes gives 1234 MB, and the extra 1000 bytes of
    // RSS are dropped, giving 80 MB.
    a.memory_used_bytes = 1234ull << 20;
    a.process_rss_bytes = (80ull << 20) + 1000;
    // The CPU rail at 0.0 W yields no event. Total and Other rails go to a track under
    // system.power.rail named from the label, while the Gpu rail goes to the fixed
    // system.power.gpu_w.
    a.power.rails = {PowerRail{"VDD_IN", 4.2f, RailKind::Total}, PowerRail{"CPU", 0.0f, RailKind::Cpu},
                     PowerRail{"Board 5V (in)", 1.5f, RailKind::Total}, PowerRail{"---", 0.5f, RailKind::Other},
                     PowerRail{"GPU", 2.25f, RailKind::Gpu}};
    // Readings are millidegrees rounded to whole degrees: 45300 gives 45°C and 47800 gives 48°C.
    // An extra "CPU max" instant reports 48°C, the highest reading.
    a.temperatures = {{"cpu0-thermal", 45300}, {"cpu1-thermal", 47800}, {"soc", 40000}};
    // b still yields app CPU, memory and RSS instants, all zero, but no overall CPU, power or
    // temperature events.
    system::SystemSample b;  // no per-core values, no sensors
    b.timestamp_ns = 200;

    TempDir dir;
    auto sink = TraceSink::create(dir / "trace.pftrace");
    ASSERT_TRUE(sink);
    // Only the timeline layer is installed, so the file holds just what the emitters send to it.
    auto layers = make_trace_layers(*sink);
    {
        log::ScopedLayers scope({layers.timeline_layer});
        const system::SystemSample samples[] = {a, b};
        emit_system_samples(samples, 1'000'000);
        // Closed inside the scope, before decode_trace reads the file below.
        layers.writer->close();
    }
    EXPECT_EQ(testing::render_events(testing::decode_trace(dir / "trace.pftrace")),
              (std::vector<std::string>{
                  "I t=1000100 CPU 45.0% @system.cpu_pct",
                  "I t=1000100 APP CPU 3.1% @system.app_cpu_pct",
                  "I t=1000100 Mem 1234 MB @system.mem_mb",
                  "I t=1000100 RSS 80 MB @system.rss_mb",
                  "I t=1000100 VDD_IN 4.20W @system.power.rail.vdd_in",
                  "I t=1000100 Board 5V (in) 1.50W @system.power.rail.board_5v_in",
                  "I t=1000100 --- 0.50W @system.power.rail.x681cf1dd",
                  "I t=1000100 GPU 2.25W @system.power.gpu_w",
                  "I t=1000100 cpu0-thermal 45\u00b0C @system.temp.cpu0-thermal",
                  "I t=1000100 cpu1-thermal 48\u00b0C @system.temp.cpu1-thermal",
                  "I t=1000100 soc 40\u00b0C @system.temp.soc",
                  "I t=1000100 CPU max 48\u00b0C @system.temp.cpu_max_mc",
                  "I t=1000200 APP CPU 0.0% @system.app_cpu_pct",
                  "I t=1000200 Mem 0 MB @system.mem_mb",
                  "I t=1000200 RSS 0 MB @system.rss_mb",
              }));
}

// DRAM, CPU, GPU and ANE map to fixed tracks only on an exact, case-sensitive match. Any other
// label is lowercased, each run of characters that are not ASCII letters or digits becomes one
// underscore, and leading and trailing underscores are dropped, so "__VDD__CPU__" becomes vdd_cpu.
// A label left with no letters or digits gets an x-prefixed hash instead.
TEST(Emit, PowerRailTracks) {
    struct Case {
        std::string_view label;
        std::string_view track;
    };
    const Case cases[] = {
        {"DRAM", "system.power.dram_w"},
        {"CPU", "system.power.cpu_w"},
        {"GPU", "system.power.gpu_w"},
        {"ANE", "system.power.ane_w"},
        {"cpu", "system.power.rail.cpu"},  // the fixed names match exactly
        {"Board 5V (in)", "system.power.rail.board_5v_in"},
        {"__VDD__CPU__", "system.power.rail.vdd_cpu"},
        {"VDD\xc3\xa9GPU", "system.power.rail.vdd_gpu"},  // non-ASCII counts as a separator
        {"---", "system.power.rail.x681cf1dd"},
        {"", "system.power.rail.x23c53def"},
    };
    for (const Case& c : cases) EXPECT_EQ(power_rail_track(c.label), c.track) << c.label;
}

// The inputs are one byte, four bytes with a non-ASCII byte, exactly one 8-byte word, and two
// words plus a 3-byte tail. Together they cover SipHash's word loop and its tail handling.
TEST(Emit, SipHash13MatchesAnIndependentImplementation) {
    // CPython's hash() of bytes with PYTHONHASHSEED=0 is SipHash-1-3 with zero keys.
    struct Case {
        std::string_view bytes;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"a", 4644417185603328019ull},
        {"---\xff", 9928304269274706397ull},
        {"01234567", 15725952933250624710ull},
        {"0123456789abcdefXYZ", 2899885535711926331ull},
    };
    for (const Case& c : cases) EXPECT_EQ(siphash13(c.bytes), c.hash) << c.bytes;
}

// realtime_offset_ns maps a steady_clock instant to wall-clock nanoseconds. Wall readings taken
// before and after the conversions bound what each result may be.
TEST(Emit, RealtimeOffsetMapsMonotonicInstantsToWallClock) {
    using namespace std::chrono;
    const auto wall = [] { return static_cast<std::uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()); };
    const auto m0 = steady_clock::now();
    const std::uint64_t before = wall();
    const std::uint64_t past = realtime_offset_ns(m0 - seconds(1));
    const std::uint64_t future = realtime_offset_ns(steady_clock::now() + seconds(10));
    const std::uint64_t after = wall();
    // drift is the steady time spent since m0. It widens the lower bound, because the conversion
    // may read the clocks a little after m0 was taken.
    const auto drift = static_cast<std::uint64_t>(duration_cast<nanoseconds>(steady_clock::now() - m0).count());
    // An instant one second before m0 must map no later than the last wall reading less one
    // second.
    EXPECT_LE(past, after - 1'000'000'000ull);
    EXPECT_GE(past, before - 1'000'000'000ull - drift);
    EXPECT_GE(future, before);  // a future anchor gives the current wall clock
    EXPECT_LE(future, after);
}

}  // namespace
}  // namespace velmora::vision_pipeline::trace
