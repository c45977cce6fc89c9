#include "velmora/common/log_format.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "velmora/common/env.hpp"

namespace velmora::log {

FdWriter::FdWriter(int fd, bool owns) : fd_(fd), owns_(owns) {}

FdWriter::~FdWriter() {
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdWriter::write(std::string_view record) {
    std::lock_guard lock(mutex_);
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
    static const std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(STDERR_FILENO, false);
    return writer;
}

bool colour_enabled_from_env() {
    const auto value = env_raw("NO_COLOR");
    return !value || value->empty();
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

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

void append_styled(std::string& out, std::string_view style, std::string_view text, bool ansi) {
    if (ansi) out += style;
    out += text;
    if (ansi) out += kReset;
}

void append_fields(std::string& out, std::span<const Field> fields, bool ansi, bool leading_space) {
    for (const Field& f : fields) {
        if (leading_space) out += ' ';
        leading_space = true;
        append_styled(out, kItalic, f.name, ansi);
        append_styled(out, kDim, "=", ansi);
        append_value(out, f.value);
    }
}

void append_timestamp(std::string& out, std::uint64_t ns) {
    const auto seconds = static_cast<std::time_t>(ns / 1'000'000'000u);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (ns % 1'000'000'000u) / 1000u);
}

}  // namespace

std::string format_event(const Event& event, const FormatOptions& options, const Filter* span_filter) {
    const bool ansi = options.ansi;
    std::string out;
    out.reserve(128 + event.message.size());
    if (ansi) out += kDim;
    append_timestamp(out, event.timestamp_ns);
    if (ansi) out += kReset;
    out += ' ';
    const Level level = event.metadata.level;
    const std::string_view name = level_name(level);
    out.append(5 - name.size(), ' ');
    append_styled(out, level_colour(level), name, ansi);
    out += ' ';

    // Spans from the outermost: collect innermost-first, then walk back.
    const SpanRecord* chain[64];
    std::size_t depth = 0;
    for (const SpanRecord* s = event.current_span; s != nullptr && depth < 64; s = s->parent()) {
        if (span_filter == nullptr || span_filter->enabled(s->metadata().level, s->metadata().target)) {
            chain[depth++] = s;
        }
    }
    for (std::size_t i = depth; i-- > 0;) {
        const SpanRecord& s = *chain[i];
        append_styled(out, kBold, s.name(), ansi);
        if (!s.fields().empty()) {
            append_styled(out, kBold, "{", ansi);
            append_fields(out, s.fields(), ansi, false);
            append_styled(out, kBold, "}", ansi);
        }
        append_styled(out, kDim, ":", ansi);
    }
    if (depth != 0) out += ' ';

    append_styled(out, kDim, event.metadata.target, ansi);
    append_styled(out, kDim, ":", ansi);
    if (event.has_message) {
        out += ' ';
        out += event.message;
    }
    append_fields(out, event.fields, ansi, true);
    out += '\n';
    return out;
}

FormatLayer::FormatLayer(Filter filter, std::shared_ptr<Writer> writer, FormatOptions options)
    : filter_(std::move(filter)), writer_(std::move(writer)), options_(options) {}

void FormatLayer::on_event(const Event& event) { writer_->write(format_event(event, options_, &filter_)); }

}  // namespace velmora::log
