// Dialog templates as data: every control with its numeric id, kind, text, position and size in
// dialog units. No Qt here; DialogBuilder.h turns a template into widgets.
#pragma once

#include <cstdint>
#include <span>

namespace quill::res {

enum class ControlKind {
    Label,
    Edit,
    PushButton,
    DefPushButton,
    GroupBox,
    ListBox,
    ProgressBar,
    CheckBox,
    RadioButton,
};

// Style notes that change how a control is built.
enum ControlStyle : uint32_t {
    kNone = 0,
    kReadOnly = 1u << 0,
    kNoBorder = 1u << 1,
    kHScroll = 1u << 2,
    kVScroll = 1u << 3,
    kTabStop = 1u << 4,
    kGroup = 1u << 5,  // a radio button that starts a new group
    kHidden = 1u << 6, // hidden at start
    kDisabled = 1u << 7,
    kOwnerDrawVariable = 1u << 8,
    kNoIntegralHeight = 1u << 9,
    kNotify = 1u << 10,
    kBorder = 1u << 11,
    kAutoHScroll = 1u << 12,
};

inline constexpr int kNoId = -1;

struct ControlTemplate {
    int id; // kNoId for static controls nobody addresses
    ControlKind kind;
    const char* text;        // Latin-1
    int x, y, width, height; // dialog units
    uint32_t style;
};

struct DialogTemplate {
    int id;
    const char* caption; // Latin-1; the tab caption for a page
    const char* fontName;
    int pointSize;
    int width, height; // dialog units
    std::span<const ControlTemplate> controls;
};

// The program's templates: 100 about box, 102 main window, 131 General page, 136 CS page.
const DialogTemplate* FindDialogTemplate(int id);

inline constexpr int kAboutTemplate = 100;
inline constexpr int kMainTemplate = 102;
inline constexpr int kGeneralPageTemplate = 131;
inline constexpr int kChecksumPageTemplate = 136;

} // namespace quill::res
