#include "sequences/Sequences.h"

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

namespace {

// Counts pages over the progress bar and puts the figures on it; `after` steps that follow the
// pages (the checksum word) count on the bar too, so it is full only when they are done.
class PageProgress {
  public:
    PageProgress(SequenceView& view, int total, int after = 0)
        : view_(view), total_(total), after_(after), start_(std::chrono::steady_clock::now()) {
        view_.SetProgressRange(0, total_ + after_);
        view_.SetProgressPosition(0);
        view_.SetProgressText(PageProgressText(0, total_, 0, after_));
        view_.PageProgressShown(PageProgressFigures(0, total_, 0, after_));
    }
    // `steps` done: pages, then the steps after them.
    void Done(int steps) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_);
        view_.SetProgressPosition(steps);
        view_.SetProgressText(PageProgressText(steps, total_, elapsed.count(), after_));
        view_.PageProgressShown(PageProgressFigures(steps, total_, elapsed.count(), after_));
    }
    void AllDone() { Done(total_ + after_); }

  private:
    SequenceView& view_;
    int total_;
    int after_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

// Marks a sequence as under way for its whole length, so no other command starts inside it
// while a library call or a question pumps events.
class DownloadSequences::RunGuard {
  public:
    explicit RunGuard(DownloadSequences& owner) : owner_(owner) {
        ++owner_.running_;
        owner_.result_ = SequenceResult{};
        owner_.result_.ran = true;
    }
    ~RunGuard() { --owner_.running_; }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

  private:
    DownloadSequences& owner_;
};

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

SequenceResult DownloadSequences::ConnectTarget() {
    if (g_Busy != 0) {
        orvel::platform::RequestAbort(); // the Abort button at work
        return {};
    }
    if (Running()) {
        return {};
    }
    RunGuard guard(*this);

    if (data_.m_AutoClear != 0) {
        view_.ClearStatusList();
        view_.Repaint();
    }
    view_.StepBegins(Step::Connect);
    Line("  Building up connection...", LineKind::Plain);
    connection_ = {}; // a new connect may reach another dongle or target

    if (data_.m_Online == 0) {
        SetCallbacks(this, &DownloadSequences::OnLibraryMessage, &DownloadSequences::OnLibraryPoll);
        callbacksRegistered_ = true;
        const uint8_t result = InBusyState([&] { return OpenDongle(statusText_, &statusLength_); });
        if (result != 0) {
            ReportLibrary(LineKind::Error);
            // What the USB backend knows of the cause, so the operator knows what to do.
            if (const std::string_view why =
                    OpenFailureLine(orvel::platform::LastOpenOutcome().cause);
                !why.empty()) {
                Line(why, LineKind::Plain);
            }
            data_.m_Online = 0;
            RefreshSummary();
            return Stopped(Step::Connect, result);
        }
    }

    uint8_t result = InBusyState([&] { return GetDongleStatus(statusText_, &statusLength_); });
    if (result != 0) {
        ReportLibrary(LineKind::Error);
        data_.m_Online = 0;
        RefreshSummary();
        return Stopped(Step::Connect, result);
    }
    result_.dongleReady = true;

    result = InBusyState([&] { return DoReadDongleIdent(1, statusText_, &statusLength_); });
    if (result == 0) {
        data_.m_DongleIdent.assign(statusText_, statusLength_);
        data_.m_DongleIdentValid = 1;
        const std::string_view ident(statusText_, statusLength_);
        connection_.dongle = std::string(ident.substr(0, ident.find('\0')));
        // Byte 25 of the identification is the dongle's version; the CPU pane shows it.
        data_.m_ChipVersion =
            statusLength_ > 25 ? static_cast<uint8_t>(statusText_[25]) : uint8_t{0};
    }

    int answersTo = kNoUserNad;
    if (data_.m_UserNad != kNoUserNad) {
        const int nad = data_.m_UserNad;
        const bool assign =
            view_.AskYesNo("No default NAD", Format("Should User NAD %d assigned ?", nad));
        answersTo = assign ? nad : int{kNoUserNad};
        result = InBusyState([&] {
            return AssignNAD(statusText_, &statusLength_,
                             assign ? static_cast<uint32_t>(nad) : uint32_t{kNoUserNad});
        });
        if (result != 0) {
            ReportLibrary(LineKind::Error);
            return Stopped(Step::Connect, result);
        }
        if (assign) {
            Line(Format("      Assigning User NAD %d", nad), LineKind::Success);
        }
    }

    char variant = 0;
    result = InBusyState([&] { return InitLinKernel(statusText_, &statusLength_, &variant); });
    if (result != 0) {
        ReportLibrary(LineKind::Error);
        return Stopped(Step::Connect, result);
    }
    Line(ConnectedLine(variant), LineKind::Success);
    connection_.variant = variant;
    connection_.nad = answersTo;
    data_.m_CpuLetter = variant;
    data_.m_FlashLimit = kFlashLimit;
    data_.m_Online = 1;
    data_.m_Communication = 1;
    view_.EnableButton(kIdFlash, true);
    view_.EnableButton(kIdReset, true);
    view_.EnableButton(kIdReadIdentifier, true);
    RefreshSummary();
    return Finished();
}

SequenceResult DownloadSequences::DownloadImage() {
    if (Busy()) {
        return {};
    }
    RunGuard guard(*this);

    if (data_.m_AutoClear != 0) {
        view_.ClearStatusList();
    }
    view_.StepBegins(Step::Import);
    Line("  Import HEX Data...", LineKind::Plain);
    // The bar of an earlier download stays full until the next one begins.
    view_.SetProgressPosition(0);
    view_.SetProgressText({});

    // A zero byte inside the path would silently name another file: refuse it like a bad file.
    const std::string& file = importFile_.empty() ? data_.m_HexFile : importFile_;
    const bool pathUsable = file.find('\0') == std::string::npos;
    if (!importRefusal_.empty()) {
        // As the library tells a refused HEX file: the notice, then the status lines.
        orvel::platform::ShowNotice(orvel::hex::kNoticeTitle, importRefusal_);
    }
    const uint8_t importResult = pathUsable && importRefusal_.empty()
                                     ? ImportHexData(file.c_str(), statusText_, &statusLength_)
                                     : 1;
    if (importResult != 0) {
        Line("      Error during import", LineKind::Error);
        if (!importRefusal_.empty()) {
            Line("      " + importReason_, LineKind::Error); // also the record's message
        }
        Line(" ", LineKind::Plain);
        Line("  Please check file.", LineKind::Plain);
        ReturnToStart();
        return Stopped(Step::Import, importResult);
    }

    ImportFigures& figures = result_.import.emplace();
    GetImportInfo(&figures.highest, &figures.bytes, &figures.pages, &figures.offset);
    const uint32_t highest = figures.highest;
    const uint32_t imported = figures.bytes;
    const uint8_t pages = figures.pages;
    Line(Format("      %u bytes imported from file, %u pages to erase", imported, unsigned{pages}),
         LineKind::Success);

    // A file of nothing but its end record would erase nothing and then fail to program: it is
    // refused as a file, not tried on the target (or tried again by a retry).
    if (imported == 0) {
        Line(kNoDataLine, LineKind::Error);
        Line(" ", LineKind::Plain);
        Line("  Please check file.", LineKind::Plain);
        ReturnToStart();
        return Stopped(Step::Import, 0);
    }
    if (!WithinLimit(highest, data_.m_FlashLimit)) {
        Line(Format("      Address in HEX-file out of range, file value 0x%X exceeds 0x%X limit",
                    highest, data_.m_FlashLimit),
             LineKind::Error);
        Line(" ", LineKind::Plain);
        Line("  Please check file", LineKind::Plain);
        ReturnToStart();
        return Stopped(Step::RangeCheck, 0);
    }

    view_.StepBegins(Step::Erase);
    Line(Format("     Erasing %u pages of 2k bytes each...", unsigned{pages}), LineKind::Plain);
    PageProgress erasing(view_, pages);

    uint8_t erasedTotal = 0;
    int position = 0;
    do {
        uint8_t erased = 0;
        const uint8_t result =
            InBusyState([&] { return DoPageErase(statusText_, &statusLength_, &erased); });
        if (result == 1) {
            ReportLibrary(LineKind::Error);
            FailDownload();
            return Stopped(Step::Erase, result);
        }
        if (result == 2) {
            ReportLibrary(LineKind::Error); // nothing left to erase: shown, but not an error
            erasedTotal = pages;
        }
        erasedTotal = static_cast<uint8_t>(erasedTotal + erased);
        position += erased;
        erasing.Done(position);
    } while (erasedTotal < pages);
    Line("      Erasing complete", LineKind::Success);

    // The bar runs over the page writes (one at least), not over the imported bytes: a sparse
    // file would fill it early. The checksum word is its last step: full means done.
    view_.StepBegins(Step::Program);
    Line(Format("      Programming %u bytes...", imported), LineKind::Plain);
    const int writes = std::max(1, int{pages});
    PageProgress programming(view_, writes, 1);
    for (int written = 1; written <= writes; ++written) {
        uint8_t allErased = 0;
        const uint8_t result =
            InBusyState([&] { return DoPageWrite(statusText_, &statusLength_, &allErased); });
        if (result != 0) {
            ReportLibrary(LineKind::Error);
            FailDownload();
            return Stopped(Step::Program, result);
        }
        programming.Done(written);
    }

    Line("     Page Programm and Verify complete", LineKind::Success);
    view_.StepBegins(Step::Checksum);
    Line("      Writing Checksum", LineKind::Plain);

    const uint8_t crc = InBusyState([&] {
        return DoWriteCRC(statusText_, &statusLength_,
                          static_cast<uint32_t>(data_.m_ChecksumMode) & 0xFFu);
    });
    if (crc == 1) {
        ReportLibrary(LineKind::Error);
        FailDownload();
        return Stopped(Step::Checksum, crc);
    }
    programming.AllDone();
    if (crc == ORVEL_RESULT_PAGE0_KEPT) {
        // The file put nothing into page 0, so it was not erased: the word there stays valid for
        // the unchanged page, and writing over it would damage it.
        result_.page0Kept = true;
        Line(kPage0KeptLine, LineKind::Plain);
    } else {
        Line("      Writing Checksum ok", LineKind::Success);
    }
    view_.AddPrompt(Prompt::Reset);
    view_.EnableButton(kIdFlash, false);
    view_.EnableButton(kIdConfigure, true);
    view_.EnableButton(kIdStart, true);
    return Finished();
}

SequenceResult DownloadSequences::ResetTarget() {
    if (Busy()) {
        return {};
    }
    if (data_.m_Online == 0) {
        return {};
    }
    RunGuard guard(*this);
    view_.StepBegins(Step::Reset);
    Line("      Send reset to kernel", LineKind::Plain);
    const uint8_t result = InBusyState([&] { return DoResetKernel(statusText_, &statusLength_); });
    ReportLibrary(result == 0 ? LineKind::Success : LineKind::Error);
    Line("  For new download", LineKind::Plain);
    Line("  ", LineKind::Plain);
    ReturnToStart();
    view_.EnableButton(kIdReadIdentifier, false);
    return result == 0 ? Finished() : Stopped(Step::Reset, result);
}

SequenceResult DownloadSequences::ReadTargetIdentifier() {
    if (Busy()) {
        return {};
    }
    RunGuard guard(*this);
    view_.StepBegins(Step::ReadId);
    Line("  Reading identifiers...", LineKind::Plain);
    uint8_t data[5] = {};
    const uint8_t result =
        InBusyState([&] { return ReadByIdentifier(statusText_, &statusLength_, 0, data); });
    if (result != 0) {
        ReportLibrary(LineKind::Error);
        return Stopped(Step::ReadId, result);
    }
    Line(Format("      Identifier %.2X: %.2X %.2X %.2X %.2X %.2X", 0u, unsigned{data[0]},
                unsigned{data[1]}, unsigned{data[2]}, unsigned{data[3]}, unsigned{data[4]}),
         LineKind::Success);
    std::array<uint8_t, 5> bytes{};
    std::copy(std::begin(data), std::end(data), bytes.begin());
    connection_.identity = IdentityOf(bytes); // the record stores what was read
    SequenceResult done = Finished();
    done.identifier = bytes;
    return done;
}

SequenceResult DownloadSequences::IdentifyTarget() {
    if (Busy() || data_.m_Online == 0) {
        return {};
    }
    RunGuard guard(*this);
    if (!ReadIdentity()) {
        return Stopped(Step::TargetCheck, 1);
    }
    return Finished();
}

bool DownloadSequences::ReadIdentity() {
    // The library's box would say "Download aborted." of a read whose failure ends nothing.
    const bool wasMuted = orvel::platform::MuteNotices(true);
    std::array<uint8_t, 5> data{};
    uint8_t result =
        InBusyState([&] { return ReadByIdentifier(statusText_, &statusLength_, 0, data.data()); });
    if (callAborted_) {
        orvel::platform::MuteNotices(wasMuted);
        return false;
    }
    if (result == 0) {
        connection_.identity = IdentityOf(data);
        Line("      Target " + IdentityText(*connection_.identity) + " (supplier:function:variant)",
             LineKind::Success);
    } else {
        Line("      Target identification not read", LineKind::Plain);
    }
    if (readSerial_) {
        data = {};
        result = InBusyState(
            [&] { return ReadByIdentifier(statusText_, &statusLength_, 1, data.data()); });
        if (callAborted_) {
            orvel::platform::MuteNotices(wasMuted);
            return false;
        }
        if (result == 0) {
            connection_.serial = SerialOf(data);
            Line("      Target serial number " + SerialText(*connection_.serial),
                 LineKind::Success);
        } else {
            Line("      Target serial number not read: the kernel does not answer identifier 1",
                 LineKind::Plain);
        }
    }
    orvel::platform::MuteNotices(wasMuted);
    return true;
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
