/*
 * Writes protobuf trace packets to a file. TraceSink owns the file descriptor and one buffer that
 * all threads append encoded packets to under a mutex; it stops for good after a flush or the
 * first write error. PftraceWriter creates named child tracks on demand for slices and counters.
 * SpanLayer gives each thread its own track and turns log events and closed spans into instants
 * and slices. Both use their own sequence id and process track. TimelineLayer forwards
 * timeline-target log events to the writer, and make_trace_layers wires everything to one sink.
 */
#include "velmora/vision-pipeline/trace/pftrace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "velmora/common/text.hpp"
#include "velmora/common/thread.hpp"
#include "velmora/vision-pipeline/orchestrator/named_thread.hpp"

namespace velmora::vision_pipeline::trace {

// ---- TraceSink ----

Result<std::shared_ptr<TraceSink>> TraceSink::create(const std::filesystem::path& path) {
    // O_TRUNC discards earlier contents, and the 0666 mode is still reduced by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(ErrorReport(fmt::format("Failed to create trace file {}: {}", path.string(),
                                                       std::generic_category().message(err))));
    }
    return std::make_shared<TraceSink>(fd, path.string());
}

// buffer_ is allocated once at kBufferBytes, and only its first used_ bytes are pending.
TraceSink::TraceSink(int fd, std::string path) : fd_(fd), path_(std::move(path)), buffer_(kBufferBytes) {}

TraceSink::~TraceSink() {
    // Leftover bytes are written only if the sink never stopped, so nothing is written twice after
    // flush_and_stop, and write errors here are ignored.
    if (!stopped() && used_ > 0) (void)write_all(buffer_.data(), used_);
    if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte is out, retrying on EINTR and continuing after short writes. A write that
// returns 0 is treated as an I/O error.
std::expected<void, std::error_code> TraceSink::write_all(const std::uint8_t* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void TraceSink::append(std::span<const std::uint8_t> entries) noexcept {
    // This unlocked check is a fast path. The repeat under the lock catches a stop that raced in.
    if (stopped()) return;
    std::error_code failure;
    {
        const std::lock_guard lock(mutex_);
        if (stopped()) return;
        // Written as kBufferBytes - used_ so that used_ + size cannot overflow. Example: with
        // used_ = kBufferBytes - 10 and 30 new bytes, the buffer is written out, used_ becomes 0,
        // and the 30 bytes are copied in.
        if (entries.size() > kBufferBytes - used_) {
            // Buffer full: write it out, then the entry too when it alone fills a buffer.
            if (auto r = write_all(buffer_.data(), used_); !r) {
                failure = r.error();
            } else {
                used_ = 0;
                if (entries.size() >= kBufferBytes) {
                    if (auto r2 = write_all(entries.data(), entries.size()); !r2) failure = r2.error();
                    entries = {};
                }
            }
        }
        // After a failed write the entries are dropped, and the sink is stopped right after.
        if (!failure && !entries.empty()) {
            std::memcpy(buffer_.data() + used_, entries.data(), entries.size());
            used_ += entries.size();
        }
    }
    // Reported after the lock is released; report_write_error takes only error_mutex_.
    if (failure) report_write_error(failure);
}

// Writes out what is buffered, then marks the sink stopped. If the write fails it returns without
// stopping, so the destructor tries the buffered bytes once more.
std::expected<void, std::error_code> TraceSink::flush_and_stop() noexcept {
    const std::lock_guard lock(mutex_);
    if (stopped()) return {};
    if (auto r = write_all(buffer_.data(), used_); !r) return r;
    used_ = 0;
    stopped_.store(true, std::memory_order_release);
    return {};
}

// Only the first error is printed and kept, but every call stops the sink, so all later appends
// are dropped.
void TraceSink::report_write_error(std::error_code error) noexcept {
    {
        const std::lock_guard lock(error_mutex_);
        if (!first_error_) {
            const std::string text = error.message();
            if (error == std::errc::no_space_on_device) {
                std::fprintf(stderr,
                             "ERROR: Ran out of disk space while writing the trace file (%s). The trace is "
                             "incomplete; free up space and re-run.\n",
                             text.c_str());
            } else {
                std::fprintf(stderr, "ERROR: Failed to write the trace file (%s). The trace is incomplete.\n",
                             text.c_str());
            }
            first_error_ = error;
        }
    }
    stopped_.store(true, std::memory_order_release);
}

std::optional<std::error_code> TraceSink::first_error() const {
    const std::lock_guard lock(error_mutex_);
    return first_error_;
}

void report_trace_write_error(TraceSink& sink, std::error_code error) noexcept { sink.report_write_error(error); }

// ---- process identity ----

namespace {

// A clock set before the epoch gives 0.
std::uint64_t wall_ns() noexcept {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
        // 11110xxx is 4, anything else 0. A bad sequence is replaced one byte at a time, so
        // "\xC3(" gives U+FFFD followed by "(".
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len > 0 && i + len <= in.size() && is_valid_utf8(in.substr(i, len))) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::string read_thread_name(std::int32_t pid, std::uint32_t tid) {
    // The thread whose id equals the pid is named "main".
    if (static_cast<std::uint32_t>(pid) == tid) return "main";
    // The kernel keeps 15 bytes of a name: the program's own threads are known by their full one.
    if (auto full = registered_thread_name(tid)) return std::move(*full);
    // Falls back to the first line of the kernel's comm file, and gives an empty name if it cannot
    // be read.
    std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::string process_name() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Falls back to a fixed name when the link cannot be read or has no file name.
    if (ec || !exe.has_filename()) return "velmora-profiler";
    return to_utf8_lossy(exe.filename().native());
}

// ---- PftraceWriter ----

PftraceWriter::PftraceWriter(std::shared_ptr<TraceSink> sink)
    : sink_(std::move(sink)), pid_(static_cast<std::int32_t>(::getpid())) {
    // Mixes the wall clock with the pid and forces the result odd, so it is never 0. The sequence
    // id is its low 32 bits, and track uuids count up from the next value.
    process_uuid_ = (wall_ns() ^ static_cast<std::uint64_t>(pid_)) | 1;
    sequence_id_ = static_cast<std::uint32_t>(process_uuid_);
    next_uuid_ = process_uuid_ + 1;
}

void PftraceWriter::describe_process() {
    // exchange lets only the first caller write the process descriptor.
    if (process_described_.exchange(true, std::memory_order_acq_rel)) return;
    const std::string name = process_name();
    TrackDescriptorPacket p;
    p.sequence_id = sequence_id_;
    p.uuid = process_uuid_;
    p.name = name;
    p.process = ProcessInfo{pid_, name};
    write_packet(p);
}

// Returns the cached uuid for a known name. A new name takes the next counter value and gets a
// descriptor parented to the process track. is_counter matters only on first use; later calls get
// the same uuid whatever flag they pass.
std::uint64_t PftraceWriter::track_uuid(std::string_view name, bool is_counter) {
    if (!process_described_.load(std::memory_order_acquire)) describe_process();
    std::uint64_t uuid;
    {
        const std::lock_guard lock(tracks_mutex_);
        if (const auto it = tracks_.find(name); it != tracks_.end()) return it->second;
        uuid = next_uuid_++;
        const std::string& key = track_names_.emplace_back(name);
        tracks_.emplace(key, uuid);
    }
    // Written after the lock is released: another thread's event on this track may come first;
    // readers take descriptors from anywhere in the file.
    TrackDescriptorPacket p;
    p.sequence_id = sequence_id_;
    p.uuid = uuid;
    p.name = name;
    p.parent_uuid = process_uuid_;
    p.counter = is_counter;
    write_packet(p);
    return uuid;
}

void PftraceWriter::write_slice(std::string_view name, std::string_view track, std::uint64_t start,
                                std::uint64_t end, std::span<const log::Field> annotations) {
    // The track is resolved before the stopped check, so its descriptor is attempted even if the
    // event is then dropped.
    const std::uint64_t uuid = track_uuid(track, false);
    if (sink_->stopped()) return;
    TrackEventPacket begin;
    begin.timestamp = start;
    begin.sequence_id = sequence_id_;
    // Equal start and end give a single Instant packet. Otherwise begin and end are encoded
    // together into one append, and only the begin carries annotations.
    begin.type = start == end ? TrackEventType::Instant : TrackEventType::SliceBegin;
    begin.track_uuid = uuid;
    begin.name = name;
    begin.annotations = annotations;
    const auto bytes = thread_entry_buffer().encode([&](ProtoWriter& w) {
        write_entry(w, begin);
        if (start != end) {
            TrackEventPacket finish;
            finish.timestamp = end;
            finish.sequence_id = sequence_id_;
            finish.type = TrackEventType::SliceEnd;
            finish.track_uuid = uuid;
            write_entry(w, finish);
        }
    });
    sink_->append(bytes);
}

void PftraceWriter::write_counter(std::string_view track, std::uint64_t timestamp, std::int64_t value) {
    TrackEventPacket p;
    p.timestamp = timestamp;
    p.sequence_id = sequence_id_;
    p.type = TrackEventType::Counter;
    // The stopped check happens in write_packet, after the track has been resolved.
    p.track_uuid = track_uuid(track, true);
    p.counter_value = value;
    write_packet(p);
}

void PftraceWriter::write_packet(const TrackEventPacket& packet) {
    if (sink_->stopped()) return;
    sink_->append(thread_entry_buffer().encode([&](ProtoWriter& w) { write_entry(w, packet); }));
}

void PftraceWriter::write_packet(const TrackDescriptorPacket& packet) {
    if (sink_->stopped()) return;
    sink_->append(thread_entry_buffer().encode([&](ProtoWriter& w) { write_entry(w, packet); }));
}

// A flush failure is printed and returned. Otherwise an earlier write error is returned, so the
// caller still learns that the file is incomplete.
std::expected<void, std::error_code> PftraceWriter::close() {
    if (auto r = sink_->flush_and_stop(); !r) {
        std::fprintf(stderr, "WARNING: Failed to close pftrace: %s\n", r.error().message().c_str());
        return r;
    }
    // A write that failed during the run was reported then; the file still misses what it held.
    if (auto first = sink_->first_error()) return std::unexpected(*first);
    return {};
}

// ---- TimelineLayer ----

namespace {
/// At most an event's fields plus its message become annotations.
constexpr std::size_t kMaxAnnotations = log::EventBuilder::kMaxFields + 1;
/// Left uninitialised: only the first `count` slots are read, and constructing all of them would
/// cost more than encoding a slice.
union AnnotationSlots {
    AnnotationSlots() {}
    log::Field fields[kMaxAnnotations];
};
// Needed because the union never destroys the fields assigned into it.
static_assert(std::is_trivially_destructible_v<log::Field>);
}  // namespace

// Consumes the start, end, counter, name, track and message fields. A field with one of those
// names but the wrong kind, and every other field, becomes an annotation, up to kMaxAnnotations;
// any beyond that are dropped. For start, end, counter, name and track a later field replaces an
// earlier one. For the message, the event's own message wins, then the first message field.
void TimelineLayer::on_event(const log::Event& event) {
    if (event.metadata.target != kTimelineTarget) return;
    std::optional<std::uint64_t> start, end;
    std::optional<std::int64_t> counter;
    std::optional<std::string_view> name, track;
    AnnotationSlots slots;
    log::Field* const annotations = slots.fields;
    std::size_t count = 0;
    const auto as_time = [](const log::FieldValue& v) -> std::optional<std::uint64_t> {
        if (v.kind == log::FieldKind::Unsigned) return v.u;
        if (v.kind == log::FieldKind::Signed && v.i >= 0) return static_cast<std::uint64_t>(v.i);
        return std::nullopt;
    };
    const auto is_text = [](const log::FieldValue& v) {
        return v.kind == log::FieldKind::Text || v.kind == log::FieldKind::Debug;
    };
    std::optional<std::string_view> message;
    if (event.has_message) message = event.message;
    for (const log::Field& f : event.fields) {
        const log::FieldValue& v = f.value;
        if (f.name == "start" && as_time(v)) {
            start = as_time(v);
        } else if (f.name == "end" && as_time(v)) {
            end = as_time(v);
        } else if (f.name == "counter" && v.kind == log::FieldKind::Signed) {
            counter = v.i;
        } else if (f.name == "name" && is_text(v)) {
            name = v.text;
        } else if (f.name == "track" && is_text(v)) {
            track = v.text;
        } else if (f.name == "message" && v.kind == log::FieldKind::Text) {
            if (!message) message = v.text;
        } else if (count < kMaxAnnotations) {
            annotations[count++] = f;
        }
    }
    // The name falls back to the message, and then to the event's metadata name.
    if (!name && message) name = message;
    if (!start) return;
    // A counter needs a start and a track, otherwise it is dropped. end is ignored for counters.
    if (counter) {
        if (track) writer_->write_counter(*track, *start, *counter);
        return;
    }
    // end must be at least start. Equal values, say both 100, produce an instant.
    if (!end || *end < *start) return;
    writer_->write_slice(name.value_or(event.metadata.name), track.value_or("default"), *start, *end,
                         std::span<const log::Field>(annotations, count));
}

// ---- SpanLayer ----

SpanLayer::SpanLayer(std::shared_ptr<TraceSink> sink)
    : sink_(std::move(sink)), pid_(static_cast<std::int32_t>(::getpid())), process_name_(process_name()) {
    std::random_device rd;
    // Two random_device draws mixed with the clock. The sequence id is forced odd so it is never
    // 0, and the process uuid is random, unlike PftraceWriter's.
    rng_.seed((std::uint64_t{rd()} << 32) ^ rd() ^ wall_ns());
    sequence_id_ = static_cast<std::uint32_t>(rng_()) | 1;
    process_uuid_ = rng_();
}

// A known thread returns with both describe flags false. A new thread gets a random uuid and
// describes itself once, and only the first new thread also describes the process. The name is
// read outside the lock because it may read /proc.
SpanLayer::ThreadTrack SpanLayer::thread_track(std::uint32_t tid) {
    ThreadTrack t;
    {
        const std::lock_guard lock(mutex_);
        if (const auto it = threads_.find(tid); it != threads_.end()) {
            t.uuid = it->second;
            return t;
        }
        t.uuid = rng_();
        threads_.emplace(tid, t.uuid);
        t.describe_process = !process_described_;
        process_described_ = true;
    }
    t.describe_thread = true;
    t.name = read_thread_name(pid_, tid);
    return t;
}

void SpanLayer::write_descriptors(ProtoWriter& w, const ThreadTrack& t, std::uint32_t tid) const {
    // The process descriptor goes first so the thread descriptor's parent is already known.
    if (t.describe_process) {
        TrackDescriptorPacket p;
        p.sequence_id = sequence_id_;
        p.uuid = process_uuid_;
        p.name = process_name_;
        p.process = ProcessInfo{pid_, process_name_};
        write_entry(w, p);
    }
    if (t.describe_thread) {
        TrackDescriptorPacket d;
        d.sequence_id = sequence_id_;
        d.uuid = t.uuid;
        d.name = t.name;
        d.parent_uuid = process_uuid_;
        d.thread = ThreadInfo{pid_, static_cast<std::int32_t>(tid), t.name};
        write_entry(w, d);
    }
}

void SpanLayer::on_event(const log::Event& event) {
    if (sink_->stopped()) return;
    AnnotationSlots slots;
    log::Field* const annotations = slots.fields;
    std::size_t count = 0;
    // count starts at 0 and kMaxAnnotations is at least 1, so the message always fits; fields
    // follow until the cap.
    if (event.has_message) annotations[count++] = log::Field{"message", log::FieldValue::of_text(event.message)};
    for (const log::Field& f : event.fields) {
        if (count == kMaxAnnotations) break;
        annotations[count++] = f;
    }
    const ThreadTrack track = thread_track(event.thread_id);
    TrackEventPacket p;
    p.timestamp = event.timestamp_ns;
    p.sequence_id = sequence_id_;
    p.type = TrackEventType::Instant;
    p.track_uuid = track.uuid;
    p.name = event.metadata.name;
    p.annotations = std::span<const log::Field>(annotations, count);
    // One batch: a new thread's descriptors and its first event reach the file together.
    sink_->append(thread_entry_buffer().encode([&](ProtoWriter& w) {
        write_descriptors(w, track, event.thread_id);
        write_entry(w, p);
    }));
}

// A closed span becomes a begin at its creation time and an end at close, both on its thread's
// track. The end is clamped so the slice is never negative: created 500 and closed at 400 gives an
// end of 500, a zero-length slice.
void SpanLayer::on_close(const log::SpanRecord& span, std::uint64_t timestamp_ns) {
    if (sink_->stopped()) return;
    const ThreadTrack track = thread_track(span.thread_id());
    TrackEventPacket begin;
    begin.timestamp = span.created_ns();
    begin.sequence_id = sequence_id_;
    begin.type = TrackEventType::SliceBegin;
    begin.track_uuid = track.uuid;
    begin.name = span.name();
    // The values current at close: the handle is being dropped, so nothing records meanwhile.
    const log::SpanRecord::FieldsView current = span.fields();
    begin.annotations = current.span();
    TrackEventPacket end;
    end.timestamp = timestamp_ns < span.created_ns() ? span.created_ns() : timestamp_ns;
    end.sequence_id = sequence_id_;
    end.type = TrackEventType::SliceEnd;
    end.track_uuid = track.uuid;
    sink_->append(thread_entry_buffer().encode([&](ProtoWriter& w) {
        write_descriptors(w, track, span.thread_id());
        write_entry(w, begin);
        write_entry(w, end);
    }));
}

// The writer and the span layer append to the same sink, each under its own process track. The
// timeline layer writes through the writer.
TraceLayers make_trace_layers(std::shared_ptr<TraceSink> sink) {
    TraceLayers layers;
    layers.sink = sink;
    layers.writer = std::make_shared<PftraceWriter>(sink);
    layers.span_layer = std::make_shared<SpanLayer>(sink);
    layers.timeline_layer = std::make_shared<TimelineLayer>(layers.writer);
    return layers;
}

}  // namespace velmora::vision_pipeline::trace
