/*
 * Sets up the run's log outputs: a pftrace trace file, the console on stderr and a warnings-only
 * profiler.log, all installed as one global subscriber. init_logging opens the trace output first
 * and then the log file; if a later step fails, it closes the trace guard before returning the
 * error. The log file writer is kept in a process-wide slot so log_file_status can report after
 * the run whether any write failed. TraceGuard closes its trace writer at most once, whether by an
 * explicit close, a move assignment or destruction.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "velmora/common/log_filter.hpp"
#include "velmora/common/log_format.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
namespace trace = vision_pipeline::trace;

/// The console: the run's closing error stays off it, since the "Error: " line already says it.
class ConsoleLayer final : public log::FormatLayer {
public:
    using FormatLayer::FormatLayer;
    bool enabled(const log::Metadata& metadata) const override {
        // log_run_error logs under kRunErrorTarget, and this layer drops that target.
        return metadata.target != kRunErrorTarget && FormatLayer::enabled(metadata);
    }
};

std::shared_ptr<log::Layer> console_layer(log::Filter filter) {
    // Colour is turned on only when colour_enabled_for allows it for stderr.
    return std::make_shared<ConsoleLayer>(std::move(filter), log::stderr_writer(),
                                          log::FormatOptions{log::colour_enabled_for(STDERR_FILENO)});
}

/// profiler.log: one write per record; the first failed write is kept and the file written no
/// further, so the run can say at its end that the log is incomplete.
class LogFileWriter final : public log::Writer {
public:
    LogFileWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    ~LogFileWriter() override { ::close(fd_); }
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    void write(std::string_view record) override {
        // The lock keeps records from concurrent threads whole and apart in the file, and guards
        // error_ for status().
        const std::lock_guard lock(mutex_);
        if (error_) return;
        while (!record.empty()) {
            const ssize_t n = ::write(fd_, record.data(), record.size());
            // An interrupted write is retried with the same remaining bytes.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns zero leaves errno unset, so it is reported as EIO.
                error_ = std::error_code(n < 0 ? errno : EIO, std::generic_category());
                return;
            }
            // Partial writes advance through the record until all of it is written.
            record.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    Result<void> status() const {
        const std::lock_guard lock(mutex_);
        if (!error_) return {};
        return std::unexpected(ErrorReport::from_io(*error_).context("Failed to write log file: " + path_.string()));
    }

private:
    int fd_;
    fs::path path_;
    mutable std::mutex mutex_;
    std::optional<std::error_code> error_;
};

/// The log file of the installed run logging (one per process).
std::shared_ptr<LogFileWriter>& installed_log_file() {
    // Created on first use; init_logging fills it only after the subscriber is installed.
    static std::shared_ptr<LogFileWriter> file;
    return file;
}

Result<int> create_file(const fs::path& path) {
    // O_TRUNC empties a file left by an earlier run, and O_CLOEXEC keeps the descriptor out of
    // child processes; the mode is 0666 less the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(ErrorReport::from_io(std::error_code(errno, std::generic_category())));
    return fd;
}

}  // namespace

TraceGuard::TraceGuard(std::shared_ptr<trace::PftraceWriter> writer) : writer_(std::move(writer)) {}
TraceGuard::TraceGuard(TraceGuard&& other) noexcept
    : writer_(std::move(other.writer_)), closing_done_(std::exchange(other.closing_done_, true)) {}
TraceGuard& TraceGuard::operator=(TraceGuard&& other) noexcept {
    // The current writer is closed first, and any error from that close is discarded.
    if (this != &other) {
        (void)close();
        writer_ = std::move(other.writer_);
        closing_done_ = std::exchange(other.closing_done_, true);
    }
    return *this;
}

TraceGuard::~TraceGuard() { (void)close(); }

Result<void> TraceGuard::close() {
    // Guards without a writer, or already closed, return success without doing anything.
    if (!writer_ || closing_done_) return {};
    // Set before the close runs, so a failed close is never retried.
    closing_done_ = true;
    auto closed = writer_->close();
    if (closed) return {};
    return std::unexpected(
        ErrorReport::from_io(closed.error()).context("Failed to write trace file: " + writer_->sink()->path()));
}

bool TraceGuard::closed() const noexcept { return !writer_ || closing_done_; }

Result<TraceOutput> open_trace_output(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // 0777 less the umask
    if (ec) {
        return std::unexpected(
            ErrorReport::from_io(ec).context("Failed to create trace output directory: " + dir.string()));
    }
    const fs::path path = dir / "trace.pftrace";
    auto fd = create_file(path);
    if (!fd) return std::unexpected(std::move(fd).error().context("Failed to create trace file: " + path.string()));
    auto layers = trace::make_trace_layers(std::make_shared<trace::TraceSink>(*fd, path.string()));
    // Both trace layers go into the subscriber list, while the guard keeps the writer so the file
    // can be finished.
    return TraceOutput{{layers.span_layer, layers.timeline_layer}, TraceGuard(layers.writer)};
}

Result<TraceGuard> init_logging(const fs::path& dir, std::uint8_t verbosity) {
    auto out = open_trace_output(dir);
    if (!out) return std::unexpected(std::move(out).error());
    // The layers are ordered trace first, then console, then file.
    std::vector<std::shared_ptr<log::Layer>> layers = std::move(out->layers);
    layers.push_back(console_layer(log::Filter::for_verbosity(verbosity)));

    const fs::path log_path = dir / "profiler.log";
    auto fd = create_file(log_path);
    // The trace file is finished before returning, so a failed setup leaves it closed.
    if (!fd) {
        (void)out->guard.close();
        return std::unexpected(std::move(fd).error().context("Failed to create log file: " + log_path.string()));
    }
    // Only warnings and errors reach the file, whatever -v or VELMORA_LOG say; each record is one
    // write, so the file is complete even when the process ends without destructors.
    auto file = std::make_shared<LogFileWriter>(*fd, log_path);
    layers.push_back(std::make_shared<log::FormatLayer>(log::Filter::from_level(log::LevelFilter::Warn), file,
                                                        log::FormatOptions{false}));
    if (auto r = log::set_global_default(std::move(layers)); !r) {
        (void)out->guard.close();
        return std::unexpected(
            ErrorReport::from(r.error()).context("Failed to install global tracing subscriber (already installed?)"));
    }
    // Published only after installation succeeds, so log_file_status never reports on a file that
    // no subscriber writes.
    installed_log_file() = std::move(file);
    VELMORA_INFO("velmora_profiler", "pftrace capture started").field("dir", dir.string());
    return std::move(out->guard);
}

Result<void> log_file_status() {
    const auto& file = installed_log_file();
    // Without an installed log file there is nothing to report, and the result is success.
    return file ? file->status() : Result<void>{};
}

void log_run_error(const ErrorReport& error) {
    VELMORA_ERROR(kRunErrorTarget, "{}", error.format_chain());
}

// The result of the install is ignored here.
void init_console_logging(std::uint8_t verbosity) {
    (void)log::set_global_default({console_layer(log::Filter::for_verbosity(verbosity))});
}

// Unlike the run logging, the filter comes from kLogFilterEnv, with "error" as the fallback.
void init_tui_logging() {
    (void)log::set_global_default({console_layer(log::Filter::from_env_or(log::kLogFilterEnv, "error"))});
}

}  // namespace velmora::logging
