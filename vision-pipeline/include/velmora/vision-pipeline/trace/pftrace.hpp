#pragma once

// The run's trace file and its two producers: `TimelineLayer` (timeline events of the target
// "explicit.timeline" on named tracks, through `PftraceWriter`) and `SpanLayer` (every span and
// event of the process on per-thread tracks). Both write whole entries into one `TraceSink`.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "velmora/common/error.hpp"
#include "velmora/common/log.hpp"
#include "velmora/vision-pipeline/trace/packets.hpp"

namespace velmora::vision_pipeline::trace {

/// The one open trace file of a run, shared by both producers and the close handle. Entries are
/// appended whole under one lock into a 1 MiB buffer; the file is written when the buffer fills
/// and when the writer closes. The first write failure prints one message on standard error and
/// stops the sink: every later entry is dropped silently.
class TraceSink {
public:
    static constexpr std::size_t kBufferBytes = 1 << 20;

    /// Creates or truncates `path` (mode 0666 less the umask).
    static Result<std::shared_ptr<TraceSink>> create(const std::filesystem::path& path);
    /// Takes ownership of an open, writable descriptor.
    TraceSink(int fd, std::string path);
    /// Writes what is buffered (errors ignored) unless stopped, then closes the file.
    ~TraceSink();
    TraceSink(const TraceSink&) = delete;
    TraceSink& operator=(const TraceSink&) = delete;

    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    /// Appends whole entries (one or several), or drops them when stopped. A write failure is
    /// reported through `report_write_error`.
    void append(std::span<const std::uint8_t> entries) noexcept;
    /// Writes the buffer to the file; on success the sink stops. The close of the run.
    std::expected<void, std::error_code> flush_and_stop() noexcept;
    /// Prints the one-time failure message for `error` (the disk-space text when the device is
    /// full) unless a failure was reported before, keeps the first error and stops the sink.
    void report_write_error(std::error_code error) noexcept;
    /// The first write error, when one happened.
    std::optional<std::error_code> first_error() const;
    const std::string& path() const noexcept { return path_; }

private:
    std::expected<void, std::error_code> write_all(const std::uint8_t* data, std::size_t size) noexcept;

    int fd_;
    std::string path_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    mutable std::mutex error_mutex_;
    std::optional<std::error_code> first_error_;
};

/// `report_trace_write_error`: the sink's one-time failure report, used by both producers.
void report_trace_write_error(TraceSink& sink, std::error_code error) noexcept;

/// The last component of the running executable's path (invalid UTF-8 replaced by U+FFFD), or
/// "velmora-profiler" when it cannot be read.
std::string process_name();

/// The timeline writer: named tracks under one process track, all on one packet sequence.
class PftraceWriter {
public:
    /// Reads the process id and the wall clock; writes nothing.
    explicit PftraceWriter(std::shared_ptr<TraceSink> sink);

    /// ((wall ns at creation) XOR pid) | 1.
    std::uint64_t process_uuid() const noexcept { return process_uuid_; }
    /// The low 32 bits of the process uuid, on every packet of this writer.
    std::uint32_t sequence_id() const noexcept { return sequence_id_; }

    /// The uuid of the named track, created and described on first use (the first use decides
    /// whether it is a counter track). Writes the process descriptor before anything else.
    std::uint64_t track_uuid(std::string_view name, bool is_counter);
    /// An instant when start = end, else a begin and an end packet written back to back.
    void write_slice(std::string_view name, std::string_view track, std::uint64_t start, std::uint64_t end,
                     std::span<const log::Field> annotations);
    /// One counter sample on a counter track.
    void write_counter(std::string_view track, std::uint64_t timestamp, std::int64_t value);
    /// Encodes one packet as a file entry and appends it.
    void write_packet(const TrackEventPacket& packet);
    void write_packet(const TrackDescriptorPacket& packet);
    /// Flushes the sink at the end of the run; prints "WARNING: Failed to close pftrace: ..." on
    /// failure. Returns the flush error, or else the first write error of the run: either means
    /// the file does not hold every entry.
    std::expected<void, std::error_code> close();

    const std::shared_ptr<TraceSink>& sink() const noexcept { return sink_; }

private:
    void describe_process();

    std::shared_ptr<TraceSink> sink_;
    std::uint64_t process_uuid_;
    std::uint32_t sequence_id_;
    std::int32_t pid_;
    std::atomic<bool> process_described_{false};
    std::mutex tracks_mutex_;
    std::uint64_t next_uuid_;
    std::deque<std::string> track_names_;  // owns the keys of tracks_
    std::unordered_map<std::string_view, std::uint64_t> tracks_;
};

/// The target of timeline events (exactly 17 bytes).
inline constexpr std::string_view kTimelineTarget = "explicit.timeline";
static_assert(kTimelineTarget.size() == 17);

/// Turns events of the target "explicit.timeline" into slices, instants and counter samples.
/// Fields: `name`, `track`, `start`, `end` (start = end: an instant) or `track`, `start`,
/// `counter` (signed); every other field becomes an annotation by its recorded kind.
class TimelineLayer : public log::Layer {
public:
    explicit TimelineLayer(std::shared_ptr<PftraceWriter> writer) : writer_(std::move(writer)) {}
    void on_event(const log::Event& event) override;
    PftraceWriter& writer() noexcept { return *writer_; }

private:
    std::shared_ptr<PftraceWriter> writer_;
};

/// Writes every span (a begin and an end packet when it closes) and every event (an instant) of
/// the process on per-thread tracks, with its own packet sequence and random track uuids.
class SpanLayer : public log::Layer {
public:
    explicit SpanLayer(std::shared_ptr<TraceSink> sink);
    void on_event(const log::Event& event) override;
    void on_close(const log::SpanRecord& span, std::uint64_t timestamp_ns) override;

    std::uint32_t sequence_id() const noexcept { return sequence_id_; }

private:
    struct ThreadTrack {
        std::uint64_t uuid = 0;
        bool describe_thread = false;   // first packet of this thread
        bool describe_process = false;  // first packet of this layer
        std::string name;
    };
    /// The thread's track, allocated on first sight.
    ThreadTrack thread_track(std::uint32_t tid);
    /// The descriptors a first sight asks for (process, then thread).
    void write_descriptors(ProtoWriter& w, const ThreadTrack& track, std::uint32_t tid) const;

    std::shared_ptr<TraceSink> sink_;
    std::uint32_t sequence_id_;
    std::uint64_t process_uuid_;
    std::int32_t pid_;
    std::string process_name_;
    std::mutex mutex_;
    std::mt19937_64 rng_;
    bool process_described_ = false;
    std::unordered_map<std::uint32_t, std::uint64_t> threads_;
};

/// The layers of a traced run around one sink, and the handle that closes it.
struct TraceLayers {
    std::shared_ptr<TraceSink> sink;
    std::shared_ptr<PftraceWriter> writer;
    std::shared_ptr<SpanLayer> span_layer;
    std::shared_ptr<TimelineLayer> timeline_layer;
};
TraceLayers make_trace_layers(std::shared_ptr<TraceSink> sink);

}  // namespace velmora::vision_pipeline::trace
