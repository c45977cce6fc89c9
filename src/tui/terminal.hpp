#pragma once

// The real terminal through ncursesw: raw mode on the alternate screen, palette colours, keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tui/key.hpp"
#include "tui/widgets/buffer.hpp"
#include "velmora/common/error.hpp"

namespace velmora::tui {

/// What one read of the terminal gave.
struct TerminalInput {
    std::vector<Key> keys;
    bool resized = false;
    /// The input ended (end of file or hang-up).
    bool closed = false;
};

class Terminal {
  public:
    /// Takes the terminal on standard input and output: both must be terminals. A locale whose
    /// character set is not UTF-8 gets LC_CTYPE C.UTF-8 first. `NO_COLOR` non-empty: no colours.
    static Result<std::unique_ptr<Terminal>> create();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    /// The current size (columns, lines).
    Rect size() const;
    /// Shows `frame`; only changed cells reach the terminal.
    Result<void> draw(const Buffer& frame);
    /// Every key that is ready, without waiting; `readable` says that the input was reported
    /// ready, so that nothing to read means it has ended.
    TerminalInput read_input(bool readable);
    /// Leaves the alternate screen and raw mode; `create` takes the terminal again afterwards.
    void restore();

  private:
    struct State;
    explicit Terminal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// Whether colour output is off: `NO_COLOR` set to a non-empty value.
bool no_colour_requested();

}  // namespace velmora::tui
