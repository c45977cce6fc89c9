#include "logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velmora/common/log_filter.hpp"
#include "velmora/common/log_format.hpp"
#include "velmora/vision-pipeline/trace/pftrace.hpp"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
namespace trace = vision_pipeline::trace;

std::shared_ptr<log::Layer> console_layer(log::Filter filter) {
    return std::make_shared<log::FormatLayer>(std::move(filter), log::stderr_writer(),
                                              log::FormatOptions{log::colour_enabled_for(STDERR_FILENO)});
}

Result<int> create_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(ErrorReport::from_io(std::error_code(errno, std::generic_category())));
    return fd;
}

}  // namespace

TraceGuard::TraceGuard(std::shared_ptr<trace::PftraceWriter> writer) : writer_(std::move(writer)) {}
TraceGuard::TraceGuard(TraceGuard&&) noexcept = default;
TraceGuard& TraceGuard::operator=(TraceGuard&& other) noexcept {
    if (this != &other) {
        close();
        writer_ = std::move(other.writer_);
    }
    return *this;
}
TraceGuard::~TraceGuard() { close(); }

void TraceGuard::close() {
    if (writer_ && !writer_->sink()->stopped()) writer_->close();
}

bool TraceGuard::closed() const noexcept { return !writer_ || writer_->sink()->stopped(); }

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
    return TraceOutput{{layers.span_layer, layers.timeline_layer}, TraceGuard(layers.writer)};
}

Result<TraceGuard> init_logging(const fs::path& dir, std::uint8_t verbosity) {
    auto out = open_trace_output(dir);
    if (!out) return std::unexpected(std::move(out).error());
    std::vector<std::shared_ptr<log::Layer>> layers = std::move(out->layers);
    layers.push_back(console_layer(log::Filter::for_verbosity(verbosity)));

    const fs::path log_path = dir / "profiler.log";
    auto fd = create_file(log_path);
    if (!fd) {
        out->guard.close();
        return std::unexpected(std::move(fd).error().context("Failed to create log file: " + log_path.string()));
    }
    // Only warnings and errors reach the file, whatever -v or VELMORA_LOG say; each record is one
    // write, so the file is complete even when the process ends without destructors.
    layers.push_back(std::make_shared<log::FormatLayer>(log::Filter::from_level(log::LevelFilter::Warn),
                                                        std::make_shared<log::FdWriter>(*fd, true),
                                                        log::FormatOptions{false}));
    if (auto r = log::set_global_default(std::move(layers)); !r) {
        out->guard.close();
        return std::unexpected(
            ErrorReport::from(r.error()).context("Failed to install global tracing subscriber (already installed?)"));
    }
    VELMORA_INFO("velmora_profiler", "pftrace capture started").field("dir", dir.string());
    return std::move(out->guard);
}

void init_console_logging(std::uint8_t verbosity) {
    (void)log::set_global_default({console_layer(log::Filter::for_verbosity(verbosity))});
}

void init_tui_logging() {
    (void)log::set_global_default({console_layer(log::Filter::from_env_or(log::kLogFilterEnv, "error"))});
}

}  // namespace velmora::logging
