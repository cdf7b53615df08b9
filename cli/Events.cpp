/*
 * Builds the JSON events of a run and writes each as one line through the callback given to
 * Events, and makes the plain-text progress lines for output without a bar. Phase, Progress, Line
 * and Result gather their fields and hand them to Emit, which stamps them and, for an attached
 * run, sends a start event first if the attempt has none yet. A run is therefore attached before
 * its events are sent. Result also keeps its fields, from which Summary later makes the closing
 * row through SummaryRow and SummaryEvent. The free functions supply the contents: facts about the
 * firmware file, a record as JSON, and the answer of info.
 */
#include "cli/Events.h"

#include "base/SafeOpen.h"
#include "hex/Firmware.h"
#include "records/Record.h"
#include "runs/Checksums.h"
#include "runs/HexFile.h"
#include "runs/Outcome.h"
#include "runs/RunSession.h"
#include "sequences/Sequences.h"

#include <bit>
#include <ctime>
#include <memory>
#include <vector>

namespace quill::cli {

std::string_view LineKindName(LineKind kind) {
    switch (kind) {
    case LineKind::Success:
        return "success";
    case LineKind::Error:
        return "error";
    case LineKind::Plain:
        // Plain leaves the switch, so a value outside the enum ends as "plain" too.
        break;
    }
    return "plain";
}

// `given` is only reported, `path` is what gets opened. A file that cannot be opened, fails while
// reading or is too large leaves just the name set.
StartFacts ReadStartFacts(const std::string& given, const std::string& path) {
    StartFacts facts;
    facts.file = given;
    std::string why;
    std::FILE* in = base::OpenRegularForReading(path, &why);
    if (in == nullptr) {
        return facts;
    }
    // Bounded like the firmware readers: a larger file is refused by the import anyway.
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    bool whole = true;
    while (true) {
        const size_t got = std::fread(block, 1, sizeof block, in);
        if (got == 0) {
            // fread returns 0 both at the end of the file and on an error; only ferror tells them
            // apart, and a partly read file must not be parsed.
            whole = std::ferror(in) == 0;
            break;
        }
        // Tested before the insert, so the buffer never grows past the limit; a file of exactly
        // the limit still passes.
        if (bytes.size() + got > orvel::hex::kMaxFirmwareFileBytes) {
            whole = false;
            break;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
    std::fclose(in);
    if (!whole) {
        return facts;
    }
    auto firmware = std::make_unique<orvel::hex::Firmware>();
    orvel::hex::ReadFirmware(bytes.data(), bytes.size(), *firmware);
    facts.format = std::string(orvel::hex::FormatName(firmware->format));
    // The format is reported even for a refused file, the page count only for an accepted one.
    if (firmware->refusal == orvel::hex::Refusal::None) {
        // One bit per page: a mask of binary 1011 gives 3 pages.
        facts.pages = std::popcount(firmware->figures.pages);
    }
    return facts;
}

std::string EventLine(const Json& event) {
    // Indent -1 keeps the object on one line, and line breaks inside texts are escaped, so the
    // added one is the only line end. The default error handler would throw on bad UTF-8.
    return event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ProgressLines::Take(std::string_view phase, const PageFigures& f) {
    // Zero pages at zero percent restarts the steps even under the same phase name, so a repeated
    // phase reports again from its beginning.
    if (phase != phase_ || (f.done == 0 && f.percent == 0)) {
        phase_ = std::string(phase);
        shown_ = 0;
    }
    // Where a page is more than 5 %, every page moves to another step.
    const int step = f.percent / 5;
    // With steps of 5 %, 4 % is step 0 and gives nothing, 5 % is step 1 and gives a line, 6 to 9 %
    // stay silent. A jump from 9 to 23 % gives one line, for step 4.
    if (f.total <= 0 || step <= shown_) {
        return {};
    }
    shown_ = step;
    std::string line = "  " + (phase_.empty() ? std::string("progress") : phase_) + ": ";
    line += phase_ == "checksum"
                ? std::string("done")
                : "page " + std::to_string(f.done) + " of " + std::to_string(f.total);
    line += ", " + std::to_string(f.percent) + "%";
    // A negative time means there is no estimate, and the part is left out; 65 seconds show as
    // "1:05 left".
    if (f.secondsLeft >= 0) {
        char left[32];
        std::snprintf(left, sizeof left, ", %lld:%02lld left",
                      static_cast<long long>(f.secondsLeft / 60),
                      static_cast<long long>(f.secondsLeft % 60));
        line += left;
    }
    return line;
}

Json InfoFields(const runs::HexFileFacts& facts, bool inRange) {
    namespace hex = orvel::hex;
    const hex::Figures& f = facts.figures;
    Json pages = Json::array();
    for (uint32_t p = 0; p < hex::kPageCount; ++p) {
        // A mask of 0x5 lists pages 0 and 2, and "pages" below is then 2.
        if ((f.pages >> p) & 1) {
            pages.push_back(p);
        }
    }
    Json words = Json::object();
    for (uint32_t choice = 0; choice < std::size(runs::kChecksumNames); ++choice) {
        uint32_t word = 0;
        hex::Page0Word(facts.page0.data(), facts.savedWord, choice, &word);
        words[std::string(runs::kChecksumNames[choice])] = word;
    }
    return {{"imported_bytes", f.importedBytes},
            {"pages", pages.size()},
            {"page_list", pages},
            {"highest_address", f.highestAddress},
            {"address_offset", f.addressOffset},
            {"in_range", inRange},
            {"page0_words", words}};
}

Json RecordJson(const records::RunRecord& record) {
    // The stores' own JSON line, so an event names every field as the record does.
    return Json::parse(records::RecordLine(record), nullptr, false);
}

Events::Events(bool on, std::function<void(std::string_view)> write)
    : on_(on), write_(std::move(write)) {}

void Events::AttachRun(const runs::RunSession* session, std::function<Json()> start) {
    session_ = session;
    start_ = std::move(start);
    // The next event then brings a start, and that start clears the result flag and the phase of
    // the run before.
    started_ = false;
}

Json Events::Stamped(std::string_view event) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Json e;
    e["v"] = kEventVersion;
    e["event"] = event;
    e["time"] = records::UtcStamp(now);
    if (session_ != nullptr) {
        // Read from the session at each event, so a new attempt's id is picked up without
        // attaching again.
        e["run_id"] = session_->Record().runId;
    }
    return e;
}

void Events::Emit(std::string_view event, const Json& fields) {
    if (!on_) {
        return;
    }
    // `starting_` keeps an event sent from within `start_` from asking for another start. A start
    // sent directly by the caller counts as well and is not doubled.
    if (session_ != nullptr && !started_ && !starting_ && event != "start") {
        // Every run's events begin with its start, whatever comes first.
        starting_ = true;
        Emit("start", start_ ? start_() : Json::object());
        starting_ = false;
    }
    if (event == "start") {
        started_ = true;
        resulted_ = false;
        phase_.clear();
    }
    Json e = Stamped(event);
    for (const auto& [key, value] : fields.items()) {
        // A field named like a stamped key replaces its value but keeps its place in the order.
        e[key] = value;
    }
    write_(EventLine(e));
}

void Events::Phase(std::string_view step) {
    phase_ = std::string(step);
    Emit("phase", {{"phase", phase_}});
}

void Events::Progress(const PageFigures& f) {
    Json fields;
    fields["phase"] = phase_.empty() ? Json(nullptr) : Json(phase_);
    fields["page"] = f.done;
    fields["pages"] = f.total;
    fields["percent"] = f.percent;
    fields["seconds_left"] = f.secondsLeft >= 0 ? Json(f.secondsLeft) : Json(nullptr);
    Emit("progress", fields);
}

void Events::Line(std::string_view kind, std::string_view utf8) {
    Emit("line", {{"kind", kind}, {"text", utf8}});
}

void Events::Result(const records::RunRecord& record, const records::Delivery* delivery,
                    int exitCode) {
    if (!on_ || resulted_ || session_ == nullptr) {
        return; // an abort in the pause after an attempt ends no run; list is no run here
    }
    resulted_ = true;
    // The event's words and its record's are the run's verdict, never two decisions.
    const Json r = RecordJson(runs::Reported(record, exitCode));
    Json fields;
    for (const records::RecordField& field : records::kRecordFields) {
        if (field.inResultEvent) {
            const std::string key(field.name);
            // A field the record lacks is written as null, so the set of keys stays the same from
            // result to result.
            fields[key] = r.is_object() && r.contains(key) ? r[key] : Json(nullptr);
        }
    }
    Json stores = Json::array();
    if (delivery != nullptr) {
        for (const records::StoreOutcome& s : delivery->stores) {
            stores.push_back({{"store", s.store}, {"did", records::StoreDidWord(s.did)}});
        }
    }
    fields["stores"] = stores;
    fields["record"] = r;
    Emit("result", fields);
    lastResult_ = fields;
    // The stamp is added only to Emit's own copy, so the run id is put in here for the summary
    // row.
    lastResult_["run_id"] = session_->Record().runId;
}

void Events::Summary(int exitCode) {
    if (!on_ || !lastResult_.is_object()) {
        return;
    }
    const auto text = [&](const char* key) {
        const Json& v = lastResult_[key];
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    const Json duration = lastResult_["duration_s"];
    Json row = SummaryRow(lastResult_, text("dongle_serial"), text("dongle_port"), exitCode,
                          duration.is_number() ? duration.get<double>() : 0.0);
    // Written past Emit: the summary gets no run id and cannot set off a start.
    write_(EventLine(SummaryEvent(exitCode, Json::array({row}))));
}

Json SummaryRow(const Json& r, const std::string& serial, const std::string& port, int exitCode,
                double seconds) {
    const bool has = r.is_object();
    const auto field = [&](const char* key) {
        // The lookup on a const object requires the key to exist, hence the test first.
        return has && r.contains(key) ? r[key] : Json(nullptr);
    };
    Json cause;
    if (has && r.contains("record") && r["record"].is_object() && r["record"].contains("cause") &&
        r["record"]["cause"].is_string()) {
        cause = r["record"]["cause"];
    }
    Json d;
    d["serial"] = serial.empty() ? Json(nullptr) : Json(serial);
    d["port"] = port.empty() ? Json(nullptr) : Json(port);
    // Without a result event the word comes from the exit code alone.
    d["result"] = has && r.contains("result") ? r["result"] : Json(runs::ResultName(exitCode));
    d["exit_code"] = exitCode;
    d["failed_step"] = field("failed_step");
    d["cause"] = cause;
    d["message"] = field("message");
    d["run_id"] = field("run_id");
    d["duration_s"] = has && r.contains("duration_s") ? r["duration_s"] : Json(seconds);
    return d;
}

Json SummaryEvent(int exitCode, Json dongles, const Json& skipped) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    Json e = {{"v", kEventVersion},
              {"event", "summary"},
              {"time", records::UtcStamp(now)},
              {"exit_code", exitCode},
              {"dongles", std::move(dongles)}};
    // Null leaves the key out, while an empty array is still written.
    if (!skipped.is_null()) {
        e["skipped"] = skipped;
    }
    return e;
}

} // namespace quill::cli
