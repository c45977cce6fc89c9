/*
 * Renders an event as one text line: UTC timestamp, padded level, the entered spans outermost
 * first with their non-empty fields, the target, the message, the fields and a newline, with
 * optional ANSI styling. FormatLayer formats each event and hands the line to a Writer. FdWriter
 * writes each record in full under its mutex, so records sharing one writer never interleave. The
 * colour helpers decide on styling from NO_COLOR and isatty.
 */
#include "velmora/common/log_format.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "velmora/common/env.hpp"

namespace velmora::log {

FdWriter::FdWriter(int fd, bool owns) : fd_(fd), owns_(owns) {}

FdWriter::~FdWriter() {
    // Only owned descriptors are closed, so the shared stderr writer never closes descriptor 2.
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdWriter::write(std::string_view record) {
    std::lock_guard lock(mutex_);
    // Loops over partial writes and retries on EINTR; any other error drops the rest of the
    // record.
    while (!record.empty()) {
        const ssize_t n = ::write(fd_, record.data(), record.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        record.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::shared_ptr<Writer> stderr_writer() {
    // One shared writer, so its mutex orders every record sent through it to stderr.
    static const std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(STDERR_FILENO, false);
    return writer;
}

bool colour_enabled_from_env() {
    const auto value = env_raw("NO_COLOR");
    // Colour stays on when NO_COLOR is unset or empty; any non-empty value turns it off.
    return !value || value->empty();
}

bool colour_enabled_for(int fd) { return colour_enabled_from_env() && ::isatty(fd) == 1; }

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each level has its own escape sequence; any other value falls back to reset.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return kReset;
}

using Buffer = fmt::memory_buffer;

void put(Buffer& out, std::string_view text) { out.append(text.data(), text.data() + text.size()); }

void append_styled(Buffer& out, std::string_view style, std::string_view text, bool ansi) {
    if (ansi) put(out, style);
    put(out, text);
    if (ansi) put(out, kReset);
}

// Fields still empty (declared, nothing recorded yet) are not shown.
void append_fields(Buffer& out, std::span<const Field> fields, bool ansi, bool leading_space) {
    for (const Field& f : fields) {
        if (f.value.kind == FieldKind::Empty) continue;
        // leading_space is false only for the first field inside span braces; every later field
        // gets a space.
        if (leading_space) out.push_back(' ');
        leading_space = true;
        append_styled(out, kItalic, f.name, ansi);
        append_styled(out, kDim, "=", ansi);
        detail::append_value(out, f.value);
    }
}

void append_timestamp(Buffer& out, std::uint64_t ns) {
    // The date and time of day change once a second; formatting them is most of a record's cost.
    thread_local std::uint64_t cached_second = ~std::uint64_t{0};
    thread_local char cached[20];
    // For example, ns = 1'700'000'000'123'456'789 gives second 1'700'000'000 and the fraction
    // ".123456Z".
    const std::uint64_t second = ns / 1'000'000'000u;
    if (second != cached_second) {
        const auto t = static_cast<std::time_t>(second);
        std::tm utc{};
        ::gmtime_r(&t, &utc);
        fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                         utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cached_second = second;
    }
    // Only the 19 characters of date and time are used; the 20-byte buffer holds a four-digit
    // year.
    put(out, std::string_view(cached, 19));
    fmt::format_to(fmt::appender(out), ".{:06}Z", (ns % 1'000'000'000u) / 1000u);
}

}  // namespace

std::string format_event(const Event& event, const FormatOptions& options, const Filter* span_filter) {
    const bool ansi = options.ansi;
    Buffer out;
    if (ansi) put(out, kDim);
    append_timestamp(out, event.timestamp_ns);
    if (ansi) put(out, kReset);
    out.push_back(' ');
    const Level level = event.metadata.level;
    const std::string_view name = level_name(level);
    // Left-pads the level name to five characters, so a four-letter name gets one space.
    for (std::size_t i = name.size(); i < 5; ++i) out.push_back(' ');
    append_styled(out, level_colour(level), name, ansi);
    out.push_back(' ');

    // Spans from the outermost: collect innermost-first, then walk back.
    const SpanRecord* chain[64];
    std::size_t depth = 0;
    // Keeps at most the 64 spans nearest the event; spans that span_filter rejects are skipped,
    // but their parents are still visited.
    for (const SpanRecord* s = event.current_span; s != nullptr && depth < 64; s = s->parent()) {
        if (span_filter == nullptr || span_filter->enabled(s->metadata().level, s->metadata().target)) {
            chain[depth++] = s;
        }
    }
    // i-- > 0 counts from depth-1 down to 0, so the outermost span prints first.
    for (std::size_t i = depth; i-- > 0;) {
        const SpanRecord& s = *chain[i];
        append_styled(out, kBold, s.name(), ansi);
        // The span may belong to another thread that records into it meanwhile: read under its lock.
        const SpanRecord::FieldsView fields = s.fields();
        const bool shown = std::any_of(fields.begin(), fields.end(),
                                       [](const Field& f) { return f.value.kind != FieldKind::Empty; });
        // Braces appear only when at least one field has a value.
        if (shown) {
            append_styled(out, kBold, "{", ansi);
            append_fields(out, fields.span(), ansi, false);
            append_styled(out, kBold, "}", ansi);
        }
        append_styled(out, kDim, ":", ansi);
    }
    // The separating space appears only when spans were printed.
    if (depth != 0) out.push_back(' ');

    append_styled(out, kDim, event.metadata.target, ansi);
    append_styled(out, kDim, ":", ansi);
    if (event.has_message) {
        out.push_back(' ');
        put(out, event.message);
    }
    append_fields(out, event.fields, ansi, true);
    out.push_back('\n');
    return fmt::to_string(out);
}

FormatLayer::FormatLayer(Filter filter, std::shared_ptr<Writer> writer, FormatOptions options)
    : filter_(std::move(filter)), writer_(std::move(writer)), options_(options) {}

// filter_ is passed as the span filter, so spans it rejects are left out of the line.
void FormatLayer::on_event(const Event& event) { writer_->write(format_event(event, options_, &filter_)); }

}  // namespace velmora::log
