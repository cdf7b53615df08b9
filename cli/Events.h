// The event stream of --json: standard output carries JSON lines only, one object per event,
// each with "v", "event", "time" and, for a run, its "run_id". docs/events.schema.json describes
// them; a gang's parent reads its children's events and passes them on with their dongle.
#pragma once

#include "records/Stores.h"
#include "runs/gang/Gang.h"
#include "sequences/LineKind.h"
#include "sequences/SequenceView.h"

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quill::runs {
class RunSession;
struct HexFileFacts;
} // namespace quill::runs

namespace quill::cli {

using Json = nlohmann::ordered_json;

using runs::kEventVersion;

// "plain", "success", "error"; "notice" for the library's message boxes.
std::string_view LineKindName(LineKind kind);

// What the start event tells of the run's input file, read once.
struct StartFacts {
    std::optional<std::string> file; // as given
    std::optional<std::string> sha256;
    std::optional<std::string> format; // "Intel HEX", "Motorola S-record", "ELF"
    std::optional<int> pages;          // pages to erase and write
};
// Reads `path` (at most the largest firmware file) for the start event's format and pages; what
// cannot be read is left out. The hash is the record's, of the file named.
StartFacts ReadStartFacts(const std::string& given, const std::string& path);

// One object as a line: texts that are not UTF-8 show U+FFFD, never broken JSON.
std::string EventLine(const Json& event);

class Events {
  public:
    // `write` takes each line (with its line end); nothing is written while `on` is false.
    Events(bool on, std::function<void(std::string_view)> write);

    bool On() const { return on_; }

    // The run whose events follow: each carries its run id, and the first of each attempt is
    // preceded by "start", made by `start`. nullptr: events of no run.
    void AttachRun(const runs::RunSession* session, std::function<Json()> start);
    // The run's next attempt (a new run id): the next event starts it again.
    void NextAttempt() {
        started_ = false;
        resulted_ = false;
    }

    // "v", "event", "time", "run_id", then `fields` in their order.
    void Emit(std::string_view event, const Json& fields = Json::object());

    void Phase(std::string_view step);
    void Progress(const PageFigures& figures);
    void Line(std::string_view kind, std::string_view utf8);
    // The run's end: the record as closed, the delivery to the stores (nullptr: none) and the
    // exit code (1 where the target's run went well but a store could not take it), which the
    // event and the record in it both report, with its result word.
    void Result(const records::RunRecord& record, const records::Delivery* delivery, int exitCode);
    // The stream's end, as a gang's: the summary with the run's exit code and its one row, made of
    // its last result (a run without a result, such as list, has none).
    void Summary(int exitCode);

  private:
    Json Stamped(std::string_view event);

    bool on_;
    std::function<void(std::string_view)> write_;
    const runs::RunSession* session_ = nullptr;
    std::function<Json()> start_;
    bool started_ = false;
    bool starting_ = false;
    bool resulted_ = false; // this attempt's result was given
    std::string phase_;
    Json lastResult_; // the last result event, or null
};

// One dongle's row of a summary event, from its run's last result event (null: it has none, and
// the row says what `exitCode` means, for the `seconds` its process took).
Json SummaryRow(const Json& result, const std::string& serial, const std::string& port,
                int exitCode, double seconds);
// The summary event: the exit code of the whole and a row per dongle.
Json SummaryEvent(int exitCode, Json dongles, const Json& skipped = Json());

// Progress as lines, for output that shows no bar (a pipe, a rack's log): one per page, or one per
// 5 % where that is less often, each with the phase, page n of N and the time left.
class ProgressLines {
  public:
    // The line for `figures` in `phase` ("  program: page 3 of 64, 4%, 3:12 left"), or empty
    // when it is too soon for another, and at a phase's start (its status line says so).
    std::string Take(std::string_view phase, const PageFigures& figures);

  private:
    std::string phase_;
    int shown_ = 0; // the last 5 % step shown in this phase
};

// info's answer: the import's figures, the pages, the range check and the page-0 word of each
// checksum choice.
Json InfoFields(const runs::HexFileFacts& facts, bool inRange);

// A record as the stores hold it, as JSON (texts as Unicode).
Json RecordJson(const records::RunRecord& record);

} // namespace quill::cli
