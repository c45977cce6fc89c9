#pragma once

#include <string>
#include <string_view>

namespace velmora::tensor::detail {

// A thin logging hook until the library is wired to the shared structured logger: messages go to
// an installable sink (tests capture them); the default sink prints warnings and errors to stderr.

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view message);

/// Installs a sink and the most verbose level it takes; null restores the default.
void set_log_sink(LogSink sink, LogLevel max_level);
/// Whether a message at `level` would reach the sink.
bool log_enabled(LogLevel level) noexcept;
void log(LogLevel level, std::string_view target, std::string_view message);

inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }
inline void log_debug(std::string_view target, std::string_view message) {
    if (log_enabled(LogLevel::Debug)) log(LogLevel::Debug, target, message);
}

}  // namespace velmora::tensor::detail
