#include "cli/TerminalView.h"

#include "base/Files.h"
#include "base/Terminal.h"
#include "cli/Interrupt.h"
#include "platform/Gate.h"
#include "sequences/Sequences.h"

#include <cerrno>

namespace quill::cli {
namespace {

// The lines of the download sequences that send the operator to one of the window's buttons, and
// what to do from a terminal instead.
struct ButtonPrompt {
    std::string_view window;
    std::string_view terminal;
};
constexpr ButtonPrompt kButtonPrompts[] = {
    {kResetPromptLine, "  Run `quillmark-cli reset` to reset the kernel"},
    {kHardwareResetPromptLine,
     "  Press Reset on the hardware, then run `quillmark-cli flash` again"},
};

// The terminal's words for a line of the window that names one of its buttons; the line itself
// when it names none.
std::string_view TerminalWording(std::string_view latin1) {
    for (const ButtonPrompt& prompt : kButtonPrompts) {
        if (latin1 == prompt.window) {
            return prompt.terminal;
        }
    }
    return latin1;
}

} // namespace

TerminalView::TerminalView(Console& console, bool assumeYes, int answerFd, Events* events)
    : console_(console), assumeYes_(assumeYes), answerFd_(answerFd), events_(events) {
    // The main window's push buttons in window order, as after its start-up.
    for (const ButtonFace& face : kButtons) {
        order_.push_back(face.id);
        buttons_[face.id] = {face.startLabel, face.startEnabled};
    }
}

TerminalView::~TerminalView() {
    // The run ends without a reset: the prompt stands, unless Ctrl-C ended it.
    if (!Interrupted()) {
        ShowHeldPrompt();
    }
}

void TerminalView::AddStatusLine(std::string_view text, LineKind kind) {
    ShowPendingPosition();
    ShowHeldPrompt();
    if (kind == LineKind::Error) {
        stepFailed_ = true;
    }
    const std::string_view wording = TerminalWording(text);
    if (wording != text && stepFailed_) {
        return; // the window's way back to its start is no advice after a failure here
    }
    if (text == kResetPromptLine) {
        heldPrompt_ = std::string(text);
        return;
    }
    Show(wording, kind);
}

void TerminalView::Show(std::string_view latin1, LineKind kind) {
    if (kind == LineKind::Error) {
        console_.ErrorLatin1(latin1);
    } else {
        console_.StatusLatin1(latin1, kind);
    }
}

void TerminalView::ShowHeldPrompt() {
    if (!heldPrompt_.empty()) {
        const std::string prompt = std::move(heldPrompt_);
        heldPrompt_.clear();
        Show(TerminalWording(prompt), LineKind::Plain);
    }
}

void TerminalView::StepBegins(Step step) {
    ShowPendingPosition();
    if (step == Step::Reset) {
        heldPrompt_.clear();
    }
    ShowHeldPrompt();
    stepFailed_ = false;
    if (events_ != nullptr) {
        events_->Phase(StepName(step));
    }
}

void TerminalView::PageProgressShown(const PageFigures& figures) {
    if (events_ != nullptr) {
        events_->Progress(figures);
    }
}

std::vector<int> TerminalView::ButtonIds() const {
    return order_;
}

bool TerminalView::IsButtonEnabled(int id) const {
    const auto it = buttons_.find(id);
    return it != buttons_.end() && it->second.second;
}

void TerminalView::EnableButton(int id, bool enabled) {
    buttons_[id].second = enabled;
}

std::string TerminalView::ButtonText(int id) const {
    const auto it = buttons_.find(id);
    return it != buttons_.end() ? it->second.first : std::string();
}

void TerminalView::SetButtonText(int id, std::string_view text) {
    buttons_[id].first = std::string(text);
}

void TerminalView::SetProgressRange(int lower, int upper) {
    // Drawn with the next position: the old one means nothing against a new range.
    lower_ = lower;
    upper_ = upper;
}

void TerminalView::SetProgressPosition(int position) {
    position_ = position;
    if (position_ <= lower_) {
        // Parked between phases: the bar goes at once.
        positionPending_ = false;
        console_.SetProgress(lower_, upper_, position_);
        return;
    }
    // The sequences put the figures of a new position on the bar right after it, and the window
    // paints both together when it next handles events. Drawn at once, the cells ran a page ahead
    // of the percentage beside them.
    positionPending_ = true;
}

void TerminalView::SetProgressText(std::string_view text) {
    positionPending_ = false;
    console_.SetProgress(lower_, upper_, position_, Latin1ToUtf8(text));
}

void TerminalView::ShowPendingPosition() {
    if (positionPending_) {
        positionPending_ = false;
        console_.SetProgress(lower_, upper_, position_);
    }
}

bool TerminalView::AskYesNo(std::string_view title, std::string_view text) {
    ShowPendingPosition();
    const bool yes = Ask(title, text);
    if (events_ != nullptr) {
        events_->Emit("question", {{"title", Latin1ToUtf8(title)},
                                   {"text", Latin1ToUtf8(text)},
                                   {"nad", nad_ >= 0 ? Json(nad_) : Json(nullptr)},
                                   {"answer", yes ? "yes" : "no"},
                                   {"answered_by", answeredBy_}});
    }
    return yes;
}

bool TerminalView::Ask(std::string_view title, std::string_view text) {
    const std::string question = Latin1ToUtf8(title) + ": " + Latin1ToUtf8(text);
    if (assumeYes_) {
        answeredBy_ = "--yes";
        console_.Status("  " + question + " yes (--yes)");
        nadAnswer_ = true;
        return true;
    }
    if (answerFd_ < 0) {
        answeredBy_ = "no terminal";
        console_.Error("quillmark-cli: " + question +
                       " answered No: no terminal to ask (--yes answers Yes)");
        nadAnswer_ = false;
        return false;
    }
    answeredBy_ = "terminal";
    console_.Prompt(question + " [y/N] ");
    std::string answer;
    bool lineEnded = false;
    while (!Interrupted()) {
        // The wait, unlike a restarted read, returns at once when Ctrl-C arrives.
        const int ready = base::WaitForInput(answerFd_, 200);
        if (ready <= 0) {
            continue;
        }
        char c = 0;
        const long long got = base::ReadSome(answerFd_, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break; // end of input: No
        }
        if (c == '\n') {
            lineEnded = true;
            break;
        }
        if (answer.size() < 64) {
            answer.push_back(c);
        }
    }
    console_.EndPrompt(lineEnded);
    const size_t first = answer.find_first_not_of(" \t");
    if (Interrupted()) {
        answeredBy_ = "interrupted";
    }
    const bool yes = !Interrupted() && first != std::string::npos &&
                     (answer[first] == 'y' || answer[first] == 'Y');
    nadAnswer_ = yes;
    return yes;
}

void TerminalView::PumpEvents() {
    ShowPendingPosition();
    // Asked again on every turn: a Ctrl-C outlives the library call it interrupted, and entering
    // the busy state clears the request for the next call.
    if (Interrupted()) {
        orvel::platform::RequestAbort();
    }
}

} // namespace quill::cli
