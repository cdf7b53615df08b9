// The download sequences' view on a terminal: status lines become output lines, the progress bar
// a bar on the terminal, the user-NAD question a prompt (or --yes, or No without a terminal), and
// the event pump the place where Ctrl-C turns into the sequences' abort request. The buttons have
// no face here but keep their state, since the sequences save and restore it. The lines that tell
// the operator to click one of the window's buttons name the command to run instead, and none of
// them follows a failure (the error lines and the exit code say what happened).
#pragma once

#include "cli/Console.h"
#include "cli/Events.h"
#include "sequences/SequenceView.h"

#include <map>
#include <optional>
#include <string>

namespace quill::cli {

class TerminalView : public quill::SequenceView {
  public:
    // `answerFd`: where a terminal answers the question, or -1 when there is none. `events`: the
    // run's event stream, or nullptr.
    TerminalView(Console& console, bool assumeYes, int answerFd, Events* events = nullptr);
    ~TerminalView() override;
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    // SequenceView
    void AddStatusLine(std::string_view text, LineKind kind) override;
    void AddPrompt(Prompt prompt) override;
    void ClearStatusList() override {}
    void Repaint() override { ShowPendingPosition(); }
    std::vector<int> ButtonIds() const override;
    bool IsButtonEnabled(int id) const override;
    void EnableButton(int id, bool enabled) override;
    std::string ButtonText(int id) const override;
    void SetButtonText(int id, std::string_view text) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressPosition(int position) override;
    int ProgressLower() const override { return lower_; }
    int ProgressUpper() const override { return upper_; }
    int ProgressPosition() const override { return position_; }
    void SetProgressText(std::string_view text) override;
    void ShowSummary(const SummaryPanes& /*panes*/) override {}
    bool AskYesNo(std::string_view title, std::string_view text) override;
    void PumpEvents() override;
    void StepBegins(Step step) override;
    void PageProgressShown(const PageFigures& figures) override;

    // The answer to the user-NAD question, when it was asked in this run.
    std::optional<bool> NadAnswer() const { return nadAnswer_; }
    // The user NAD the question is about, for its event; -1: not known.
    void SetQuestionNad(int nad) { nad_ = nad; }

  private:
    bool Ask(std::string_view title, std::string_view text);
    void Show(std::string_view latin1, LineKind kind);
    // The prompt to reset the kernel waits for what comes next: a reset that follows at once
    // (--reset) makes it moot.
    void ShowHeldPrompt();
    void ShowPendingPosition();

    Console& console_;
    bool assumeYes_;
    int answerFd_;
    Events* events_;
    std::vector<int> order_;
    std::map<int, std::pair<std::string, bool>> buttons_; // text, enabled
    int lower_ = 0;
    int upper_ = 100;
    int position_ = 0;
    bool positionPending_ = false; // a new position waits for its text to be drawn with it
    bool stepFailed_ = false;      // an error line was shown since the step began
    std::optional<Prompt> heldPrompt_;
    std::optional<bool> nadAnswer_;
    int nad_ = -1;
    std::string answeredBy_;
    std::string step_; // the step under way, as its phase event names it
    ProgressLines progressLines_;
};

} // namespace quill::cli
