// The modal notices of the library and the settings code, shown as real message boxes.
#pragma once

#include <string_view>

namespace quill {

// A modal box with the title and text (Latin-1), one OK button and no icon; returns once the
// operator confirmed.
void ShowNoticeBox(std::string_view title, std::string_view text);

// Makes ShowNoticeBox the presenter of the platform's notice hook.
void InstallNoticeBoxes();

} // namespace quill
