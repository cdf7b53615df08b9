// The main window's controls by id, and its push buttons written once: label, state at start-up
// and function key. The templates, the keyboard table, the window, the sequences, the terminal
// view and the tests all take them from here.
#pragma once

#include <array>

namespace quill {

// Control ids of the main window.
inline constexpr int kIdConfigure = 1000;
inline constexpr int kIdStart = 1001;
inline constexpr int kIdFlash = 1002;
inline constexpr int kIdReset = 1003;
inline constexpr int kIdReadIdentifier = 1004;
inline constexpr int kIdExit = 1005;
inline constexpr int kIdHexFile = 1006;
inline constexpr int kIdBrowse = 1007;
inline constexpr int kIdStatusList = 1008;
inline constexpr int kIdProgress = 1009;
inline constexpr int kIdChecksumText = 1010;

struct ButtonFace {
    int id;
    const char* label;      // in the template; Latin-1
    const char* startLabel; // once the window has started
    bool startEnabled;
    int functionKey; // 5 for F5 ... 8 for F8; 0 for none
};

// Every push button of the main window, in window order.
inline constexpr std::array<ButtonFace, 7> kButtons{{
    {kIdBrowse, "&Browse..", "&Browse..", true, 0},
    {kIdConfigure, "&Configure", "&Configure", true, 5},
    {kIdStart, "&Start", "&Start", true, 6},
    {kIdFlash, "&Flash", "&Flash", false, 7},
    {kIdReset, "&Run", "ECU Reset", false, 8},
    {kIdReadIdentifier, "Read by &Identifier", "Read by &Identifier", false, 0},
    {kIdExit, "Exit", "Exit", true, 0},
}};

// What Start reads while a library call runs.
inline constexpr const char* kAbortLabel = "&Abort";

// The face of button `id`, looked up while compiling: an id that names no button does not build.
consteval const ButtonFace& FaceOf(int id) {
    for (const ButtonFace& face : kButtons) {
        if (face.id == id) {
            return face;
        }
    }
    throw "no push button has this id";
}

} // namespace quill
