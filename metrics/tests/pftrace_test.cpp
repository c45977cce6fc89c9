/*
 * Checks that a Perfetto-format trace is turned into a ParsedTrace, both from a file through
 * read_perfetto_trace and from bytes through decode_perfetto_trace. One test writes a trace with
 * the pipeline's own sink, writer and emit helpers, then reads it back. The other tests build byte
 * streams by hand with encode, descriptor and event, all on top of ProtoWriter. These fix the
 * decoder's exact error messages, how begin and end events pair into slices, how slices are sorted
 * by name and track, how annotations are read and how packet members merge. Messages are compared
 * as whole strings, so any change to their wording or order breaks these tests.
 */
#include "velmora/metrics/pftrace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"
#include "velmora/vision-pipeline/trace/proto_writer.hpp"

namespace velmora::metrics {
namespace {

namespace vt = velmora::vision_pipeline::trace;
using Bytes = std::vector<std::uint8_t>;

// Owns a fresh directory under the system temp directory for one test and deletes it, with
// everything in it, when the test ends, so trace files never collide between tests or runs.
struct TempDir {
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pftrace-read-XXXXXX").string();
        // mkdtemp replaces the six X characters in place inside the buffer it is given and returns
        // that buffer, which is why the writable tmpl.data() is passed.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// ---- A small encoder for hand-made traces ----

/// Encodes nested messages with the pipeline's writer into a growing buffer.
Bytes encode(const std::function<void(vt::ProtoWriter&)>& fill) {
    // The buffer is sized to 64 KiB before writing. A hand-made trace that does not fit makes
    // overflowed() fail the test, and the resize then trims the buffer to the bytes actually
    // written.
    Bytes buf(1 << 16);
    vt::ProtoWriter w(buf);
    fill(w);
    EXPECT_FALSE(w.overflowed());
    buf.resize(w.size());
    return buf;
}

// One debug annotation to write: its name plus a value under the field number held in field. u
// carries the value for fields 2, 3 and 4, d for field 5 and s for field 6.
struct Ann {
    std::string name;
    int field;  // 2 bool, 3 unsigned, 4 signed, 5 double, 6 string
    std::uint64_t u = 0;
    double d = 0;
    std::string s;
};

// field defaults to 3; passing 4 writes the same number under the signed-value field, as
// FrameIdAnnotationKinds does.
Ann uint_ann(std::string name, std::uint64_t v, int field = 3) { return {std::move(name), field, v, 0, {}}; }
Ann dbl_ann(std::string name, double v) { return {std::move(name), 5, 0, v, {}}; }
Ann str_ann(std::string name, std::string v) { return {std::move(name), 6, 0, 0, std::move(v)}; }

// Writes one trace packet (field 1 of the trace) whose track descriptor (packet field 60) pairs a
// track uuid with a name. The reader sorts events by the name of the track their uuid points to,
// and the tests show a descriptor may come after the events that use it.
void descriptor(vt::ProtoWriter& w, std::uint64_t uuid, std::string_view name) {
    const auto p = w.begin(1);
    const auto d = w.begin(60);
    w.varint_field(1, uuid);
    w.bytes_field(2, name);
    w.end(d);
    w.end(p);
}

// Writes one packet with an optional timestamp and a track event. The event carries its
// annotations, type, track uuid, name and an optional counter value under a field number the
// caller picks. An absent optional leaves its field out. The tests use type 1 to open a slice, 2
// to close it, 3 for an instant and 4 for a counter, as in Perfetto's TrackEvent.Type.
void event(vt::ProtoWriter& w, std::optional<std::uint64_t> ts, int type, std::optional<std::uint64_t> uuid,
           std::optional<std::string_view> name, const std::vector<Ann>& anns = {},
           std::optional<std::pair<int, std::int64_t>> counter = std::nullopt) {
    const auto p = w.begin(1);
    if (ts) w.varint_field(8, *ts);
    const auto e = w.begin(11);
    for (const Ann& a : anns) {
        const auto n = w.begin(4);
        w.bytes_field(10, a.name);
        switch (a.field) {
            case 5:
                w.double_field(5, a.d);
                break;
            case 6:
                w.bytes_field(6, a.s);
                break;
            default:
                // Fields 2, 3 and 4 are all varints, so the bool, unsigned and signed kinds share
                // this path with their value in u.
                w.varint_field(static_cast<std::uint32_t>(a.field), a.u);
        }
        w.end(n);
    }
    w.varint_field(9, static_cast<std::uint64_t>(type));
    if (uuid) w.varint_field(11, *uuid);
    if (name) w.bytes_field(23, *name);
    // The signed counter is cast to uint64, so a negative value such as -3 is written as its
    // two's-complement varint; InstantsCountersAndTheLastPipelineConfig checks that the reader
    // still recovers -3.
    if (counter) w.varint_field(static_cast<std::uint32_t>(counter->first), static_cast<std::uint64_t>(counter->second));
    w.end(e);
    w.end(p);
}

// On a decode failure the error message is attached to the failed expectation and a default
// ParsedTrace is returned, so later checks report mismatches instead of reading from an empty
// result.
ParsedTrace decode_ok(const Bytes& bytes) {
    auto r = decode_perfetto_trace(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? std::move(*r) : ParsedTrace{};
}

// ---- Our writer, read back ----

TEST(TraceReader, ReadsWhatThePipelinesWriterWrites) {
    TempDir dir;
    const auto path = dir.path / "trace.pftrace";
    auto sink = vt::TraceSink::create(path);
    ASSERT_TRUE(sink.has_value());
    // The layers share the sink; the writer is closed explicitly before the file is read back.
    vt::TraceLayers layers = vt::make_trace_layers(*sink);
    {
        // Installs only the timeline layer for this block, so the emit_* calls below reach the
        // writer.
        log::ScopedLayers scope({layers.timeline_layer});
        // The second to fifth arguments come back as capture_depth 2, preprocess_depth 3,
        // pipeline_slots 4 and inflight_cap 2.
        vt::emit_pipeline_config(100, 2, 3, 4, 2, 1, 1, 0, std::optional<std::string_view>("ds-1f"), "host-isolated",
                                 std::optional<std::uint64_t>(8));
        for (std::uint64_t f = 0; f < 3; ++f) {
            const log::Field frame[] = {{"frame_id", log::FieldValue::of_unsigned(f)}};
            // Frame f starts at 1,000,000 × (f + 1), so frame 2's preprocess slice runs from
            // 3,000,100 to 3,000,250, which is stage_slices[5].
            const std::uint64_t t0 = 1'000'000 * (f + 1);
            layers.writer->write_slice("capture", "Image Load 0", t0, t0 + 100, frame);
            layers.writer->write_slice("preprocess", "Pre-processing 0", t0 + 100, t0 + 250, frame);
            // The slot track turns this into an inference phase named compute lasting 400 − 300 =
            // 100, not a stage slice, which leaves six stage slices for three frames.
            layers.writer->write_slice("compute", "device.compute.slot0", t0 + 300, t0 + 400, frame);
            // The e2e value is 900 − f, so frame 2 comes back as 898 at time 3,000,900.
            vt::emit_frame_e2e(t0 + 900, "img.jpg", f, 900 - f);
        }
        // A slice on the ort.Conv track becomes the backend op Conv with duration 60 − 10 = 50.
        layers.writer->write_slice("Conv", "ort.Conv", 10, 60, {});
        // This comes back as QueueStats{"raw_output", 4, 1.5, 3, 0.25, 0.125}: the two structs
        // order their fields differently, so the 3 and the 1.5 trade places.
        vt::emit_queue_stats(std::vector<vt::ChannelQueueStats>{{"raw_output", 4, 3, 1.5, 0.25, 0.125}}, 5000);
        // Sample times are offset by the base 1000, giving points at 1010 and 1020, and the
        // negative depth -1 survives.
        vt::emit_queue_depth_counters(std::vector<vt::QueueDepthSample>{{"preprocessed", 10, 2}, {"preprocessed", 20, -1}},
                                      1000);
        vision_pipeline::system::SystemSample sample;
        sample.timestamp_ns = 50;
        sample.cpu_utilization = {0.5F, 0.25F};
        sample.memory_used_bytes = 1234ULL << 20;
        // The sample at 50 with base 7000 lands at 7050 in cpu_pct, and 1234 << 20 bytes comes
        // back as 1234.0 in mem_mb.
        vt::emit_system_samples(std::vector<vision_pipeline::system::SystemSample>{sample}, 7000);
    }
    layers.writer->close();

    auto read = read_perfetto_trace(path);
    ASSERT_TRUE(read.has_value()) << read.error().format_chain();
    const ParsedTrace& t = *read;
    EXPECT_EQ(t.timing_basis, "host-isolated");
    EXPECT_EQ(t.dataset_id, "ds-1f");
    EXPECT_EQ(t.host_cores, 8U);
    EXPECT_EQ(t.capture_depth, 2U);
    EXPECT_EQ(t.preprocess_depth, 3U);
    EXPECT_EQ(t.pipeline_slots, 4U);
    EXPECT_EQ(t.inflight_cap, 2U);
    ASSERT_EQ(t.stage_slices.size(), 6U);
    EXPECT_EQ(t.stage_slices[0], (StageSlice{0, "capture", 1'000'000, 1'000'100}));
    EXPECT_EQ(t.stage_slices[5], (StageSlice{2, "preprocess", 3'000'100, 3'000'250}));
    ASSERT_EQ(t.inference_phases.size(), 3U);
    EXPECT_EQ(t.inference_phases[1], (InferencePhaseSlice{1, "compute", 100}));
    ASSERT_EQ(t.backend_ops.size(), 1U);
    EXPECT_EQ(t.backend_ops[0], (BackendOpSlice{"Conv", 50}));
    ASSERT_EQ(t.frame_e2e.size(), 3U);
    EXPECT_EQ(t.frame_e2e[2], (FrameE2eSample{2, 3'000'900, 898}));
    ASSERT_EQ(t.queue_stats.size(), 1U);
    EXPECT_EQ(t.queue_stats[0], (QueueStats{"raw_output", 4, 1.5, 3, 0.25, 0.125}));
    ASSERT_EQ(t.queue_depth_series.count("preprocessed"), 1U);
    EXPECT_EQ(t.queue_depth_series.at("preprocessed"),
              (std::vector<std::pair<std::uint64_t, std::int64_t>>{{1010, 2}, {1020, -1}}));
    ASSERT_EQ(t.system_series.count("cpu_pct"), 1U);
    EXPECT_EQ(t.system_series.at("cpu_pct").front().first, 7050U);
    EXPECT_EQ(t.system_series.at("mem_mb").front().second, 1234.0);
}

TEST(TraceReader, StageSpansOfTheSpanLayerCarryTheirFrameIds) {
    TempDir dir;
    const auto path = dir.path / "trace.pftrace";
    auto sink = vt::TraceSink::create(path);
    ASSERT_TRUE(sink.has_value());
    vt::TraceLayers layers = vt::make_trace_layers(*sink);
    {
        // With the span layer installed as well, spans opened through the macro are recorded as
        // slices carrying their frame_id field.
        log::ScopedLayers scope({layers.span_layer, layers.timeline_layer});
        for (std::uint64_t f = 0; f < 3; ++f) {
            const auto span = VELMORA_SPAN(log::Level::Info, "velmora_vision_pipeline::orchestrator", "capture",
                                           log::field("frame_id", f));
            // Both guards end at the end of each loop pass in reverse order of creation, so
            // infer_submit closes before capture and is listed first.
            const auto inner = VELMORA_SPAN(log::Level::Info, "velmora_vision_pipeline::orchestrator", "infer_submit",
                                            log::field("frame_id", f));
        }
    }
    layers.writer->close();
    auto read = read_perfetto_trace(path);
    ASSERT_TRUE(read.has_value()) << read.error().format_chain();
    ASSERT_EQ(read->stage_slices.size(), 6U);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(read->stage_slices[i].name, i % 2 == 0 ? "infer_submit" : "capture");  // inner spans close first
        // There are two slices per frame, so index i belongs to frame i / 2.
        EXPECT_EQ(read->stage_slices[i].frame_id, i / 2);
        EXPECT_LE(read->stage_slices[i].start_ns, read->stage_slices[i].end_ns);
    }
}

TEST(TraceReader, EmptyFileIsAnEmptyTrace) {
    // Zero bytes form a valid trace with no packets, and every field keeps its default.
    const ParsedTrace t = decode_ok({});
    EXPECT_TRUE(t.stage_slices.empty() && t.frame_e2e.empty() && t.system_series.empty());
    EXPECT_EQ(t.timing_basis, "");
    EXPECT_FALSE(t.dataset_id.has_value());
    EXPECT_FALSE(t.host_cores.has_value());
    EXPECT_EQ(t.capture_depth + t.mask_depth + t.inflight_cap, 0U);
}

TEST(TraceReader, MissingAndUndecodableFilesNameThePath) {
    TempDir dir;
    const auto missing = dir.path / "none.pftrace";
    auto r = read_perfetto_trace(missing);
    ASSERT_FALSE(r.has_value());
    // display() gives the outermost message, which names the path.
    EXPECT_EQ(r.error().display(), "Failed to read trace file: " + missing.string());

    // A valid two-packet trace; dropping its last three bytes below leaves the second packet
    // incomplete.
    const Bytes good = encode([](vt::ProtoWriter& w) {
        descriptor(w, 7, "frame_e2e");
        event(w, 5, 3, 7, "frame_e2e", {uint_ann("e2e_us", 300)});
    });
    // Cut inside the second packet's body, and inside a varint.
    const auto cut = dir.path / "cut.pftrace";
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(good.data()),
                                               static_cast<std::streamsize>(good.size() - 3));
    r = read_perfetto_trace(cut);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Failed to decode pftrace: " + cut.string());
    // root_cause() gives the innermost message, the same text decode_perfetto_trace reports for a
    // cut body.
    EXPECT_EQ(r.error().root_cause(), "failed to decode Protobuf message: Trace.packet: buffer underflow");
}

// ---- Decoder errors ----

TEST(TraceReader, DecoderErrorsNameTheFieldPathAndTheCause) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // Every decoder message starts with this prefix, then the field path from innermost to
    // outermost, then the cause. Errors met at the top level have no path.
    const std::string head = "failed to decode Protobuf message: ";
    const Bytes one_packet = encode([](vt::ProtoWriter& w) { event(w, 300, 3, 1, "x"); });
    Bytes cut_varint = {0x0A, 0x02, 0x40, 0xAC};  // the file ends inside the timestamp varint
    Bytes bad_len = encode([](vt::ProtoWriter& w) {
        const auto p = w.begin(1);
        w.bytes_field(8, "abc");  // timestamp must be a varint
        w.end(p);
    });
    // The event name (track event field 23) holds bytes that are not valid UTF-8, so decoding
    // fails on the name's path.
    Bytes bad_utf8 = encode([](vt::ProtoWriter& w) {
        const auto p = w.begin(1);
        const auto e = w.begin(11);
        w.bytes_field(23, std::string_view("\xC3\x28", 2));
        w.end(e);
        w.end(p);
    });
    Bytes bad_ann_utf8 = encode([](vt::ProtoWriter& w) {
        const auto p = w.begin(1);
        const auto e = w.begin(11);
        const auto a = w.begin(4);
        w.bytes_field(6, std::string_view("\xED\xA0\x80", 3));  // a surrogate
        w.end(a);
        w.end(e);
        w.end(p);
    });
    // A nested message whose inner string runs past its own end but not past the buffer.
    Bytes overrun = {0x0A, 0x06, 0x5A, 0x02, 0xBA, 0x01, 0x04, 'a', 'b', 'c', 'd', 0x00};
    // Groups nested 100 deep inside a packet exhaust the nesting budget.
    Bytes deep;
    {
        Bytes body;
        // 98 levels decode but 100 do not, so the reader's nesting limit lies between them.
        for (int i = 0; i < 100; ++i) body.push_back(0x7B);  // field 15, start group
        for (int i = 0; i < 100; ++i) body.push_back(0x7C);  // field 15, end group
        deep = {0x0A};
        // The body length is written as a two-byte varint: the low seven bits with the
        // continuation bit set, then the rest. A 200-byte body gives 0xC8 0x01.
        deep.push_back(static_cast<std::uint8_t>(0x80 | (body.size() & 0x7F)));
        deep.push_back(static_cast<std::uint8_t>(body.size() >> 7));
        deep.insert(deep.end(), body.begin(), body.end());
    }
    Bytes shallow_groups;
    {
        Bytes body;
        for (int i = 0; i < 98; ++i) body.push_back(0x7B);
        for (int i = 0; i < 98; ++i) body.push_back(0x7C);
        shallow_groups = {0x0A};
        shallow_groups.push_back(static_cast<std::uint8_t>(0x80 | (body.size() & 0x7F)));
        shallow_groups.push_back(static_cast<std::uint8_t>(body.size() >> 7));
        shallow_groups.insert(shallow_groups.end(), body.begin(), body.end());
    }

    // Each case must fail with exactly this message, where the path shows where the cause was met;
    // for example, a bad name sits inside a track event inside a packet.
    const std::vector<Case> cases = {
        {"cut in body", Bytes(one_packet.begin(), one_packet.end() - 1), head + "Trace.packet: buffer underflow"},
        {"cut in varint", cut_varint, head + "TracePacket.timestamp: Trace.packet: invalid varint"},
        {"wrong wire type", bad_len, head + "TracePacket.timestamp: Trace.packet: invalid wire type: LengthDelimited (expected Varint)"},
        {"bad utf-8 name", bad_utf8,
         head + "TrackEvent.name: TracePacket.track_event: Trace.packet: invalid string value: data is not UTF-8 encoded"},
        {"bad utf-8 annotation", bad_ann_utf8,
         head + "DebugAnnotation.string_value: TrackEvent.debug_annotations: TracePacket.track_event: Trace.packet: "
                "invalid string value: data is not UTF-8 encoded"},
        {"overrun", overrun, head + "TracePacket.track_event: Trace.packet: delimited length exceeded"},
        {"recursion", deep, head + "Trace.packet: recursion limit reached"},
        {"tag zero", {0x02, 0x00}, head + "invalid tag value: 0"},
        {"wire type 6", {0x0E}, head + "invalid wire type value: 6"},
        {"stray end group", {0x14}, head + "unexpected end group tag"},
        {"mismatched end group", {0x1B, 0x14}, head + "unexpected end group tag"},
        {"key above u32", {0x80, 0x80, 0x80, 0x80, 0x10}, head + "invalid key value: 4294967296"},
        {"eleven-byte varint", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         head + "invalid varint"},
    };
    for (const Case& c : cases) {
        const auto r = decode_perfetto_trace(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // Two fewer levels of groups stay within the nesting limit.
    EXPECT_TRUE(decode_perfetto_trace(shallow_groups).has_value());
    // A file cut exactly between packets reads normally.
    const Bytes two = encode([](vt::ProtoWriter& w) {
        event(w, 1, 3, 1, "a");
        event(w, 2, 3, 1, "b");
    });
    EXPECT_TRUE(decode_perfetto_trace(Bytes(two.begin(), two.begin() + static_cast<long>(two.size() / 2))).has_value());
}

// ---- Derivation ----

TEST(TraceReader, SlicesPairLastOpenedFirstClosedPerTrackUuid) {
    // Per track uuid, an end closes the slice opened most recently. On uuid 5 the end at 13 closes
    // preprocess (11–13), the end at 14 closes capture (10–14), and the end at 15 finds nothing
    // open. Slices are listed in the order they close, and the begin at 17 is never closed, so it
    // is left out.
    const Bytes bytes = encode([](vt::ProtoWriter& w) {
        event(w, 10, 1, 5, "capture", {uint_ann("frame_id", 1)});
        event(w, 11, 1, 5, "preprocess", {uint_ann("frame_id", 2)});
        event(w, 12, 1, 6, "capture", {uint_ann("frame_id", 3)});  // same name, another uuid
        event(w, 13, 2, 5, std::nullopt);
        event(w, 14, 2, 5, std::nullopt);
        event(w, 15, 2, 5, std::nullopt);  // nothing open: ignored
        event(w, 16, 2, 6, std::nullopt);
        event(w, 17, 1, 6, "capture");  // never closed
        descriptor(w, 5, "Image Load 0");
        descriptor(w, 6, "Image Load 0");
    });
    const ParsedTrace t = decode_ok(bytes);
    ASSERT_EQ(t.stage_slices.size(), 3U);
    EXPECT_EQ(t.stage_slices[0], (StageSlice{2, "preprocess", 11, 13}));
    EXPECT_EQ(t.stage_slices[1], (StageSlice{1, "capture", 10, 14}));
    EXPECT_EQ(t.stage_slices[2], (StageSlice{3, "capture", 12, 16}));
}

TEST(TraceReader, ClassifiesClosedSlicesByNameThenTrack) {
    const Bytes bytes = encode([](vt::ProtoWriter& w) {
        descriptor(w, 1, "inference");
        descriptor(w, 2, "tflite.conv.slot1");
        descriptor(w, 3, "ort.Conv");
        descriptor(w, 4, "Logger");
        // Writes a begin at start and an end at end on the same track, making a closed slice whose
        // name and annotations come from the begin.
        auto slice = [&](std::uint64_t uuid, std::optional<std::string_view> name, std::uint64_t start, std::uint64_t end,
                         std::vector<Ann> anns = {}) {
            event(w, start, 1, uuid, name, anns);
            event(w, end, 2, uuid, std::nullopt);
        };
        slice(1, "preprocess", 0, 10, {uint_ann("frame_id", 4)});  // a stage name wins over the track
        slice(2, "conv", 10, 30);                                  // ".slot" before the "tflite." prefix
        slice(3, std::nullopt, 30, 35);                            // empty name: the track without prefix
        slice(1, std::nullopt, 50, 40);                            // end before start: duration 0
        slice(4, "write", 0, 5);                                   // dropped
        slice(1, "capture", 90, 80);                               // a stage slice keeps raw times
    });
    // Stage slices are picked by name. The inference phases are conv from the slot track lasting
    // 30 − 10 = 20, and the unnamed slice on the inference track, named after that track. The
    // backend op is the unnamed ort.Conv slice lasting 5, and the Logger slice lands nowhere.
    const ParsedTrace t = decode_ok(bytes);
    ASSERT_EQ(t.stage_slices.size(), 2U);
    EXPECT_EQ(t.stage_slices[0], (StageSlice{4, "preprocess", 0, 10}));
    EXPECT_EQ(t.stage_slices[1], (StageSlice{std::nullopt, "capture", 90, 80}));
    ASSERT_EQ(t.inference_phases.size(), 2U);
    // No frame_id annotation was written on these slices, so their frame ids are empty.
    EXPECT_EQ(t.inference_phases[0], (InferencePhaseSlice{std::nullopt, "conv", 20}));
    EXPECT_EQ(t.inference_phases[1], (InferencePhaseSlice{std::nullopt, "inference", 0}));
    ASSERT_EQ(t.backend_ops.size(), 1U);
    EXPECT_EQ(t.backend_ops[0], (BackendOpSlice{"Conv", 5}));
}

TEST(TraceReader, FrameIdAnnotationKinds) {
    struct Case {
        Ann ann;
        std::optional<std::uint64_t> frame_id;
    };
    const std::vector<Case> cases = {
        {uint_ann("frame_id", 7, 3), 7},  // unsigned (Perfetto's uint_value, our writer)
        {uint_ann("frame_id", 7, 4), 7},  // signed field of Perfetto, unsigned of older writers
        {str_ann("frame_id", "7"), std::nullopt},
        {dbl_ann("frame_id", 7.0), std::nullopt},
        {uint_ann("frame", 7), std::nullopt},
    };
    // Each case puts the annotation under test first and a valid frame_id of 99 after it.
    for (const Case& c : cases) {
        const Bytes bytes = encode([&](vt::ProtoWriter& w) {
            event(w, 1, 1, 9, "capture", {c.ann, uint_ann("frame_id", 99)});  // the first of a name wins
            event(w, 2, 2, 9, std::nullopt);
        });
        const ParsedTrace t = decode_ok(bytes);
        ASSERT_EQ(t.stage_slices.size(), 1U);
        // An annotation named frame_id decides the frame id even when its kind cannot be read (a
        // string or a double gives none). An annotation with another name is skipped, so 99 is
        // taken.
        if (c.ann.name == "frame_id") EXPECT_EQ(t.stage_slices[0].frame_id, c.frame_id) << c.ann.field;
        else EXPECT_EQ(t.stage_slices[0].frame_id, 99U);
    }
}

TEST(TraceReader, InstantsCountersAndTheLastPipelineConfig) {
    const Bytes bytes = encode([](vt::ProtoWriter& w) {
        // The last pipeline_config instant replaces the whole config. The second one carries only
        // preprocess_depth, so the depths, dataset_id, timing_basis and host_cores set by the
        // first go back to their defaults.
        event(w, 1, 3, 10, "pipeline_config",
              {uint_ann("capture_depth", 5), uint_ann("mask_depth", 2), str_ann("dataset_id", "ds-1"),
               str_ann("timing_basis", "opaque"), uint_ann("host_cores", (1ULL << 32) + 6)});
        event(w, 2, 3, 10, "pipeline_config", {uint_ann("preprocess_depth", 3)});
        event(w, 3, 3, 11, "queue_stats",
              {str_ann("channel", "raw_output"), uint_ann("capacity", 4), uint_ann("peak_depth", 4), dbl_ann("mean_depth", 1.0),
               dbl_ann("backpressure_frac", 0.5), dbl_ann("empty_frac", 0.25)});
        // This queue_stats event lacks empty_frac and is dropped, leaving only raw_output.
        event(w, 4, 3, 11, "queue_stats",
              {str_ann("channel", "x"), uint_ann("capacity", 4), uint_ann("peak_depth", 4), dbl_ann("mean_depth", 1.0),
               dbl_ann("backpressure_frac", 0.5)});  // no empty_frac
        // frame_e2e comes back ordered 1, 2, 3 although it is written 2, 1, 3. Frame 1 has no
        // e2e_us and reads as 0, and the instant without a timestamp below is not among the three.
        event(w, 9, 3, 12, "frame_e2e", {uint_ann("frame_id", 2), uint_ann("e2e_us", 20)});
        event(w, 5, 3, 12, "frame_e2e", {uint_ann("frame_id", 1)});
        event(w, 9, 3, 12, "frame_e2e", {uint_ann("frame_id", 3), uint_ann("e2e_us", 30)});
        // On the system.cpu track, the number inside an instant's name becomes a point of the cpu
        // series: 45.2 at 6 and -3.5 at 7. Names with no number, two decimal points or a bare
        // minus give nothing.
        event(w, 6, 3, 13, "CPU 45.2%");
        event(w, 7, 3, 13, "temp -3.5C");
        event(w, 8, 3, 13, "no digits");
        event(w, 8, 3, 13, "bad 1.2.3");
        event(w, 8, 3, 13, "lone -");
        event(w, 8, 3, 99, "CPU 1%");  // undescribed track
        // Counters on queue.preprocessed form the preprocessed depth series, and both field 30 and
        // field 31 are read, giving -3 at 8 and 4 at 9.
        event(w, 8, 4, 14, std::nullopt, {}, std::pair{30, -3});
        event(w, 9, 4, 14, std::nullopt, {}, std::pair{31, 4});  // older writers
        event(w, 9, 4, 13, std::nullopt, {}, std::pair{30, 4});  // a counter on a non-queue track
        event(w, std::nullopt, 3, 12, "frame_e2e");  // no time stamp
        descriptor(w, 10, "pipeline.config");
        descriptor(w, 11, "queue.stats");
        descriptor(w, 12, "frame_e2e");
        descriptor(w, 13, "system.cpu");
        descriptor(w, 14, "queue.preprocessed");
    });
    const ParsedTrace t = decode_ok(bytes);
    EXPECT_EQ(t.capture_depth, 0U);
    EXPECT_EQ(t.mask_depth, 0U);
    EXPECT_EQ(t.preprocess_depth, 3U);
    EXPECT_FALSE(t.dataset_id.has_value());
    EXPECT_FALSE(t.host_cores.has_value());
    EXPECT_EQ(t.timing_basis, "");
    ASSERT_EQ(t.queue_stats.size(), 1U);
    EXPECT_EQ(t.queue_stats[0].channel, "raw_output");
    ASSERT_EQ(t.frame_e2e.size(), 3U);
    EXPECT_EQ(t.frame_e2e[0], (FrameE2eSample{1, 5, 0}));
    EXPECT_EQ(t.frame_e2e[1].frame_id, 2U);
    EXPECT_EQ(t.frame_e2e[2].frame_id, 3U);
    EXPECT_EQ(t.system_series.at("cpu"), (std::vector<std::pair<std::uint64_t, double>>{{6, 45.2}, {7, -3.5}}));
    EXPECT_EQ(t.queue_depth_series.size(), 1U);
    EXPECT_EQ(t.queue_depth_series.at("preprocessed"),
              (std::vector<std::pair<std::uint64_t, std::int64_t>>{{8, -3}, {9, 4}}));

    // The low 32 bits of a wide value.
    const Bytes first = encode([](vt::ProtoWriter& w) {
        descriptor(w, 10, "pipeline.config");
        event(w, 1, 3, 10, "pipeline_config", {uint_ann("host_cores", (1ULL << 32) + 6), uint_ann("capture_depth", 5)});
    });
    const ParsedTrace f = decode_ok(first);
    EXPECT_EQ(f.host_cores, 6U);
    EXPECT_EQ(f.capture_depth, 5U);
}

TEST(TraceReader, OneofMembersOfAPacketReplaceAndRepeatedEventsMerge) {
    const Bytes bytes = encode([](vt::ProtoWriter& w) {
        // A packet with a track event, then a descriptor: the descriptor wins.
        const auto p = w.begin(1);
        w.varint_field(8, 5);
        {
            const auto e = w.begin(11);
            w.varint_field(9, 3);
            w.varint_field(11, 1);
            w.end(e);
        }
        {
            const auto d = w.begin(60);
            w.varint_field(1, 1);
            w.bytes_field(2, "frame_e2e");
            w.end(d);
        }
        w.end(p);
        // Two track_event members merge: the second adds the type and an annotation.
        const auto q = w.begin(1);
        w.varint_field(8, 6);
        {
            const auto e = w.begin(11);
            w.varint_field(11, 1);
            const auto a = w.begin(4);
            w.bytes_field(10, "e2e_us");
            w.varint_field(3, 42);
            w.end(a);
            w.end(e);
        }
        {
            const auto e = w.begin(11);
            w.varint_field(9, 3);
            w.end(e);
        }
        w.end(q);
    });
    const ParsedTrace t = decode_ok(bytes);
    ASSERT_EQ(t.frame_e2e.size(), 1U);
    // The first packet became a descriptor naming track 1 frame_e2e, so its event is not counted.
    // The merged event of the second packet gives timestamp 6, e2e_us 42 and no frame_id.
    EXPECT_EQ(t.frame_e2e[0], (FrameE2eSample{std::nullopt, 6, 42}));
}

}  // namespace
}  // namespace velmora::metrics
