/*
 * Parses the batch-size text and keeps the Profiler screen's run state up to date from pipeline
 * events. handle_event marks a run as active on a completed frame and counts frames, collects
 * warnings, and replaces the error text. reset_run clears the warnings and the frame count but
 * leaves run_active and error unchanged. draw shows only the model line and any error.
 */
#include "tui/screens/profiler_screen.hpp"

#include <charconv>

#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"

namespace velmora::tui {

// Examples: "+8" gives 8 and "0" gives 0, while "", "+", "-3", "8x" and any value too large for
// uint64 all give 1.
std::uint64_t parse_batch_size(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 1;
    std::uint64_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return 1;
    return value;
}

void ProfilerScreen::reset_run() {
    warnings.clear();
    frames_seen = 0;
}

void ProfilerScreen::handle_event(const TuiEvent& event) {
    if (std::holds_alternative<TuiEvent::FrameCompleted>(event.payload)) {
        run_active = true;
        ++frames_seen;
    } else if (const auto* w = std::get_if<TuiEvent::PipelineWarning>(&event.payload)) {
        warnings.push_back(w->text);
    } else if (const auto* e = std::get_if<TuiEvent::Error>(&event.payload)) {
        error = e->text;
    }
}

void ProfilerScreen::draw(Rect area, Buffer& buf) const {
    Block block;
    block.title = Line(" Profiler ");
    block.render(area, buf);
    Paragraph body;
    body.wrap = true;
    body.lines.emplace_back(model_path ? "  Model: " + *model_path : "  No model loaded", Style::fg_of(252));
    if (error) body.lines.emplace_back("  " + *error, Style::fg_of(kLightRed));
    body.render(Block::inner(area), buf);
}

}  // namespace velmora::tui
