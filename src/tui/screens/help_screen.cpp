/*
 * Builds the Help page as a list of styled lines and shows it, scrolled, inside a bordered box.
 * help_lines puts a title and a version line first, then adds the sections in a fixed order
 * through the add_* helpers; every section except the last ends with a blank line. HelpScreen
 * holds only the scroll offset: handle_key changes it and draw passes it to a Paragraph. The page
 * is rebuilt on every draw, so nothing else is kept between frames.
 */
#include "tui/screens/help_screen.hpp"

#include "tui/widgets/block.hpp"
#include "tui/widgets/paragraph.hpp"

namespace velmora::tui {

namespace {

constexpr Colour kAccent = 37;
constexpr Colour kHighlight = 178;
constexpr Colour kLight = 252;

// Section headings are drawn in the accent colour, bold and underlined.
Line heading(std::string text) {
    return Line(std::move(text), Style::fg_of(kAccent).with(kBold | kUnderline));
}

// One key row: a two-space indent, the key in brackets in bold highlight, then the description in
// the accent colour. For example, help_line("q", "Quit") shows as "  [q] Quit".
Line help_line(std::string key, std::string description) {
    return Line(std::vector<Span>{{"  ", {}},
                                  {"[" + std::move(key) + "]", Style::fg_of(kHighlight).with(kBold)},
                                  {" ", {}},
                                  {std::move(description), Style::fg_of(kAccent)}});
}

// Each helper appends to the caller's vector, so the sections appear in the order help_lines calls
// them.
void add_navigation(std::vector<Line>& l) {
    l.push_back(heading("Navigation"));
    l.push_back(help_line("F1", "Help — this screen"));
    l.push_back(help_line("F2", "Studio — connect to Velmora Studio"));
    l.push_back(help_line("F3", "Files — browse local filesystem for models"));
    l.push_back(help_line("F4", "Profiler — configure and run profiling"));
    l.push_back(help_line("q", "Quit (with confirmation)"));
    l.push_back(help_line("Ctrl-C", "Quit immediately"));
    // An empty Line added with no arguments, used as the gap between sections.
    l.emplace_back();
}

void add_quick_start(std::vector<Line>& l) {
    l.push_back(heading("Quick Start"));
    for (const char* text :
         {"  1. Press F2 to open Velmora Studio", "  2. Log in with your Velmora Studio credentials",
          "  3. Navigate: Projects → Experiments → Training Sessions → Models",
          "  4. Select a model and choose \"Validate\"",
          "  5. The profiler downloads the model and dataset, then runs",
          "     inference on all images in the validation set",
          "  6. Results are published to Velmora Studio for analysis",
          "     including detailed tracing profiler, accuracy, and timing analytics"}) {
        // These lines carry their own indent in the text and have no style.
        l.emplace_back(text);
    }
    l.emplace_back();
}

void add_files_and_profiler(std::vector<Line>& l) {
    l.push_back(heading("File Browser (F3)"));
    l.push_back(help_line("↑/↓", "Navigate files"));
    l.push_back(help_line("Enter", "Open directory / select model"));
    l.push_back(help_line("Backspace", "Go up one directory"));
    l.push_back(help_line("/", "Filter files"));
    l.emplace_back("  Select a local model file (.onnx, .tflite, .dvm) to run");
    l.emplace_back("  standalone profiling without Studio integration.");
    l.emplace_back();
    l.push_back(heading("Profiler (F4)"));
    for (const char* text :
         {"  Once a model is loaded (via Studio or file browser),",
          "  configure warmup iterations, confidence threshold,",
          "  and other options, then start profiling.", "  Live metrics include per-stage latency breakdown,",
          "  FPS, CPU/memory/temperature, and a progress bar."}) {
        l.emplace_back(text);
    }
    l.emplace_back();
}

// The last section, with no blank line after it, so the page ends on its final key row.
void add_depths(std::vector<Line>& l) {
    l.push_back(heading("Pipeline Depths (launch-time)"));
    l.emplace_back("  Per-stage concurrency is chosen at launch, not on a");
    l.emplace_back("  separate screen. Every run opens a launch modal (ONNX also");
    l.emplace_back("  picks the execution provider here) which offers:");
    l.push_back(help_line("Enter", "Launch with Auto depths (== CLI defaults)"));
    l.push_back(help_line("c", "Customize pipeline depths for the chosen runtime"));
    l.push_back(help_line("s", "Serialized core pipeline (depths=1, clean latency run)"));
    l.push_back(help_line("t", "Toggle SAHI tiled inference (detection models only)"));
    for (const char* text :
         {"  The Customize dialog seeds each slider with the auto value",
          "  predicted for that model + runtime + host, and warns when a",
          "  platform limit (e.g. CPU staging) will clamp a stage:",
          "    Capture     — parallel image-load / JPEG decode workers",
          "    Preprocess  — parallel GPU letterbox/resize threads",
          "    Inference   — in-flight model inference slots",
          "    Postprocess — parallel HAL decoder (DFL + NMS) threads",
          "  Auto sends the --<stage>-depth 0 sentinel — identical to a",
          "  CLI run with no flags. Pinning a value 1-8 is the same as", "  passing --<stage>-depth N."}) {
        l.emplace_back(text);
    }
    l.push_back(help_line("↑ / ↓ / Tab", "Move focus between sliders"));
    l.push_back(help_line("← / →", "Adjust the selected stage (Auto ↔ 1-8)"));
    l.push_back(help_line("Home / End", "Jump to Auto or maximum (8)"));
}

}  // namespace

// The title line has two spans with different styles; every other line comes from the helpers in
// call order.
std::vector<Line> help_lines() {
    std::vector<Line> l;
    l.push_back(Line(std::vector<Span>{{"Velmora", Style::fg_of(kHighlight).with(kBold)},
                                       {" Profiler", Style::fg_of(kLight).with(kBold)}}));
    l.emplace_back("Version 1.12.0");
    l.emplace_back();
    add_navigation(l);
    add_quick_start(l);
    add_files_and_profiler(l);
    add_depths(l);
    return l;
}

void HelpScreen::handle_key(const Key& key) {
    if (key.is_char(U'j') || key.code == KeyCode::Down) {
        // The offset stops at the uint16 maximum instead of wrapping round to 0.
        if (offset < UINT16_MAX) ++offset;
    } else if (key.is_char(U'k') || key.code == KeyCode::Up) {
        // Up at the top leaves the offset at 0.
        if (offset > 0) --offset;
    }
}

void HelpScreen::draw(Rect area, Buffer& buf) const {
    Block block;
    block.title = Line(" Help ");
    block.render(area, buf);
    // A fresh page is built for every frame and drawn inside the border, starting from the current
    // offset.
    Paragraph page{help_lines(), offset, false, false};
    page.render(Block::inner(area), buf);
}

}  // namespace velmora::tui
