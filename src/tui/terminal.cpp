/*
 * Wraps curses as the interface's screen and keyboard. create checks that both standard input and
 * standard output are terminals, sets a UTF-8 locale, opens a curses screen and sets up raw,
 * non-blocking keypad input, with colours unless NO_COLOR is set. draw copies a Buffer of cells
 * into curses and flushes it, read_input drains every pending key, and restore leaves curses mode.
 * State's ended flag makes restore act only once and makes the next draw go back into curses, so
 * the program can drop to the plain terminal and return.
 */
#include "tui/terminal.hpp"

// Must come before curses.h so that the wide-character API (cchar_t, setcchar, wget_wch) is
// declared.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::tui {

// ended is true from restore until the next draw.
struct Terminal::State {
    SCREEN* screen = nullptr;
    bool colour = false;
    bool ended = false;
};

namespace {

// Uses the environment's locale; when its codeset is not UTF-8, only character handling switches
// to C.UTF-8, so wide characters still convert.
void ensure_utf8_locale() {
    ::setlocale(LC_ALL, "");
    const char* codeset = ::nl_langinfo(CODESET);
    if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) ::setlocale(LC_CTYPE, "C.UTF-8");
}

// With colour off, a background inverts reverse video. A style with both kReverse and a background
// therefore ends up drawn without reverse.
attr_t attributes_of(const Style& style, bool colour) {
    attr_t a = A_NORMAL;
    if (style.modifiers & kBold) a |= A_BOLD;
    if (style.modifiers & kItalic) a |= A_ITALIC;
    if (style.modifiers & kUnderline) a |= A_UNDERLINE;
    bool reverse = (style.modifiers & kReverse) != 0;
    // Without colours a fill or highlight shows as reverse video.
    if (!colour && style.bg != kDefaultColour) reverse = !reverse;
    if (reverse) a |= A_REVERSE;
    return a;
}

// Colour numbers of COLORS or more become -1, the terminal default that use_default_colors allows.
// When both are default, pair 0 is used, and pair 0 is also the fallback when alloc_pair fails.
int pair_of(const Style& style) {
    const int fg = style.fg < COLORS ? style.fg : -1;
    const int bg = style.bg < COLORS ? style.bg : -1;
    if (fg < 0 && bg < 0) return 0;
    const int pair = alloc_pair(fg, bg);
    return pair < 0 ? 0 : pair;
}

Key key_of(wint_t ch, int kind) {
    if (kind == KEY_CODE_YES) {
        switch (ch) {
            case KEY_UP:
                return Key::of(KeyCode::Up);
            case KEY_DOWN:
                return Key::of(KeyCode::Down);
            case KEY_LEFT:
                return Key::of(KeyCode::Left);
            case KEY_RIGHT:
                return Key::of(KeyCode::Right);
            case KEY_HOME:
                return Key::of(KeyCode::Home);
            case KEY_END:
                return Key::of(KeyCode::End);
            case KEY_BTAB:
                return Key::of(KeyCode::BackTab);
            case KEY_BACKSPACE:
                return Key::of(KeyCode::Backspace);
            case KEY_ENTER:
                return Key::of(KeyCode::Enter);
            case KEY_F(1):
                return Key::of(KeyCode::F1);
            case KEY_F(2):
                return Key::of(KeyCode::F2);
            case KEY_F(3):
                return Key::of(KeyCode::F3);
            case KEY_F(4):
                return Key::of(KeyCode::F4);
            default:
                return Key::of(KeyCode::Other);
        }
    }
    switch (ch) {
        case '\r':
        case '\n':
            return Key::of(KeyCode::Enter);
        case 27:
            return Key::of(KeyCode::Esc);
        case '\t':
            return Key::of(KeyCode::Tab);
        // Both DEL and BS are read as Backspace.
        case 127:
        case 8:
            return Key::of(KeyCode::Backspace);
        default:
            break;
    }
    // Runs after the switch, so 13, 10, 9 and 8 are already Enter, Tab and Backspace. The
    // remaining codes 1 to 26 become Ctrl+letter; for example, 3 becomes Ctrl-C.
    if (ch >= 1 && ch <= 26) return Key::control(static_cast<char32_t>('a' + ch - 1));
    return Key::character(static_cast<char32_t>(ch));
}

}  // namespace

bool no_colour_requested() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

Terminal::Terminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

// restore runs first so the terminal is back in normal mode before its screen is freed.
Terminal::~Terminal() {
    restore();
    if (state_->screen != nullptr) delscreen(state_->screen);
}

Result<std::unique_ptr<Terminal>> Terminal::create() {
    const auto fail = [](std::string cause) {
        return std::unexpected(ErrorReport(std::move(cause)).context("failed to initialize terminal"));
    };
    // Both terminal checks run before any curses call.
    if (::isatty(STDIN_FILENO) == 0) return fail("standard input is not a terminal");
    if (::isatty(STDOUT_FILENO) == 0) return fail("standard output is not a terminal");
    ensure_utf8_locale();
    auto state = std::make_unique<State>();
    // newterm, unlike initscr, returns an error instead of ending the process.
    state->screen = newterm(nullptr, stdout, stdin);
    if (state->screen == nullptr) {
        const char* term = std::getenv("TERM");
        return fail(std::string("unknown terminal type \"") + (term ? term : "") + "\"");
    }
    set_term(state->screen);
    // In raw mode Ctrl-C arrives as a key, not a signal. nonl keeps Enter as '\r'. nodelay makes
    // wget_wch return ERR when no key is waiting, which read_input relies on to stop reading.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // A 25 ms escape delay lets a lone Esc be reported quickly instead of waiting for a possible
    // escape sequence.
    set_escdelay(25);
    curs_set(0);
    if (!no_colour_requested() && has_colors()) {
        start_color();
        use_default_colors();
        state->colour = true;
    }
    return std::unique_ptr<Terminal>(new Terminal(std::move(state)));
}

Rect Terminal::size() const {
    int h = 0, w = 0;
    getmaxyx(stdscr, h, w);
    return Rect{0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
}

Result<void> Terminal::draw(const Buffer& frame) {
    // After restore, refresh puts the terminal back into curses mode before anything is drawn.
    if (state_->ended) refresh();
    state_->ended = false;
    const Rect& area = frame.area();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        for (std::uint16_t x = 0; x < area.width; ++x) {
            const Cell& cell = frame.at(x, y);
            // Continuation cells are skipped: they hold no symbol of their own and are covered by
            // the wide glyph before them.
            if (cell.continuation) continue;
            std::wstring text(cell.symbol.begin(), cell.symbol.end());
            // An empty cell is drawn as a space, so it overwrites whatever was shown there before.
            if (text.empty()) text = L" ";
            cchar_t cc{};
            // The pair goes through the extension argument, so pairs past 32767 work too.
            int pair = state_->colour ? pair_of(cell.style) : 0;
            setcchar(&cc, text.c_str(), attributes_of(cell.style, state_->colour), 0, &pair);
            // The last cell of the screen cannot advance the cursor; its ERR is expected.
            (void)mvwadd_wch(stdscr, y, x, &cc);
        }
    }
    wnoutrefresh(stdscr);
    if (doupdate() == ERR) return std::unexpected(ErrorReport("Failed to draw the terminal frame"));
    return {};
}

// Drains every pending key until wget_wch returns ERR. A resize sets resized instead of adding a
// key. readable is the caller's word that standard input was reported readable.
TerminalInput Terminal::read_input(bool readable) {
    TerminalInput in;
    bool got = false;
    while (true) {
        wint_t ch = 0;
        const int kind = wget_wch(stdscr, &ch);
        if (kind == ERR) break;
        got = true;
        if (kind == KEY_CODE_YES && ch == KEY_RESIZE) {
            in.resized = true;
            continue;
        }
        in.keys.push_back(key_of(ch, kind));
    }
    if (!got && readable) {
        // Readable with nothing to read: the input has ended.
        int pending = 0;
        // Readable with no bytes waiting, or a failed FIONREAD, is taken to mean the input was
        // closed.
        in.closed = ::ioctl(STDIN_FILENO, FIONREAD, &pending) != 0 || pending == 0;
    }
    return in;
}

// Calling this again after the first call does nothing, until a draw clears ended.
void Terminal::restore() {
    if (state_->ended) return;
    state_->ended = true;
    endwin();
    std::fflush(stdout);
}

}  // namespace velmora::tui
