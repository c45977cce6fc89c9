#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::log {

/// Severity of an event or span, most severe first. Numeric order matters: a level passes a
/// filter when its value is at most the filter's.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// The most verbose level a filter lets through; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr bool passes(Level level, LevelFilter filter) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

constexpr LevelFilter to_filter(Level level) noexcept { return static_cast<LevelFilter>(level); }

constexpr LevelFilter max_filter(LevelFilter a, LevelFilter b) noexcept {
    return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

/// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
constexpr std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

/// "off", "error", "warn", "info", "debug" or "trace".
std::string_view level_filter_name(LevelFilter filter) noexcept;

/// Parses a level filter name, ASCII case-insensitively: "off", "error", "warn", "info", "debug",
/// "trace". Anything else gives none.
std::optional<LevelFilter> parse_level_filter(std::string_view text) noexcept;

}  // namespace velmora::log
