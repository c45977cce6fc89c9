/*
 * Key presses as the screens receive them: a code, a character for Char, and a control flag.
 */
#pragma once

// A key press as the screens see it.

#include <cstdint>

namespace velmora::tui {

enum class KeyCode : std::uint8_t {
    Char,
    Enter,
    Esc,
    Tab,
    BackTab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    F1,
    F2,
    F3,
    F4,
    Other
};

struct Key {
    KeyCode code = KeyCode::Other;
    char32_t ch = 0;  // for Char
    bool ctrl = false;

    static Key of(KeyCode c) { return Key{c, 0, false}; }
    static Key character(char32_t c) { return Key{KeyCode::Char, c, false}; }
    static Key control(char32_t c) { return Key{KeyCode::Char, c, true}; }
    // Characters typed with Ctrl held never match, so Ctrl+q is not taken for q.
    bool is_char(char32_t c) const { return code == KeyCode::Char && !ctrl && ch == c; }
};

}  // namespace velmora::tui
