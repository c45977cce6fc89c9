// The program on a fixed-size pseudo-terminal read back per cell by libvterm: the frame matches the
// reviewed layouts, colours are palette indices with bold, keys work, and a hang-up ends it.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tui/widgets/utf8.hpp"

namespace velmora::tui {
namespace {

namespace fs = std::filesystem;

class PtyProgram {
  public:
    PtyProgram(int cols, int rows) : cols_(cols), rows_(rows) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
        winsize ws{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            ::setenv("TERM", "xterm-256color", 1);
            ::unsetenv("NO_COLOR");
            ::chdir("/");
            ::execl(VELMORA_PROFILER_EXE, VELMORA_PROFILER_EXE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~PtyProgram() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        vterm_free(vt_);
    }

    /// Feeds the emulator until `text` is on the screen or the wait limit passes.
    bool wait_for(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (screen_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            pump(50);
        }
        pump(100);  // let the rest of the frame arrive
        return true;
    }
    void pump(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, timeout_ms) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            vterm_input_write(vt_, buf, static_cast<std::size_t>(n));
            timeout_ms = 10;
        }
    }
    void send(const std::string& bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }
    VTermScreenCell cell(int row, int col) const {
        VTermScreenCell c{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &c);
        return c;
    }
    std::string row_text(int row) const {
        std::string out;
        for (int col = 0; col < cols_; ++col) {
            const auto c = cell(row, col);
            if (c.chars[0] == 0 && col > 0 && cell(row, col - 1).width == 2) continue;
            utf8_append(out, c.chars[0] == 0 ? U' ' : static_cast<char32_t>(c.chars[0]));
            for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k] != 0; ++k)
                utf8_append(out, c.chars[k]);
        }
        return out;
    }
    std::string screen_text() const {
        std::string out;
        for (int r = 0; r < rows_; ++r) out += row_text(r) + "\n";
        return out;
    }
    /// The column where `text` starts on `row`, counted in cells.
    int column_of(int row, const std::string& text) const {
        const std::u32string want = utf8_decode_lossy(text);
        for (int col = 0; col + static_cast<int>(want.size()) <= cols_; ++col) {
            bool match = true;
            for (std::size_t k = 0; k < want.size() && match; ++k)
                match = cell(row, col + static_cast<int>(k)).chars[0] == want[k];
            if (match) return col;
        }
        return -1;
    }
    /// The exit status, or -1 when it has not ended within the wait limit.
    /// The program's exit status once it has ended, -1 past the wait limit. The pty reads end at
    /// once when the program has closed its side, which it does before it has quite exited.
    int wait_exit() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pump(50);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    void hang_up() {
        ::close(master_);
        master_ = -1;
    }

  private:
    int cols_, rows_;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::string reviewed(const std::string& name) {
    std::ifstream in(fs::path(VELMORA_TUI_TEST_DIR) / "layouts" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool indexed(const VTermColor& c, int idx) { return VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx == idx; }

TEST(Pty, TheProgramDrawsTheReviewedFramesWithPaletteColours) {
    PtyProgram p(80, 24);
    ASSERT_TRUE(p.wait_for("Version 1.12.0")) << p.screen_text();
    EXPECT_EQ(p.screen_text(), reviewed("help_80x24.txt"));
    const int tab = p.column_of(23, " F1 Help ");
    ASSERT_GE(tab, 0);
    const auto active = p.cell(23, tab + 1);
    EXPECT_TRUE(active.attrs.bold);
    EXPECT_TRUE(indexed(active.fg, 178));
    const auto other = p.cell(23, p.column_of(23, "F2 Studio"));
    EXPECT_FALSE(other.attrs.bold);
    EXPECT_TRUE(indexed(other.fg, 245));
    const auto heading = p.cell(4, 1);  // "Navigation"
    EXPECT_TRUE(heading.attrs.bold && heading.attrs.underline && indexed(heading.fg, 37));

    p.send("q");
    ASSERT_TRUE(p.wait_for("Are you sure you want to quit?"));
    EXPECT_EQ(p.screen_text(), reviewed("quit_80x24.txt"));
    p.send("y");
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Pty, AHangUpEndsTheInterfaceWithAnError) {
    PtyProgram p(80, 24);
    ASSERT_TRUE(p.wait_for("Version 1.12.0"));
    p.send("\x1bOR");  // F3
    ASSERT_TRUE(p.wait_for(" Files ─ / "));
    p.hang_up();
    EXPECT_EQ(p.wait_exit(), 1);
}

}  // namespace
}  // namespace velmora::tui
