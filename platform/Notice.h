// The modal notice: how the library (and the settings code) put a message in front of the operator.
#pragma once

#include "platform/Export.h"

#include <functional>
#include <string_view>

namespace orvel::platform {

// Shows `text` under `title` with a single confirmation and returns once the operator confirmed.
// Both are Latin-1 bytes.
using NoticePresenter = std::function<void(std::string_view title, std::string_view text)>;

// Without a presenter a notice is one line on standard error and returns at once.
ORVEL_PLATFORM_API void SetNoticePresenter(NoticePresenter presenter);
ORVEL_PLATFORM_API void ShowNotice(std::string_view title, std::string_view text);

// While muted, notices are dropped: a caller that reads something optional (the target's serial
// number) tells the operator itself, without the library's "Download aborted." box. Returns
// whether notices were muted before.
ORVEL_PLATFORM_API bool MuteNotices(bool mute);

} // namespace orvel::platform
