// Connecting the dongle and the target, resetting it and reading who it is.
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

} // namespace quill
