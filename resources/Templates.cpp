/*
 * Holds the layouts of the program's dialogs as constant tables, one array of controls per dialog,
 * and finds a dialog by its number. The order of rows carries meaning: DialogBuilder creates the
 * widgets in that order, which sets Qt's default tab order and decides which radio buttons belong
 * together. Control ids are unique only within one dialog, so a lookup must start from that
 * dialog's own root.
 */
#include "resources/DialogTemplate.h"

#include "sequences/Buttons.h"

#include <array>

namespace quill::res {
namespace {

using K = ControlKind;

// The value fields are edits without text, read-only and borderless, so they look like labels. Ids
// 1015, 1017 and 1018 occur again on the General page for other controls.
constexpr std::array kAboutControls{
    ControlTemplate{kNoId, K::Label, "Quill Revision", 45, 10, 119, 8, kNone},
    ControlTemplate{1014, K::Edit, "", 45, 22, 200, 12, kReadOnly | kNoBorder},
    ControlTemplate{kNoId, K::Label, "DLL Revision", 45, 45, 119, 8, kNone},
    ControlTemplate{1017, K::Edit, "", 45, 57, 200, 12, kReadOnly | kNoBorder},
    ControlTemplate{1013, K::Label, "Dongle Firmware Revision:", 45, 80, 119, 8, kNone},
    ControlTemplate{1015, K::Edit, "", 45, 92, 200, 12, kReadOnly | kNoBorder},
    ControlTemplate{kNoId, K::Label, "USB Dongle:", 45, 112, 119, 8, kNone},
    ControlTemplate{1018, K::Edit, "", 45, 124, 200, 12, kReadOnly | kNoBorder},
    ControlTemplate{1, K::DefPushButton, "OK", 43, 148, 50, 14, kTabStop},
};

// Button labels come from FaceOf, so they are changed in the button table and not here. The lower
// row keeps gaps of 12 units: 55-wide buttons step by 67, and the 60-wide one at 273 ends at 333,
// before 345. The last button ends at 400, level with the frame, which leaves a margin of 5 in the
// width of 405.
constexpr std::array kMainControls{
    ControlTemplate{kIdHexFile, K::Edit, "", 5, 20, 335, 15, kBorder | kAutoHScroll | kTabStop},
    ControlTemplate{kIdBrowse, K::PushButton, FaceOf(kIdBrowse).label, 345, 20, 55, 15, kTabStop},
    ControlTemplate{kNoId, K::GroupBox, "Monitor Status", 5, 45, 395, 120, kNone},
    ControlTemplate{kIdStatusList, K::ListBox, "", 10, 55, 385, 95,
                    kOwnerDrawVariable | kNotify | kTabStop | kNoIntegralHeight | kVScroll |
                        kHScroll | kBorder},
    ControlTemplate{kIdProgress, K::ProgressBar, "", 10, 153, 385, 8, kBorder},
    ControlTemplate{kIdConfigure, K::PushButton, FaceOf(kIdConfigure).label, 5, 170, 55, 20,
                    kTabStop},
    ControlTemplate{kIdStart, K::PushButton, FaceOf(kIdStart).label, 72, 170, 55, 20, kTabStop},
    ControlTemplate{kIdFlash, K::PushButton, FaceOf(kIdFlash).label, 139, 170, 55, 20, kTabStop},
    ControlTemplate{kIdReset, K::PushButton, FaceOf(kIdReset).label, 206, 170, 55, 20, kTabStop},
    ControlTemplate{kIdReadIdentifier, K::PushButton, FaceOf(kIdReadIdentifier).label, 273, 170, 60,
                    20, kTabStop},
    ControlTemplate{kIdExit, K::PushButton, FaceOf(kIdExit).label, 345, 170, 55, 20, kTabStop},
    ControlTemplate{kIdChecksumText, K::Edit, "", 5, 195, 185, 12, kReadOnly | kNoBorder},
};

// Each Browse button belongs to the edit at the same height: 1022 to 1017 at 70, 1023 to 1018 at
// 105. The frames may follow their contents because the builder lowers them.
constexpr std::array kGeneralControls{
    ControlTemplate{1015, K::CheckBox, "Autoclear", 10, 25, 46, 10, kTabStop},
    ControlTemplate{1016, K::CheckBox, "Color Report", 120, 25, 56, 10, kTabStop},
    ControlTemplate{1017, K::Edit, "", 10, 70, 180, 15, kBorder | kAutoHScroll | kTabStop},
    ControlTemplate{1018, K::Edit, "", 10, 105, 180, 15, kBorder | kAutoHScroll | kTabStop},
    ControlTemplate{kNoId, K::Label, "Help Path", 10, 95, 125, 8, kNone},
    ControlTemplate{kNoId, K::Label, "Browser -full path, name, extension", 10, 60, 125, 8, kNone},
    ControlTemplate{kNoId, K::GroupBox, "Help", 5, 50, 230, 75, kNone},
    ControlTemplate{1022, K::PushButton, "Browse..", 194, 70, 35, 15, kTabStop},
    ControlTemplate{1023, K::PushButton, "Browse..", 194, 105, 35, 15, kTabStop},
    ControlTemplate{kNoId, K::GroupBox, "Report Window", 5, 13, 230, 25, kNone},
};

// Keep the radio buttons in this order: those without kGroup join the group opened before them. At
// the start only the first group and the wide frame 1032 show; the hidden frames 1031 and 1030
// split the same area into two halves, with the second group in the right one.
constexpr std::array kChecksumControls{
    ControlTemplate{1023, K::RadioButton, "&Calculated Checksum", 20, 35, 84, 15, kGroup},
    ControlTemplate{1024, K::RadioButton, "for Code &Development", 20, 85, 83, 15, kNone},
    ControlTemplate{1025, K::RadioButton, "&File-Value", 20, 60, 82, 15, kNone},
    ControlTemplate{1031, K::GroupBox, "Page 0 Checksum", 10, 15, 100, 105, kHidden},
    ControlTemplate{1030, K::GroupBox, "R Cmd options", 120, 15, 100, 105, kHidden},
    ControlTemplate{1026, K::RadioButton, "&Software Reset", 130, 85, 65, 15, kGroup | kHidden},
    ControlTemplate{1027, K::RadioButton, "&Run from 0x0", 130, 60, 64, 15, kHidden},
    ControlTemplate{1032, K::GroupBox, "Page 0 Checksum", 10, 15, 210, 105, kNone},
};

constexpr std::array kTemplates{
    DialogTemplate{kAboutTemplate, "Info about Quillmark", "MS Sans Serif", 8, 250, 180,
                   kAboutControls},
    DialogTemplate{kMainTemplate, "Quill", "MS Sans Serif", 8, 405, 218, kMainControls},
    DialogTemplate{kGeneralPageTemplate, "General", "MS Sans Serif", 8, 240, 130, kGeneralControls},
    DialogTemplate{kChecksumPageTemplate, "CS", "MS Sans Serif", 8, 230, 130, kChecksumControls},
};

} // namespace

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed. An unknown id gives nullptr.
const DialogTemplate* FindDialogTemplate(int id) {
    for (const DialogTemplate& t : kTemplates) {
        if (t.id == id) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace quill::res
