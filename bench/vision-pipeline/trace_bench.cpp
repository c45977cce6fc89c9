// Cost of one emitted slice (a begin and an end packet with a frame id and an image name, the
// per-stage-per-frame record) with our encoder, against libprotobuf encoding the same messages.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "perfetto_trace.pb.h"
#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/emit.hpp"
#include "velmora/vision-pipeline/trace/packets.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace trace = velmora::vision_pipeline::trace;
namespace vlog = velmora::log;

namespace {

// Sequence id, track, slice name and image name are shared by ours and fill, so both encoders
// build identical packets.
constexpr std::uint32_t kSeq = 0x5eed1234;
constexpr std::uint64_t kTrack = 0x1234567890abcdefULL;
constexpr std::string_view kName = "preprocess";
constexpr std::string_view kImage = "000000397133.jpg";

// Encodes one slice into buf as two track-event packets. The begin packet carries the name and
// both annotations; the end packet, 2500 ns later, has only its type and track.
std::span<const std::uint8_t> ours(trace::EntryBuffer& buf, std::uint64_t ts, std::uint64_t frame) {
    const vlog::Field anns[] = {{"frame_id", vlog::FieldValue::of_unsigned(frame)},
                               {"image_name", vlog::FieldValue::of_text(kImage)}};
    return buf.encode([&](trace::ProtoWriter& w) {
        trace::TrackEventPacket begin;
        begin.timestamp = ts;
        begin.sequence_id = kSeq;
        begin.type = trace::TrackEventType::SliceBegin;
        begin.track_uuid = kTrack;
        begin.name = kName;
        // This refers to the local anns array, which outlives the encode call because encode runs
        // inside ours.
        begin.annotations = anns;
        trace::write_entry(w, begin);
        trace::TrackEventPacket end;
        end.timestamp = ts + 2500;
        end.sequence_id = kSeq;
        end.type = trace::TrackEventType::SliceEnd;
        end.track_uuid = kTrack;
        trace::write_entry(w, end);
    });
}

// Builds the same two packets with libprotobuf, reusing packets and annotations already present in
// t instead of adding more. A Trace reused across calls therefore stays at two packets with two
// annotations.
void fill(perfetto::protos::Trace& t, std::uint64_t ts, std::uint64_t frame) {
    auto* begin = t.packet_size() > 0 ? t.mutable_packet(0) : t.add_packet();
    begin->set_timestamp(ts);
    begin->set_trusted_packet_sequence_id(kSeq);
    auto* ev = begin->mutable_track_event();
    auto* a = ev->debug_annotations_size() > 0 ? ev->mutable_debug_annotations(0) : ev->add_debug_annotations();
    a->set_uint_value(frame);
    a->set_name("frame_id");
    auto* b = ev->debug_annotations_size() > 1 ? ev->mutable_debug_annotations(1) : ev->add_debug_annotations();
    b->set_string_value(std::string(kImage));
    b->set_name("image_name");
    // libprotobuf serializes fields by field number, not in the order these setters run, so the
    // order here does not change the bytes.
    ev->set_type(perfetto::protos::TrackEvent::TYPE_SLICE_BEGIN);
    ev->set_track_uuid(kTrack);
    ev->set_name(std::string(kName));
    auto* end = t.packet_size() > 1 ? t.mutable_packet(1) : t.add_packet();
    end->set_timestamp(ts + 2500);
    end->set_trusted_packet_sequence_id(kSeq);
    end->mutable_track_event()->set_type(perfetto::protos::TrackEvent::TYPE_SLICE_END);
    end->mutable_track_event()->set_track_uuid(kTrack);
}

// Both encoders must produce the same bytes, or the comparison means nothing.
const bool g_same_bytes = [] {
    trace::EntryBuffer buf;
    const auto a = ours(buf, 1'700'000'000'000'000'000ULL, 42);
    perfetto::protos::Trace t;
    fill(t, 1'700'000'000'000'000'000ULL, 42);
    const std::string b = t.SerializeAsString();
    if (a.size() != b.size() || std::memcmp(a.data(), b.data(), b.size()) != 0) {
        std::fprintf(stderr, "trace_bench: encodings differ (%zu vs %zu bytes)\n", a.size(), b.size());
        std::abort();
    }
    return true;
}();

void BM_SliceEncode_Ours(benchmark::State& state) {
    trace::EntryBuffer buf;
    std::uint64_t ts = 1'700'000'000'000'000'000ULL, frame = 0;
    for (auto _ : state) {
        // The timestamp and frame change on every iteration as they would in a stream, and the one
        // EntryBuffer is reused throughout.
        const auto bytes = ours(buf, ts += 1000, ++frame);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceEncode_Ours);

void BM_SliceEncode_Libprotobuf_Reused(benchmark::State& state) {
    // The fastest libprotobuf use: one message tree reused, serialized into a fixed array.
    perfetto::protos::Trace t;
    std::vector<std::uint8_t> out(4096);
    std::uint64_t ts = 1'700'000'000'000'000'000ULL, frame = 0;
    for (auto _ : state) {
        fill(t, ts += 1000, ++frame);
        // ByteSizeLong must run first, because SerializeWithCachedSizesToArray writes using the
        // sizes it caches.
        const auto n = t.ByteSizeLong();
        t.SerializeWithCachedSizesToArray(out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceEncode_Libprotobuf_Reused);

void BM_SliceEncode_Libprotobuf_Fresh(benchmark::State& state) {
    // The common libprotobuf use: a message built per slice.
    std::vector<std::uint8_t> out(4096);
    std::uint64_t ts = 1'700'000'000'000'000'000ULL, frame = 0;
    for (auto _ : state) {
        // The Trace is built inside the loop, so each iteration pays to allocate and free the
        // whole message tree.
        perfetto::protos::Trace t;
        fill(t, ts += 1000, ++frame);
        const auto n = t.ByteSizeLong();
        t.SerializeWithCachedSizesToArray(out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceEncode_Libprotobuf_Fresh);

// A sink on /dev/null lets the emit benchmarks pay for the write path while the output is
// discarded.
std::shared_ptr<trace::TraceSink> null_sink() {
    return std::make_shared<trace::TraceSink>(::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null");
}

void BM_SliceEmit_Writer(benchmark::State& state) {
    // PftraceWriter::write_slice: track lookup, encoding and the append under the sink lock.
    trace::PftraceWriter writer(null_sink());
    std::uint64_t ts = 1'700'000'000'000'000'000ULL, frame = 0;
    for (auto _ : state) {
        const vlog::Field anns[] = {{"frame_id", vlog::FieldValue::of_unsigned(++frame)},
                                   {"image_name", vlog::FieldValue::of_text(kImage)}};
        // The slice ends 2500 ns after it begins but ts advances only 1000 ns, so consecutive
        // slices overlap on the track.
        writer.write_slice(kName, "preprocess", ts, ts + 2500, anns);
        ts += 1000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceEmit_Writer);

void BM_SliceEmit_LogEvent(benchmark::State& state) {
    // The whole path of a pipeline thread: emit_timeline_slice through the logging core and
    // TimelineLayer into the sink.
    auto layers = trace::make_trace_layers(null_sink());
    // Only the timeline layer is installed, and only for the lifetime of scope.
    vlog::ScopedLayers scope({layers.timeline_layer});
    std::uint64_t ts = 1'700'000'000'000'000'000ULL;
    for (auto _ : state) {
        // Unlike BM_SliceEmit_Writer, no annotations are passed, and the track name carries a slot
        // suffix.
        trace::emit_timeline_slice(kName, "preprocess.slot0", ts, ts + 2500);
        ts += 1000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SliceEmit_LogEvent);

class NullLayer : public vlog::Layer {
public:
    // Touching the fields through DoNotOptimize keeps the layer call from being optimized away
    // while it does no other work.
    void on_event(const vlog::Event& event) override { benchmark::DoNotOptimize(event.fields.data()); }
};

// Subtracting this figure from BM_SliceEmit_LogEvent gives the share spent in the timeline layer
// and the sink.
void BM_LogEvent_NullLayer(benchmark::State& state) {
    // The logging core's own cost for the same event (the part that is not the trace writer's).
    vlog::ScopedLayers scope({std::make_shared<NullLayer>()});
    std::uint64_t ts = 1'700'000'000'000'000'000ULL;
    for (auto _ : state) {
        trace::emit_timeline_slice(kName, "preprocess.slot0", ts, ts + 2500);
        ts += 1000;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEvent_NullLayer);

}  // namespace
