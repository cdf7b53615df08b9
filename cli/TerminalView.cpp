#include "cli/TerminalView.h"

#include "cli/Interrupt.h"
#include "sequences/Sequences.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace quill::cli {
namespace {

// The lines by which the download sequence marks its phases.
constexpr std::string_view kImportLine = "  Import HEX Data...";
constexpr std::string_view kEraseLine = "     Erasing ";
constexpr std::string_view kProgramLine = "      Programming ";
constexpr std::string_view kChecksumLine = "      Writing Checksum";
constexpr std::string_view kChecksumOkLine = "      Writing Checksum ok";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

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
    case Step::Done:
        return "done";
    case Step::Reset:
        return "reset";
    case Step::ReadId:
        return "read-id";
    }
    return "none";
}

TerminalView::TerminalView(Console& console, bool assumeYes, int answerFd)
    : console_(console), assumeYes_(assumeYes), answerFd_(answerFd) {
    // The main window's push buttons in window order, as after its start-up.
    for (const ButtonFace& face : kButtons) {
        order_.push_back(face.id);
        buttons_[face.id] = {face.startLabel, face.startEnabled};
    }
}

void TerminalView::BeginSequence(Step step) {
    step_ = step;
    errorLines_ = 0;
    lastError_.clear();
    summaryShown_ = false;
    importFigures_ = false;
    expectFigures_ = false;
}

void TerminalView::Follow(std::string_view text, LineKind kind) {
    if (expectFigures_) {
        // The line after the import line tells whether the import was taken.
        expectFigures_ = false;
        if (kind == LineKind::Success) {
            importFigures_ = true;
            step_ = Step::RangeCheck;
            return;
        }
    }
    if (text == kImportLine) {
        step_ = Step::Import;
        expectFigures_ = true;
    } else if (StartsWith(text, kEraseLine) && step_ == Step::RangeCheck) {
        step_ = Step::Erase;
    } else if (StartsWith(text, kProgramLine) && step_ == Step::Erase) {
        step_ = Step::Program;
    } else if (text == kChecksumLine && step_ == Step::Program) {
        step_ = Step::Checksum;
    } else if ((text == kChecksumOkLine || text == kPage0KeptLine) && step_ == Step::Checksum) {
        step_ = Step::Done;
    }
}

void TerminalView::AddStatusLine(std::string_view text, LineKind kind) {
    Follow(text, kind);
    if (kind == LineKind::Error) {
        ++errorLines_;
        lastError_ = Trimmed(text);
        console_.ErrorLatin1(text);
    } else {
        console_.StatusLatin1(text);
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
    console_.SetProgress(lower_, upper_, position_);
}

void TerminalView::SetProgressText(std::string_view text) {
    console_.SetProgressText(Latin1ToUtf8(text));
}

void TerminalView::ShowSummary(const SummaryPanes& /*panes*/) {
    summaryShown_ = true;
}

bool TerminalView::AskYesNo(std::string_view title, std::string_view text) {
    const std::string question = Latin1ToUtf8(title) + ": " + Latin1ToUtf8(text);
    if (assumeYes_) {
        console_.Status("  " + question + " yes (--yes)");
        nadAnswer_ = true;
        return true;
    }
    if (answerFd_ < 0) {
        console_.Error("quillmark-cli: " + question +
                       " answered No: no terminal to ask (--yes answers Yes)");
        nadAnswer_ = false;
        return false;
    }
    console_.Prompt(question + " [y/N] ");
    std::string answer;
    bool lineEnded = false;
    while (!Interrupted()) {
        pollfd p{answerFd_, POLLIN, 0};
        // poll, unlike a restarted read, returns at once when Ctrl-C arrives.
        const int ready = ::poll(&p, 1, 200);
        if (ready <= 0) {
            continue;
        }
        char c = 0;
        const ssize_t got = ::read(answerFd_, &c, 1);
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
    const bool yes = !Interrupted() && first != std::string::npos &&
                     (answer[first] == 'y' || answer[first] == 'Y');
    nadAnswer_ = yes;
    return yes;
}

void TerminalView::PumpEvents() {
    // Set again on every turn: entering the busy state clears the request for the next call.
    if (Interrupted()) {
        g_AbortRequested = 1;
    }
}

} // namespace quill::cli
