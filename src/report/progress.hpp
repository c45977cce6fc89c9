#pragma once

// The console progress observer of a local run: a progress bar of the measured frames on standard
// error, created by the "config" event, advanced by each "iteration", finished by "setup",
// "warning", "error" or "finalizing".

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "velmora/vision-pipeline/events/pipeline_event.hpp"

namespace velmora::report {

/// Where the observer draws and prints. The bar is drawn only when `bar_is_terminal`; `width` 0
/// asks the terminal (80 columns when it cannot tell).
struct ProgressOutput {
    std::FILE* bar = stderr;
    std::FILE* text = stdout;
    bool bar_is_terminal = false;
    unsigned width = 0;
    /// Standard error as a terminal (not when TERM is "dumb").
    static ProgressOutput console();
};

/// The bar's line for `pos` of `len` frames after `elapsed`, `width` columns wide:
/// "[HH:MM:SS ETA: 3s] Inference ████▅     12/100 (29.9/s)" with the filled part green and the
/// rest blue.
std::string progress_line(std::uint64_t pos, std::uint64_t len, std::chrono::nanoseconds elapsed, unsigned width);

/// "1,234,567".
std::string human_count(std::uint64_t n);

class InferenceProgressStyle {
public:
    explicit InferenceProgressStyle(ProgressOutput out = ProgressOutput::console()) : out_(out) {}
    /// Reacts to one event of the run.
    void on_event(const vision_pipeline::PipelineEvent& event);

private:
    struct Bar {
        std::uint64_t len = 0;
        std::uint64_t pos = 0;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point last_draw;
        bool drawn = false;
    };
    void draw(bool force);
    void finish();

    ProgressOutput out_;
    std::optional<Bar> bar_;
};

}  // namespace velmora::report
