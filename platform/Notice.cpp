#include "Notice.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

namespace orvel::platform {
namespace {
NoticePresenter& Presenter() {
    static NoticePresenter presenter;
    return presenter;
}
std::atomic<bool> g_muted{false};
} // namespace

bool MuteNotices(bool mute) {
    return g_muted.exchange(mute);
}

void SetNoticePresenter(NoticePresenter presenter) {
    Presenter() = std::move(presenter);
}

void ShowNotice(std::string_view title, std::string_view text) {
    if (g_muted)
        return;
    if (Presenter()) {
        Presenter()(title, text);
        return;
    }
    // No one to confirm it: one line, line feeds folded, so logs stay line-oriented.
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(title.size()), title.data(), line.c_str());
}

} // namespace orvel::platform
