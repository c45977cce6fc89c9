#pragma once

// The Perfetto trace messages this program writes, with Perfetto's public field numbers, and
// their encoders. A trace file is a concatenation of entries, each one `Trace.packet` (field 1,
// length-delimited) holding one TracePacket.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/proto_writer.hpp"

namespace velmora::vision_pipeline::trace {

/// Field numbers of the Perfetto messages used, as the public trace schema declares them.
namespace fields {
inline constexpr std::uint32_t kTracePacket = 1;  // Trace.packet

inline constexpr std::uint32_t kTimestamp = 8;  // TracePacket
inline constexpr std::uint32_t kTrustedPacketSequenceId = 10;
inline constexpr std::uint32_t kTrackEvent = 11;
inline constexpr std::uint32_t kTrackDescriptor = 60;

inline constexpr std::uint32_t kDebugAnnotations = 4;  // TrackEvent
inline constexpr std::uint32_t kType = 9;
inline constexpr std::uint32_t kTrackUuid = 11;
inline constexpr std::uint32_t kName = 23;
inline constexpr std::uint32_t kCounterValue = 30;

inline constexpr std::uint32_t kUuid = 1;  // TrackDescriptor
inline constexpr std::uint32_t kDescriptorName = 2;
inline constexpr std::uint32_t kProcess = 3;
inline constexpr std::uint32_t kThread = 4;
inline constexpr std::uint32_t kParentUuid = 5;
inline constexpr std::uint32_t kCounter = 8;

inline constexpr std::uint32_t kPid = 1;  // ProcessDescriptor and ThreadDescriptor
inline constexpr std::uint32_t kProcessName = 6;
inline constexpr std::uint32_t kTid = 2;
inline constexpr std::uint32_t kThreadName = 5;

inline constexpr std::uint32_t kBoolValue = 2;  // DebugAnnotation
inline constexpr std::uint32_t kUintValue = 3;
inline constexpr std::uint32_t kIntValue = 4;
inline constexpr std::uint32_t kDoubleValue = 5;
inline constexpr std::uint32_t kStringValue = 6;
inline constexpr std::uint32_t kAnnotationName = 10;
}  // namespace fields

/// TrackEvent.type.
enum class TrackEventType : std::uint8_t { SliceBegin = 1, SliceEnd = 2, Instant = 3, Counter = 4 };

/// One TracePacket carrying a TrackEvent. Views only; nothing is copied.
struct TrackEventPacket {
    std::optional<std::uint64_t> timestamp;
    std::uint32_t sequence_id = 0;
    TrackEventType type = TrackEventType::Instant;
    std::uint64_t track_uuid = 0;
    std::optional<std::string_view> name;
    /// Written as DebugAnnotations in order; the recorded kind picks the value field (bool 2,
    /// unsigned 3, signed 4, double 5, text and debug text 6).
    std::span<const log::Field> annotations;
    std::optional<std::int64_t> counter_value;
};

struct ProcessInfo {
    std::int32_t pid = 0;
    std::string_view name;
};

struct ThreadInfo {
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::string_view name;
};

/// One TracePacket carrying a TrackDescriptor (no timestamp).
struct TrackDescriptorPacket {
    std::uint32_t sequence_id = 0;
    std::uint64_t uuid = 0;
    std::optional<std::string_view> name;
    std::optional<ProcessInfo> process;
    std::optional<ThreadInfo> thread;
    std::optional<std::uint64_t> parent_uuid;
    bool counter = false;  // an empty CounterDescriptor
};

/// Appends one file entry (tag, length, packet) to `w`.
void write_entry(ProtoWriter& w, const TrackEventPacket& packet) noexcept;
void write_entry(ProtoWriter& w, const TrackDescriptorPacket& packet) noexcept;

/// A reusable encoding buffer: `encode` runs `fill` on a writer over the buffer, growing and
/// retrying while it overflows, and returns the bytes written. Allocates only while it grows.
class EntryBuffer {
public:
    explicit EntryBuffer(std::size_t initial = 4096) : bytes_(initial) {}

    template <class Fill>
    std::span<const std::uint8_t> encode(Fill&& fill) {
        for (;;) {
            ProtoWriter w(bytes_);
            fill(w);
            if (!w.overflowed()) return {bytes_.data(), w.size()};
            bytes_.resize(bytes_.size() * 2);
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
};

/// The calling thread's encoding buffer.
EntryBuffer& thread_entry_buffer();

}  // namespace velmora::vision_pipeline::trace
