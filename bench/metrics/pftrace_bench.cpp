// Reading a 100 MB trace back: our decoder and derivation (in memory and from a file) against
// libprotobuf parsing the same bytes into generated messages (parse only, no derivation), and a
// memcpy of the bytes as the memory-bandwidth floor.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "perfetto_trace.pb.h"
#include "velmora/common/log.hpp"
#include "velmora/metrics/pftrace.hpp"
#include "velmora/vision-pipeline/trace/packets.hpp"

namespace {

namespace vt = velmora::vision_pipeline::trace;
namespace log = velmora::log;

// A run's timeline: per frame four stage slices with a frame id, two inference phases, an
// end-to-end instant, a queue counter and a system instant; track descriptors up front.
const std::vector<std::uint8_t>& sample_trace() {
    // Generated once: eight track descriptors, then whole frames until the buffer reaches 100 MiB.
    // The size check runs once per frame, so the total can overshoot by up to one frame's packets.
    // That overshoot stays inside the 110 MiB reservation.
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out;
        out.reserve(110u << 20);
        // Each packet is encoded into this 4 KiB scratch buffer, and only the w.size() bytes
        // written are appended to out.
        std::vector<std::uint8_t> buf(4096);
        auto append = [&](auto&& packet) {
            vt::ProtoWriter w(buf);
            vt::write_entry(w, packet);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(w.size()));
        };
        // Descriptors get uuids 100–107 in this order, under parent 99 on sequence 7. Tracks
        // 100–103 carry the stages, 104 the inference phases, 105 frame_e2e, 106 the queue counter
        // and 107 the system instant.
        const char* tracks[] = {"Image Load 0", "Pre-processing 0", "Inference", "Model Decoder 0", "inference",
                                "frame_e2e",    "queue.preprocessed", "system.cpu_pct"};
        for (std::uint64_t i = 0; i < 8; ++i) {
            vt::TrackDescriptorPacket d;
            d.sequence_id = 7;
            d.uuid = 100 + i;
            d.name = tracks[i];
            d.parent_uuid = 99;
            append(d);
        }
        const char* stages[] = {"capture", "preprocess", "infer_submit", "model_decode"};
        std::uint64_t t = 1'700'000'000'000'000'000ULL;
        // frame is both the loop counter and the frame_id annotation of every packet the frame
        // emits.
        for (std::uint64_t frame = 0; out.size() < (100u << 20); ++frame) {
            const log::Field fid[] = {{"frame_id", log::FieldValue::of_unsigned(frame)}};
            // Each stage is a 1,000,000-unit slice whose begin carries the name and frame_id,
            // while its end carries only the track and time. t advances by the slice, so stages
            // run back to back and frames start 4,000,000 apart.
            for (std::uint64_t s = 0; s < 4; ++s) {
                vt::TrackEventPacket b;
                b.timestamp = t;
                b.sequence_id = 7;
                b.type = vt::TrackEventType::SliceBegin;
                b.track_uuid = 100 + s;
                b.name = stages[s];
                b.annotations = fid;
                append(b);
                vt::TrackEventPacket e;
                e.timestamp = t + 1'000'000;
                e.sequence_id = 7;
                e.type = vt::TrackEventType::SliceEnd;
                e.track_uuid = 100 + s;
                append(e);
                t += 1'000'000;
            }
            // Both phases begin at the same t and end 500,000 later, overlapping on track 104.
            // Each end packet copies its begin, then drops the name and annotations.
            for (const char* phase : {"roundtrip", "compute"}) {
                vt::TrackEventPacket b;
                b.timestamp = t;
                b.sequence_id = 7;
                b.type = vt::TrackEventType::SliceBegin;
                b.track_uuid = 104;
                b.name = phase;
                b.annotations = fid;
                append(b);
                vt::TrackEventPacket e = b;
                e.timestamp = t + 500'000;
                e.type = vt::TrackEventType::SliceEnd;
                e.name.reset();
                e.annotations = {};
                append(e);
            }
            // The end-to-end instant carries a fixed image name, the frame's id and e2e_us of
            // 4000.
            const log::Field e2e[] = {{"image_name", log::FieldValue::of_text("image_000123.jpg")},
                                      {"frame_id", log::FieldValue::of_unsigned(frame)},
                                      {"e2e_us", log::FieldValue::of_unsigned(4000)}};
            vt::TrackEventPacket i;
            i.timestamp = t;
            i.sequence_id = 7;
            i.type = vt::TrackEventType::Instant;
            i.track_uuid = 105;
            i.name = "frame_e2e";
            i.annotations = e2e;
            append(i);
            vt::TrackEventPacket c;
            c.timestamp = t;
            c.sequence_id = 7;
            c.type = vt::TrackEventType::Counter;
            c.track_uuid = 106;
            // The queue counter cycles through 0–4 by frame.
            c.counter_value = static_cast<std::int64_t>(frame % 5);
            append(c);
            vt::TrackEventPacket sys;
            sys.timestamp = t;
            sys.sequence_id = 7;
            sys.type = vt::TrackEventType::Instant;
            sys.track_uuid = 107;
            sys.name = "CPU 45.2%";
            append(sys);
        }
        return out;
    }();
    return bytes;
}

// Decodes and derives from the bytes in memory. SetBytesProcessed turns iterations × trace size
// into a throughput figure.
void BM_ReadTrace_Ours_InMemory(benchmark::State& state) {
    const auto& bytes = sample_trace();
    for (auto _ : state) {
        auto trace = velmora::metrics::decode_perfetto_trace(bytes);
        if (!trace) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(trace);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadTrace_Ours_InMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTrace_Ours_File(benchmark::State& state) {
    const auto& bytes = sample_trace();
    // Written once before the timed loop under a per-process name, so each iteration reads the
    // same file. The file is removed afterwards.
    const auto path = std::filesystem::temp_directory_path() / ("pftrace-bench-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    for (auto _ : state) {
        auto trace = velmora::metrics::read_perfetto_trace(path);
        if (!trace) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(trace);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadTrace_Ours_File)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseTrace_Libprotobuf(benchmark::State& state) {
    const auto& bytes = sample_trace();
    for (auto _ : state) {
        // A fresh message each iteration, so building the generated objects is timed too. The int
        // cast holds because the trace is about 100 MiB.
        perfetto::protos::Trace trace;
        if (!trace.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(trace);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseTrace_Libprotobuf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy_Floor(benchmark::State& state) {
    const auto& bytes = sample_trace();
    // The destination is allocated outside the loop, so only the copy is timed. ClobberMemory
    // keeps the copy from being elided.
    std::vector<std::uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Memcpy_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
