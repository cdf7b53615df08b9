// What the download sequences need from a window: status lines, buttons, the progress bar, the
// summary panes, one question and the event pump. The main window implements it with widgets,
// tests with a recorder, the command-line tool with a terminal.
#pragma once

#include "sequences/LineKind.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

inline constexpr int kSummaryPanes = 7;
enum class Step; // sequences/Sequences.h

// The figures behind the progress bar's text (PageProgressText): pages done of the total, the
// percentage, and the seconds left at the pace so far (-1 until a page is done, and at the end).
struct PageFigures {
    int done = 0;
    int total = 0;
    int percent = 0;
    int64_t secondsLeft = -1;
};
using SummaryPanes = std::array<std::string, kSummaryPanes>;

// The lines that send the operator to one of the window's buttons: after a good download, and
// back at the start after a failure. A terminal says what to do from there instead.
enum class Prompt { Reset, HardwareReset };
inline constexpr std::string_view kResetPromptLine = "  Click >Reset< to reset kernel";
inline constexpr std::string_view kHardwareResetPromptLine =
    "  Press Reset on Hardware before click >Start<";
constexpr std::string_view PromptLine(Prompt prompt) {
    return prompt == Prompt::Reset ? kResetPromptLine : kHardwareResetPromptLine;
}

class SequenceView {
  public:
    virtual ~SequenceView() = default;

    // Texts are Latin-1 bytes.
    virtual void AddStatusLine(std::string_view text, LineKind kind) = 0;
    virtual void ClearStatusList() = 0;
    // A prompt, which a window shows as a plain line of its own.
    virtual void AddPrompt(Prompt prompt) { AddStatusLine(PromptLine(prompt), LineKind::Plain); }
    // Paints whatever changed at once, without waiting for the event loop.
    virtual void Repaint() = 0;

    // Ids of every push button in window order.
    virtual std::vector<int> ButtonIds() const = 0;
    virtual bool IsButtonEnabled(int id) const = 0;
    virtual void EnableButton(int id, bool enabled) = 0;
    virtual std::string ButtonText(int id) const = 0;
    virtual void SetButtonText(int id, std::string_view text) = 0;

    // A position outside the range shows as the nearest end.
    virtual void SetProgressRange(int lower, int upper) = 0;
    virtual void SetProgressPosition(int position) = 0;
    virtual int ProgressLower() const = 0;
    virtual int ProgressUpper() const = 0;
    virtual int ProgressPosition() const = 0;
    // A line of text on the bar; empty: none.
    virtual void SetProgressText(std::string_view text) = 0;

    virtual void ShowSummary(const SummaryPanes& panes) = 0;

    // A modal question with a warning icon and the answers Yes and No; true for Yes.
    virtual bool AskYesNo(std::string_view title, std::string_view text) = 0;

    // Handles every pending event (clicks, repaints) and returns.
    virtual void PumpEvents() = 0;

    // For a front-end that reports the run as it goes: a step of a sequence begins, and the
    // figures of each new bar text. A window shows both already through the lines and the bar.
    virtual void StepBegins(Step /*step*/) {}
    virtual void PageProgressShown(const PageFigures& /*figures*/) {}
};

} // namespace quill
