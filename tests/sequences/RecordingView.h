// A view that records what the sequences show, for headless tests.
#pragma once

#include "sequences/Sequences.h"

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quill::test {

// Stands in for the main window so that the sequences run without a user interface. Calls that
// change the display end up in public fields, and calls that query it answer from those same
// fields, so a test can prepare button states or queued answers, run a sequence and compare what
// it left behind. Lines, progress positions, progress texts and questions pile up in call order;
// the other fields hold the latest value or a count.
struct Line {
    std::string text;
    LineKind kind;
    bool operator==(const Line&) const = default;
};

class RecordingView : public SequenceView {
  public:
    struct Button {
        std::string text;
        bool enabled = true;
    };

    RecordingView() {
        // The main window's push buttons in window order, as after start-up.
        for (const ButtonFace& face : kButtons) {
            order.push_back(face.id);
            buttons[face.id] = {face.startLabel, face.startEnabled};
        }
    }

    void AddStatusLine(std::string_view text, LineKind kind) override {
        lines.push_back({std::string(text), kind});
    }
    void ClearStatusList() override {
        lines.clear();
        ++clears;
    }
    void Repaint() override { ++repaints; }
    std::vector<int> ButtonIds() const override { return order; }
    // at() throws std::out_of_range for an id that was not added, so a sequence that touches an
    // unknown button fails its test instead of quietly creating an entry.
    bool IsButtonEnabled(int id) const override { return buttons.at(id).enabled; }
    void EnableButton(int id, bool enabled) override { buttons.at(id).enabled = enabled; }
    std::string ButtonText(int id) const override { return buttons.at(id).text; }
    void SetButtonText(int id, std::string_view text) override {
        buttons.at(id).text = std::string(text);
    }
    void SetProgressRange(int lower, int upper) override {
        progressLower = lower;
        progressUpper = upper;
    }
    void SetProgressPosition(int position) override {
        progress = position;
        progressHistory.push_back(position);
    }
    int ProgressLower() const override { return progressLower; }
    int ProgressUpper() const override { return progressUpper; }
    int ProgressPosition() const override { return progress; }
    void SetProgressText(std::string_view text) override {
        progressText = std::string(text);
        progressTexts.push_back(progressText);
    }
    void ShowSummary(const SummaryPanes& panes) override {
        summary = panes;
        ++summaries;
    }
    // Each question takes one answer from the front of the queue. With the queue empty the reply
    // is No, so an unexpected question does not stall a run.
    bool AskYesNo(std::string_view title, std::string_view text) override {
        questions.push_back(std::string(title) + "|" + std::string(text));
        bool answer = answers.empty() ? false : answers.front();
        if (!answers.empty()) {
            answers.pop_front();
        }
        return answer;
    }
    // Lets a test act in the middle of a sequence's wait, for example press Abort while a library
    // call is still running.
    void PumpEvents() override {
        ++pumps;
        if (onPump) {
            onPump();
        }
    }

    // The map below sorts by id, so the window order needs a list of its own.
    std::vector<int> order;
    std::map<int, Button> buttons;
    std::vector<Line> lines;
    int clears = 0;
    int repaints = 0;
    int progressLower = 0;
    int progressUpper = 100;
    int progress = 0;
    std::vector<int> progressHistory;
    std::string progressText;
    std::vector<std::string> progressTexts;
    SummaryPanes summary;
    int summaries = 0;
    std::deque<bool> answers;
    std::vector<std::string> questions;
    int pumps = 0;
    std::function<void()> onPump;
};

} // namespace quill::test
