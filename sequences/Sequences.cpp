#include "sequences/Sequences.h"

#include "sequences/RunGuard.h"

#include "Orvel_Core.h"
#include "config/AppData.h"
#include "hex/Hex.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "platform/Notice.h"

#include <algorithm>
#include <chrono>

namespace quill {

int32_t g_Busy = 0;
SavedProgress g_SavedProgress{};

void ResetBusyState() {
    g_Busy = 0;
    orvel::platform::ClearAbort();
    g_SavedProgress = SavedProgress{};
}

DownloadSequences::DownloadSequences(SequenceView& view, CAppData& data)
    : view_(view), data_(data) {}

DownloadSequences::~DownloadSequences() {
    // The library keeps the context pointer; it must not outlive this object.
    if (callbacksRegistered_) {
        SetCallbacks(nullptr, nullptr, nullptr);
    }
}

bool DownloadSequences::CommandAllowed(int id) const {
    return !Busy() && view_.IsButtonEnabled(id);
}

std::string DownloadSequences::LibraryLine() const {
    return "      " + std::string(statusText_, statusLength_);
}

void DownloadSequences::ReportLibrary(LineKind kind) {
    Line(LibraryLine(), kind);
}

void DownloadSequences::FailDownload() {
    view_.SetProgressPosition(0);
    view_.SetProgressText({});
    ReturnToStart();
}

void DownloadSequences::Line(std::string_view text, LineKind kind) {
    if (kind == LineKind::Error) {
        const size_t first = text.find_first_not_of(' ');
        const size_t last = text.find_last_not_of(' ');
        result_.errorLine = first == std::string_view::npos
                                ? std::string()
                                : std::string(text.substr(first, last - first + 1));
    }
    view_.AddStatusLine(text, kind);
}

SequenceResult DownloadSequences::Stopped(Step step, uint8_t libraryResult) {
    result_.stoppedAt = step;
    result_.libraryResult = libraryResult;
    result_.aborted = callAborted_;
    result_.linkFault = callLinkFault_;
    result_.checksumMismatch = callChecksumMismatch_;
    return Finished();
}

SequenceResult DownloadSequences::Finished() {
    result_.connection = connection_;
    return result_;
}

void DownloadSequences::SetBusy(bool on) {
    if (on) {
        orvel::platform::ClearAbort();
        orvel::platform::ClearLinkFault();
        callAborted_ = false;
        callLinkFault_ = false;
        callChecksumMismatch_ = false;
        if (g_Busy != 0) {
            return; // already saved; a second save would record the busy look as the original
        }
        g_Busy = 1;
        for (int id : view_.ButtonIds()) {
            if (m_SavedButtonCount >= kMaxSavedButtons) {
                break;
            }
            SavedButton& saved = m_SavedButtons[static_cast<size_t>(m_SavedButtonCount++)];
            saved.id = id;
            saved.text = view_.ButtonText(id);
            saved.enabled = view_.IsButtonEnabled(id) ? 1 : 0;
            view_.EnableButton(id, false);
        }
        view_.SetButtonText(kIdStart, kAbortLabel);
        view_.EnableButton(kIdStart, true);
        return;
    }
    // The request ends with the call it was made for: a library call made outside the busy
    // state has no poll callback to hear it, and its waits would never end.
    callAborted_ = orvel::platform::AbortRequested();
    callLinkFault_ = orvel::platform::LinkFaulted();
    callChecksumMismatch_ = orvel::platform::ChecksumMismatched();
    orvel::platform::ClearAbort();
    g_Busy = 0;
    for (int i = 0; i < m_SavedButtonCount; ++i) {
        const SavedButton& saved = m_SavedButtons[static_cast<size_t>(i)];
        view_.SetButtonText(saved.id, saved.text);
        view_.EnableButton(saved.id, saved.enabled != 0);
    }
    m_SavedButtonCount = 0;
}

void DownloadSequences::ResetButtons() {
    view_.EnableButton(kIdFlash, false);
    view_.EnableButton(kIdReset, false);
    view_.EnableButton(kIdConfigure, true);
    view_.EnableButton(kIdStart, true);
}

void DownloadSequences::ReturnToStart() {
    ResetButtons();
    view_.AddPrompt(Prompt::HardwareReset);
}

void DownloadSequences::RefreshSummary() {
    view_.ShowSummary(BuildSummary(data_));
}

int DownloadSequences::PumpAndAnswer() {
    view_.PumpEvents();
    return orvel::platform::AbortRequested() ? 1 : 0;
}

int DownloadSequences::OnLibraryPoll(void* context, int32_t value, int32_t /*spare*/) {
    auto* self = static_cast<DownloadSequences*>(context);
    if (self == nullptr) {
        return orvel::platform::AbortRequested() ? 1 : 0;
    }
    SequenceView& view = self->view_;
    if (value == 0) {
        if (g_SavedProgress.upper == 0) {
            g_SavedProgress = {view.ProgressLower(), view.ProgressUpper(), view.ProgressPosition()};
            view.SetProgressRange(0, 100);
        }
        view.SetProgressPosition(0);
    } else if (value == 100) {
        // Only a display that was begun can be ended; a stray 100 would empty the bar's range.
        if (g_SavedProgress.upper != 0) {
            view.SetProgressRange(g_SavedProgress.lower, g_SavedProgress.upper);
            view.SetProgressPosition(g_SavedProgress.position);
        }
        g_SavedProgress = SavedProgress{};
    } else if (value != -1) {
        view.SetProgressPosition(value);
    }
    return self->PumpAndAnswer();
}

int DownloadSequences::OnLibraryMessage(void* context, const char* text) {
    auto* self = static_cast<DownloadSequences*>(context);
    if (self == nullptr) {
        return orvel::platform::AbortRequested() ? 1 : 0;
    }
    if (text != nullptr) {
        self->Line(text, LineKind::Plain);
    }
    return self->PumpAndAnswer();
}

} // namespace quill
