// Keyboard table 142: function keys without modifiers and the commands they send, taken from the
// main window's buttons.
#pragma once

#include "sequences/Buttons.h"

#include <array>
#include <cstddef>

namespace quill::res {

struct KeyBinding {
    int functionKey; // 5 for F5 ... 8 for F8
    int command;     // control id of the button whose command the key runs
};

inline constexpr int kKeyTable = 142;

namespace detail {
constexpr size_t BoundButtons() {
    size_t n = 0;
    for (const ButtonFace& face : kButtons) {
        n += face.functionKey != 0 ? 1 : 0;
    }
    return n;
}
} // namespace detail

// F5 Configure, F6 Start, F7 Flash, F8 ECU Reset.
inline constexpr auto kKeyBindings = [] {
    std::array<KeyBinding, detail::BoundButtons()> bindings{};
    size_t n = 0;
    for (const ButtonFace& face : kButtons) {
        if (face.functionKey != 0) {
            bindings[n++] = KeyBinding{face.functionKey, face.id};
        }
    }
    return bindings;
}();

} // namespace quill::res
