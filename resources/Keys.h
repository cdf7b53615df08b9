// Keyboard table 142: function keys without modifiers and the commands they send.
#pragma once

#include <array>

namespace quill::res {

struct KeyBinding {
    int functionKey; // 5 for F5 ... 8 for F8
    int command;     // control id of the button whose command the key runs
};

inline constexpr int kKeyTable = 142;

inline constexpr std::array<KeyBinding, 4> kKeyBindings{{
    {5, 1000}, // Configure
    {6, 1001}, // Start
    {7, 1002}, // Flash
    {8, 1003}, // ECU Reset
}};

} // namespace quill::res
