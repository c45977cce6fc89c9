/*
 * Encodes trace packets as protobuf messages through ProtoWriter, using the field numbers in
 * fields. Each write_entry call writes one TracePacket with its event or descriptor nested inside.
 * Every nested message is opened by begin and closed by end in reverse order. thread_entry_buffer
 * gives each thread its own EntryBuffer to encode into.
 */
#include "velmora/vision-pipeline/trace/packets.hpp"

namespace velmora::vision_pipeline::trace {

namespace {

// Each recorded field becomes one DebugAnnotation message, holding a value field followed by its
// name. Debug values are written as strings, just like Text.
void write_annotation(ProtoWriter& w, const log::Field& f) noexcept {
    const log::FieldValue& v = f.value;
    if (v.kind == log::FieldKind::Empty) return;  // a span field declared but never recorded
    const auto nested = w.begin(fields::kDebugAnnotations);
    switch (v.kind) {
        case log::FieldKind::Bool:
            w.varint_field(fields::kBoolValue, v.b ? 1 : 0);
            break;
        case log::FieldKind::Unsigned:
            w.varint_field(fields::kUintValue, v.u);
            break;
        case log::FieldKind::Signed:
            // Two's complement as u64, never zig-zag (int64 wire form).
            w.varint_field(fields::kIntValue, static_cast<std::uint64_t>(v.i));
            break;
        case log::FieldKind::F64:
            w.double_field(fields::kDoubleValue, v.f);
            break;
        case log::FieldKind::Text:
        case log::FieldKind::Debug:
            w.bytes_field(fields::kStringValue, v.text);
            break;
        case log::FieldKind::Empty:
            break;
    }
    w.bytes_field(fields::kAnnotationName, f.name);
    w.end(nested);
}

}  // namespace

void write_entry(ProtoWriter& w, const TrackEventPacket& p) noexcept {
    const auto entry = w.begin(fields::kTracePacket);
    if (p.timestamp) w.varint_field(fields::kTimestamp, *p.timestamp);
    w.varint_field(fields::kTrustedPacketSequenceId, p.sequence_id);
    const auto event = w.begin(fields::kTrackEvent);
    for (const log::Field& f : p.annotations) write_annotation(w, f);
    w.varint_field(fields::kType, static_cast<std::uint8_t>(p.type));
    w.varint_field(fields::kTrackUuid, p.track_uuid);
    if (p.name) w.bytes_field(fields::kName, *p.name);
    // A negative counter, cast to u64, goes out as a ten-byte varint, the same form as int64.
    if (p.counter_value) w.varint_field(fields::kCounterValue, static_cast<std::uint64_t>(*p.counter_value));
    w.end(event);
    w.end(entry);
}

void write_entry(ProtoWriter& w, const TrackDescriptorPacket& p) noexcept {
    const auto entry = w.begin(fields::kTracePacket);
    w.varint_field(fields::kTrustedPacketSequenceId, p.sequence_id);
    const auto desc = w.begin(fields::kTrackDescriptor);
    w.varint_field(fields::kUuid, p.uuid);
    if (p.name) w.bytes_field(fields::kDescriptorName, *p.name);
    if (p.process) {
        const auto proc = w.begin(fields::kProcess);
        // Going through int64 sign-extends the pid, so a negative value encodes as int64 would.
        w.varint_field(fields::kPid, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.process->pid)));
        w.bytes_field(fields::kProcessName, p.process->name);
        w.end(proc);
    }
    if (p.thread) {
        const auto thread = w.begin(fields::kThread);
        w.varint_field(fields::kPid, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.thread->pid)));
        w.varint_field(fields::kTid, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.thread->tid)));
        w.bytes_field(fields::kThreadName, p.thread->name);
        w.end(thread);
    }
    if (p.parent_uuid) w.varint_field(fields::kParentUuid, *p.parent_uuid);
    // An empty Counter message is written; only its presence carries the flag.
    if (p.counter) w.end(w.begin(fields::kCounter));
    w.end(desc);
    w.end(entry);
}

// thread_local, so encodes on different threads never share this buffer.
EntryBuffer& thread_entry_buffer() {
    thread_local EntryBuffer buffer;
    return buffer;
}

}  // namespace velmora::vision_pipeline::trace
