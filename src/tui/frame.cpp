/*
 * Builds each frame from the app state: draw_app refuses anything under 80×24 with a centred
 * notice, else splits the screen into a body and a one-line key bar. The active screen fills the
 * body, then the launch-time dialogs, the privilege dialog and the quit confirmation are drawn in
 * that order, so later ones cover earlier ones; the last two clear their boxes first. Nothing in
 * the app is changed; every choice shown is read from its fields.
 */
#include "tui/frame.hpp"

#include <array>
#include <filesystem>

#include "tui/app.hpp"
#include "tui/widgets/block.hpp"
#include "tui/widgets/clear.hpp"
#include "tui/widgets/layout.hpp"
#include "tui/widgets/paragraph.hpp"
#include "velmora/common/text.hpp"

namespace velmora::tui {

namespace {

// Colour values shared by the key bar and the dialogs.
constexpr Colour kAccent = 37;
constexpr Colour kHighlight = 178;
constexpr Colour kLight = 252;
constexpr Colour kDim = 245;
constexpr Colour kDimmer = 240;
constexpr Colour kWarning = 208;

void draw_too_small(Rect size, Buffer& buf) {
    // Two flexible rows around a one-line row centre the notice vertically; a 60×20 terminal reads
    // "Terminal too small (60×20, need 80×24)".
    const std::array rows{Constraint::min(1), Constraint::length(1), Constraint::min(1)};
    const Rect middle = split(size, Direction::Vertical, rows)[1];
    Paragraph text;
    text.centre = true;
    text.lines.emplace_back("Terminal too small (" + std::to_string(size.width) + "×" +
                                std::to_string(size.height) + ", need 80×24)",
                            Style::fg_of(kWarning));
    text.render(middle, buf);
}

void render_key_bar(const App& app, Rect area, Buffer& buf) {
    constexpr std::array<std::pair<const char*, Screen>, 4> tabs{{{"F1 Help", Screen::Help},
                                                                  {"F2 Studio", Screen::Studio},
                                                                  {"F3 Files", Screen::Files},
                                                                  {"F4 Profiler", Screen::Profiler}}};
    Line bar;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const bool active = tabs[i].second == app.active_screen;
        bar.add(std::string(" ") + tabs[i].first + " ",
                active ? Style::fg_of(kHighlight).with(kBold) : Style::fg_of(kDim));
        // A bar separator follows every tab but the last one, which gets two spaces before the
        // account marker instead.
        bar.add(i + 1 < tabs.size() ? " │ " : "  ", i + 1 < tabs.size() ? Style::fg_of(kDimmer) : Style{});
    }
    bar.add("○ ", Style::fg_of(kLightRed));
    bar.add("unauthenticated", Style::fg_of(kDim));
    if (app.model_path) {
        // A path ending in a slash has an empty file name, which is shown as "unknown".
        std::string name = std::filesystem::path(*app.model_path).filename().string();
        if (name.empty()) name = "unknown";
        bar.add("  ▸ ", Style::fg_of(kAccent));
        bar.add(name, Style::fg_of(kHighlight));
    }
    bar.add("  q: Quit", Style::fg_of(kDimmer));
    buf.set_line(area.x, area.y, bar, area.width);
}

void draw_screen(const App& app, Rect area, Buffer& buf) {
    switch (app.active_screen) {
        case Screen::Help:
            app.help.draw(area, buf);
            break;
        case Screen::Files:
            app.files.draw(area, buf);
            break;
        case Screen::Profiler:
            app.profiler.draw(area, buf);
            break;
        // The Studio screen is only an empty titled border.
        case Screen::Studio: {
            Block block;
            block.title = Line(" Studio ");
            block.render(area, buf);
            break;
        }
    }
}

/// The hint line of the privilege dialog for the last launch's model, if any.
std::optional<std::string> privilege_hint(const App& app) {
    if (!app.last_launch) return std::nullopt;
    // The extension is lowercased, so "MODEL.HEF" gets the same hint as "model.hef"; a model
    // without an extension gets no hint.
    const std::string ext = ascii_lower(extension_of(app.last_launch->request.model).value_or(""));
    if (ext == "dvm")
        return "Ara240 NPU access and GPU zero-copy typically require elevated privileges on embedded "
               "targets.";
    if (ext == "hef") {
        return "On Raspberry Pi and similar targets, real-time inference scheduling (SCHED_FIFO) typically "
               "requires "
               "sudo unless CAP_SYS_NICE is granted.";
    }
    return std::nullopt;
}

// The unchosen label is padded with three spaces to match the width of the " ▸ " marker, so the
// buttons keep their place when the choice moves.
Line button(const std::string& label, bool chosen) {
    if (chosen) return Line(" ▸ " + label + " ", Style::fg_of(kAccent).with(kBold | kReverse));
    return Line("   " + label + " ", Style::fg_of(kLight));
}

void draw_privilege_dialog(const App& app, const PrivilegeDialog& dialog, Buffer& buf) {
    const Rect area = centered(buf.area(), 68, 13);
    Clear{}.render(area, buf);
    Block block;
    block.title = Line(" Elevated privileges required ", Style::fg_of(kWarning));
    block.border_style = Style::fg_of(kWarning);
    block.render(area, buf);
    // No error means the dialog asks before a run; an error means a run already failed, which
    // changes the text and the button labels.
    const bool before = !dialog.error.has_value();
    Paragraph body;
    body.wrap = true;
    body.lines.emplace_back(
        before
            ? "Real-time inference scheduling (SCHED_FIFO) requires elevated privileges on this system."
            : "The profiling run failed because this account lacks the privileges needed for NPU/GPU access.",
        Style::fg_of(kLight));
    if (auto hint = privilege_hint(app)) body.lines.emplace_back(*hint, Style::fg_of(kDim));
    body.lines.emplace_back(
        before ? "This system limits real-time scheduling for normal users (RLIMIT_RTPRIO=0). Running "
                 "under sudo enables SCHED_FIFO for lower inter-inference latency. You can continue "
                 "without elevation, but scheduling will stay at normal priority."
               : *dialog.error,
        Style::fg_of(kDimmer));
    body.lines.push_back(
        Line("Documentation: ").add(kDocumentationUrl, Style::fg_of(kAccent).with(kUnderline)));
    const Rect inner = Block::inner(area);
    // The last two inner rows are kept for the buttons and the key hint; draw_app only gets here
    // on a terminal of at least 80×24, which is larger than the 68×13 box.
    body.render(Rect{inner.x, inner.y, inner.width, static_cast<std::uint16_t>(inner.height - 2)}, buf);
    Line buttons = button(before ? "Run with sudo" : "Retry with sudo", app.privilege_choice == 0);
    // The second button's spans are appended to the first line, so both buttons share one row;
    // choice 0 is the left button and 1 the right.
    for (auto& s :
         button(before ? "Continue without elevation" : "Cancel", app.privilege_choice == 1).spans) {
        buttons.spans.push_back(std::move(s));
    }
    buf.set_line(inner.x, static_cast<std::uint16_t>(inner.bottom() - 2), buttons, inner.width);
    // Drawn on the last inner row in the default style.
    buf.set_string(inner.x, static_cast<std::uint16_t>(inner.bottom() - 1),
                   "  ←/→ choose • Enter confirm • Esc cancel", {});
}

void draw_quit_dialog(Buffer& buf) {
    const Rect area = centered(buf.area(), 40, 5);
    Clear{}.render(area, buf);
    Block block;
    block.title = Line(" Quit? ");
    block.border_style = Style::fg_of(kWarning);
    block.render(area, buf);
    Paragraph body;
    body.lines.emplace_back("  Are you sure you want to quit?");
    body.lines.emplace_back("  y = yes, any other key = cancel");
    body.render(Block::inner(area), buf);
}

}  // namespace

void draw_app(const App& app, Buffer& buf) {
    const Rect size = buf.area();
    if (size.width < 80 || size.height < 24) {
        draw_too_small(size, buf);
        return;
    }
    const std::array rows{Constraint::min(1), Constraint::length(1)};
    const auto parts = split(size, Direction::Vertical, rows);
    draw_screen(app, parts[0], buf);
    render_key_bar(app, parts[1], buf);
    // This order sets the stacking: the quit confirmation is drawn last, so it stays on top of
    // every other dialog.
    draw_launch_dialogs(app, buf);
    if (app.privilege_dialog) draw_privilege_dialog(app, *app.privilege_dialog, buf);
    if (app.quit_confirm) draw_quit_dialog(buf);
}

}  // namespace velmora::tui
