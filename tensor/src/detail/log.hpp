#pragma once

#include <string_view>

#include "velmora/common/log.hpp"

namespace velmora::tensor::detail {

// The library's log calls, on the shared structured logger. Targets are chosen per call; these
// paths are rare (failures, first uses, debug dumps), so the run-time target lookup is fine.

using LogLevel = velmora::log::Level;

/// Whether a message at `level` for `target` would reach any layer.
inline bool log_enabled(LogLevel level, std::string_view target) noexcept {
    return velmora::log::enabled(level, target);
}
inline void log(LogLevel level, std::string_view target, std::string_view message) {
    if (log_enabled(level, target)) velmora::log::emit(level, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) { log(LogLevel::Warn, target, message); }
inline void log_debug(std::string_view target, std::string_view message) { log(LogLevel::Debug, target, message); }

}  // namespace velmora::tensor::detail
