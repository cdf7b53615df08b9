// The wording of the download sequences: progress figures, the summary panes, step names and the
// fixed status lines, kept apart from the sequences that use them.
#include "sequences/Sequences.h"

#include "config/AppData.h"
#include "platform/Driver.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace quill {

// Formats into a fixed buffer, so longer texts are cut to 511 characters. vsnprintf returns the
// length the whole text would have had, hence the min; a formatting error gives an empty string.
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return {};
    }
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

PageFigures PageProgressFigures(int done, int total, int64_t elapsedMs, int after) {
    PageFigures f;
    if (total <= 0) {
        return f;
    }
    const int steps = total + std::max(after, 0);
    const int stepsDone = std::clamp(done, 0, steps);
    f.total = total;
    f.done = std::min(stepsDone, total);
    f.percent = static_cast<int>(int64_t{stepsDone} * 100 / steps);
    if (stepsDone > 0 && stepsDone < steps && elapsedMs >= 0) {
        f.secondsLeft = (elapsedMs * (steps - stepsDone) / stepsDone + 999) / 1000;
    }
    return f;
}

std::string PageProgressText(int done, int total, int64_t elapsedMs, int after) {
    const PageFigures f = PageProgressFigures(done, total, elapsedMs, after);
    if (f.total == 0) {
        return {};
    }
    std::string text = Format("%d%%  page %d of %d", f.percent, f.done, f.total);
    if (f.secondsLeft >= 0) {
        text += Format("  %lld:%02lld left", static_cast<long long>(f.secondsLeft / 60),
                       static_cast<long long>(f.secondsLeft % 60));
    }
    return text;
}

// Fills the panes by position from the current settings and connection state; the baud rate is
// fixed text. ConnectTarget calls for a new summary after it changes that state.
SummaryPanes BuildSummary(const CAppData& data) {
    SummaryPanes panes;
    panes[0] = data.m_VersionText;
    panes[1] = data.m_Program != 0 ? " Program " : " no Program";
    panes[2] = data.m_Verify != 0 ? " Verify " : " no Verify ";
    switch (data.m_Communication) {
    case 1:
        panes[3] = " Communication: USB";
        break;
    case 2:
        panes[3] = " Communication: COM";
        break;
    default:
        panes[3] = " Communication: none";
        break;
    }
    panes[4] = data.m_Online != 0 ? " Mode: online" : " Mode: offline";
    panes[5] = " 19200 Baud";
    std::string chip = " Zorva K3";
    if (data.m_CpuLetter != 0) {
        chip.push_back(data.m_CpuLetter); // a zero letter would end the text, as %c does
    }
    chip += Format("  V:%.2X", unsigned{data.m_ChipVersion});
    panes[6] = chip;
    return panes;
}

// There is no default case, so a compiler's switch warning can point out a step added without a
// name. A value outside the enum falls through to the last return.
std::string_view StepName(Step step) {
    switch (step) {
    case Step::None:
        return "none";
    case Step::Connect:
        return "connect";
    case Step::Import:
        return "import";
    case Step::RangeCheck:
        return "range check";
    case Step::Erase:
        return "erase";
    case Step::Program:
        return "program";
    case Step::Checksum:
        return "checksum";
    case Step::Reset:
        return "reset";
    case Step::ReadId:
        return "read-id";
    case Step::TargetCheck:
        return "target check";
    }
    return "none";
}

std::string_view OpenFailureLine(orvel::platform::OpenCause why) {
    using orvel::platform::OpenCause;
    switch (why) {
    case OpenCause::kNotAttached:
    case OpenCause::kNoUsb: // no bus to search: to the operator, nothing is attached
        return "      No USB-Dongle attached: plug it in";
    case OpenCause::kNoPermission:
        return "      No permission for the USB-Dongle: install the udev rule (Help, F1)";
    case OpenCause::kInUse:
        return "      USB-Dongle in use by another program";
    case OpenCause::kOpened:
    case OpenCause::kOther:
        break;
    }
    return {};
}

// The variant is a character, not a number: '1' selects K31, while a zero byte ends up as unknown.
std::string_view ConnectedLine(char variant) {
    switch (variant) {
    case '0':
        return "     Connected to Zorva K30";
    case '1':
        return "     Connected to Zorva K31";
    case '2':
        return "     Connected to Zorva K32";
    default:
        return "     Connected to unknown";
    }
}

std::string ChecksumText(int32_t mode) {
    return std::string(config::ChecksumModeText(mode));
}

} // namespace quill
