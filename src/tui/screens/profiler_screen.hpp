#pragma once

// The Profiler screen's state that the application sets: the loaded model, the error box, whether
// a run is under way and the batch-size text. Its form, run view and result boxes draw from it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tui/events.hpp"
#include "tui/widgets/buffer.hpp"

namespace velmora::tui {

struct ProfilerScreen {
    explicit ProfilerScreen(std::uint64_t batch_size) : batch_text(std::to_string(batch_size)) {}

    std::string batch_text;
    std::optional<std::string> model_path;
    std::optional<std::string> error;
    bool run_active = false;
    std::vector<std::string> warnings;
    std::uint64_t frames_seen = 0;

    /// Forgets the previous run's results before a new run.
    void reset_run();
    void handle_event(const TuiEvent& event);
    void draw(Rect area, Buffer& buf) const;
    bool captures_input() const { return false; }
};

/// The batch size a text gives: unsigned decimal, one leading "+" allowed; 1 otherwise.
std::uint64_t parse_batch_size(const std::string& text);

}  // namespace velmora::tui
