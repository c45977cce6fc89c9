#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "velmora/common/log_capture.hpp"

namespace velmora::tensor::testing {

/// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct LogLine {
    log::Level level;
    std::string target;
    std::string message;
};

/// Captures the log events for one scope, up to `max` verbosity.
class LogCapture {
public:
    explicit LogCapture(log::LevelFilter max = log::LevelFilter::Trace) : capture_(log::Filter::from_level(max)) {}

    /// The events so far (and forgets them).
    std::vector<LogLine> take() {
        std::vector<LogLine> out;
        for (const auto& e : capture_->events()) out.push_back({e.level, e.target, e.message.value_or("")});
        capture_->clear();
        return out;
    }
    /// Events whose message contains `needle`.
    std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& e : capture_->events()) n += e.message.value_or("").find(needle) != std::string::npos;
        return n;
    }
    log::CaptureLayer& layer() { return capture_.layer(); }

private:
    log::ScopedCapture capture_;
};

}  // namespace velmora::tensor::testing
