/*
 * Renders the console progress bar for an inference run and drives it from pipeline events.
 * on_event creates the Bar on a topology event, advances its position on each frame measurement,
 * and calls finish before setup, warning, error or finalizing output so that text never lands on
 * the bar's line. draw throttles redraws to the redraw interval unless forced and rewrites the
 * whole line in place with a carriage return and an erase-to-end-of-line sequence. progress_line
 * is a pure formatter that fits the bar between a timing head and a count tail within the given
 * width.
 */
#include "report/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <variant>

#include "report/report.hpp"

namespace velmora::report {

namespace {

namespace vp = velmora::vision_pipeline;

// The full cell, the partial steps from seven eighths down, and the empty cell.
constexpr const char* kBarCells[] = {"█", "▇", "▆", "▅", "▄", "▃", "▂", "▁", " ", " "};
constexpr int kPartialSteps = 8;  // cells 1..8 of kBarCells, from most to least filled
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);  // at most 20 draws a second

// Truncates to whole seconds, and hours do not wrap at 24: 90000 s gives "25:00:00".
std::string hms(std::chrono::nanoseconds d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return buf;
}

// A short human duration: "3s", "2m", "1h", "4d".
std::string human_duration(double seconds) {
    // The negated comparison also sends NaN, along with zero and negatives, to "0s".
    if (!(seconds > 0)) return "0s";
    // Each unit truncates: 119.9 s becomes 119, then "1m"; 7199 s gives "1h".
    const auto s = static_cast<std::uint64_t>(seconds);
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 86400) return std::to_string(s / 3600) + "h";
    return std::to_string(s / 86400) + "d";
}

unsigned terminal_width(std::FILE* f) {
    winsize ws{};
    // Falls back to 80 columns when the stream is not a terminal or reports a width of zero.
    if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each three-byte block
    // character is one column.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

}  // namespace

ProgressOutput ProgressOutput::console() {
    ProgressOutput out;
    const char* term = std::getenv("TERM");
    // An unset TERM counts as not dumb, so only the isatty result decides in that case.
    out.bar_is_terminal = ::isatty(STDERR_FILENO) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
    return out;
}

std::string human_count(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit whenever the digits from it to the end number a multiple of
        // three: 1234567 gets commas before its second and fifth digits, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string progress_line(std::uint64_t pos, std::uint64_t len, std::chrono::nanoseconds elapsed, unsigned width) {
    const double secs = std::chrono::duration<double>(elapsed).count();
    const double rate = secs > 0 ? static_cast<double>(pos) / secs : 0.0;
    // ETA is 0 when the rate is unknown or the position has reached or passed the length.
    const double eta = rate > 0 && len > pos ? static_cast<double>(len - pos) / rate : 0.0;
    const std::string head = "[" + hms(elapsed) + " ETA: " + human_duration(eta) + "] Inference ";
    const std::string tail = " " + human_count(pos) + "/" + human_count(len) + " (" + fixed(rate, 1) + "/s)";
    const std::size_t used = columns(head) + columns(tail);
    // At least one cell is kept even when the head and tail alone fill the width, so the line may
    // then overflow.
    const std::size_t cells = width > used ? width - used : 1;
    // A length of 0, meaning an unknown frame count, gives an empty bar; overshooting positions
    // are clamped to full.
    const double fraction = len == 0 ? 0.0 : std::min(1.0, static_cast<double>(pos) / static_cast<double>(len));
    const double filled = fraction * static_cast<double>(cells);
    const auto full = static_cast<std::size_t>(filled);
    std::string bar = "\x1b[32m";
    for (std::size_t i = 0; i < full; ++i) bar += kBarCells[0];
    std::size_t drawn = full;
    if (full < cells) {
        // The fractional cell picks one of eight partial glyphs: 11 cells at half done gives
        // filled 5.5, so full 5 and step (0.5 * 8) = 4, which selects kBarCells[4], the half
        // block.
        const auto step = static_cast<int>((filled - static_cast<double>(full)) * kPartialSteps);
        if (step > 0) {
            bar += kBarCells[kPartialSteps - step];
            ++drawn;
        }
    }
    bar += "\x1b[34m";
    // The remaining cells are padded with blanks after switching the colour to blue; the reset
    // that follows restores the terminal's colours for the tail.
    for (std::size_t i = drawn; i < cells; ++i) bar += kBarCells[9];
    bar += "\x1b[0m";
    return head + bar + tail;
}

void InferenceProgressStyle::draw(bool force) {
    if (!bar_ || !out_.bar_is_terminal) return;
    const auto now = std::chrono::steady_clock::now();
    // The first draw of a bar always happens, because `drawn` is still false.
    if (!force && bar_->drawn && now - bar_->last_draw < kRedrawInterval) return;
    const unsigned width = out_.width != 0 ? out_.width : terminal_width(out_.bar);
    // The trailing erase clears leftover characters when the new line is shorter than the previous
    // one.
    const std::string line = "\r" + progress_line(bar_->pos, bar_->len, now - bar_->start, width) + "\x1b[K";
    std::fwrite(line.data(), 1, line.size(), out_.bar);
    std::fflush(out_.bar);
    bar_->last_draw = now;
    bar_->drawn = true;
}

void InferenceProgressStyle::finish() {
    if (!bar_) return;
    // A forced last draw shows the final position; the newline is written only when a bar was
    // actually drawn.
    draw(true);
    if (out_.bar_is_terminal) {
        std::fputc('\n', out_.bar);
        std::fflush(out_.bar);
    }
    // Resetting makes further finish calls do nothing and ignores frame events until the next
    // topology event.
    bar_.reset();
}

void InferenceProgressStyle::on_event(const vp::PipelineEvent& event) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, vp::PipelineTopology>) {
                const auto now = std::chrono::steady_clock::now();
                // An unknown expected frame count becomes a length of 0.
                bar_ = Bar{e.expected_frames.value_or(0), 0, now, now, false};
                draw(true);
            } else if constexpr (std::is_same_v<T, vp::FrameMeasurement>) {
                if (bar_) {
                    ++bar_->pos;
                    draw(false);
                }
            } else if constexpr (std::is_same_v<T, vp::PipelineEvent::Setup>) {
                finish();
                // The setup message goes to the text stream only after the bar's line has been
                // closed.
                std::fprintf(out_.text, "%s\n", e.message.c_str());
                std::fflush(out_.text);
            } else if constexpr (std::is_same_v<T, vp::PipelineEvent::Warning> ||
                                 std::is_same_v<T, vp::PipelineEvent::Error>) {
                finish();
            } else if constexpr (std::is_same_v<T, vp::PipelineEvent::Finalizing>) {
                finish();
                std::fputs("Inference complete. Finalizing results...\n", out_.text);
                std::fflush(out_.text);
            }
        },
        event.payload);
}

}  // namespace velmora::report
