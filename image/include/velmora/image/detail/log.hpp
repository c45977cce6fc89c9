#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora::image::detail {

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

/// Sends one record to the library's log sink (by default warnings and errors go to stderr).
void log(LogLevel level, std::string_view target, const std::string& message);

/// Replaces the sink (empty: back to the default). For the program's logging core and for tests.
using LogSink = std::function<void(LogLevel, std::string_view, const std::string&)>;
void set_log_sink(LogSink sink);

}  // namespace velmora::image::detail
