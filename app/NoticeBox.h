// The modal notices of the library and the settings code, shown as real message boxes.
#pragma once

#include <string_view>

class QMessageBox;

namespace quill {

// Widens `box` so its title is shown whole beside the window manager's buttons; short texts
// alone would make a box narrower than its title.
void WidenForTitle(QMessageBox& box);

// A modal box with the title and text (Latin-1), one OK button and no icon; returns once the
// operator confirmed.
void ShowNoticeBox(std::string_view title, std::string_view text);

// Makes ShowNoticeBox the presenter of the platform's notice hook.
void InstallNoticeBoxes();

} // namespace quill
