/*
 * Routes library log messages either to a sink installed with set_log_sink or, when none is set,
 * to stderr. A process-wide atomic level threshold starts at Warn, and log checks it before
 * loading the sink.
 */
#include "detail/log.hpp"

#include <atomic>
#include <cstdio>

namespace velmora::tensor::detail {

namespace {
std::atomic<LogSink> g_sink{nullptr};
std::atomic<int> g_max{static_cast<int>(LogLevel::Warn)};

void stderr_sink(LogLevel level, std::string_view target, std::string_view message) {
    // Only Error gets its own label; every other level that passes the threshold prints as WARN.
    const char* name = level == LogLevel::Error ? "ERROR" : "WARN";
    std::fprintf(stderr, "%s %.*s: %.*s\n", name, static_cast<int>(target.size()), target.data(),
                 static_cast<int>(message.size()), message.data());
}
}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) {
    g_sink.store(sink);
    // Clearing the sink with null also resets the threshold to Warn, whatever max_level was given.
    g_max.store(sink ? static_cast<int>(max_level) : static_cast<int>(LogLevel::Warn));
}

bool log_enabled(LogLevel level) noexcept {
    return static_cast<int>(level) <= g_max.load(std::memory_order_relaxed);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
    if (!log_enabled(level)) return;
    LogSink sink = g_sink.load();
    (sink ? sink : stderr_sink)(level, target, message);
}

}  // namespace velmora::tensor::detail
