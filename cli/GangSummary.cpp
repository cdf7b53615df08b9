// A gang's end: the table for people, the summary event, and which dongle's run left no record.
#include "base/Process.h"
#include "cli/CommandContext.h"
#include "cli/GangChild.h"
#include "records/Record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quill::cli::gang {
namespace {

bool KilledInItsRun(const Child& c) {
    return c.ended.signal != 0 && !c.ended.concluded;
}

// Why a dongle has no result: its process died before its run could close the device and
// write the record.
std::string LostRun(const Child& c) {
    return "killed by " + base::SignalName(c.ended.signal) +
           " before its run ended: no result, no record";
}

// The cause a child's run recorded ("dongle lost", ...), or null.
Json CauseOf(const Child& c) {
    const Json& r = c.result;
    if (!r.is_object() || !r.contains("record") || !r["record"].is_object()) {
        return nullptr;
    }
    const Json& record = r["record"];
    return record.contains("cause") && record["cause"].is_string() ? record["cause"] : Json();
}

} // namespace

std::string EndText(const Child& c) {
    if (c.ended.signal != 0) {
        return "killed by " + base::SignalName(c.ended.signal);
    }
    // The cause tells the fixture's fault from the unit's, in the table as in a single run.
    const Json cause = CauseOf(c);
    return std::string(runs::ResultName(c.ended.code)) +
           (cause.is_string() ? ": " + Printable(cause.get<std::string>()) : "");
}

void Summary(const std::vector<Child>& children, bool rowsShown, Console& out) {
    for (const Child& c : children) {
        // The rows showed only the last line: the failures' lines in full, once.
        if (rowsShown && c.ended.code != 0) {
            for (const std::string& line : c.errors) {
                out.Error(Printable(Name(c.member)) + ": " + line);
            }
        }
        if (KilledInItsRun(c)) {
            out.Error(std::string(kTool) + ": " + Printable(Name(c.member)) + ": " + LostRun(c));
        }
    }
    size_t serialWidth = 6;
    size_t portWidth = 4;
    size_t resultWidth = 38; // a long cause widens the column rather than pushing its row out
    for (const Child& c : children) {
        serialWidth = std::max(serialWidth, Printable(Name(c.member)).size());
        portWidth = std::max(portWidth, Printable(c.member.port).size());
        resultWidth = std::max(resultWidth, EndText(c).size());
    }
    const auto pad = [](std::string text, size_t width) {
        text.resize(std::max(width, text.size()), ' ');
        return text;
    };
    std::string table = pad("Serial", serialWidth + 2) + pad("Port", portWidth + 2) +
                        pad("Result", resultWidth + 2) + "Exit  Duration\n";
    for (const Child& c : children) {
        char tail[48];
        const double seconds = std::chrono::duration<double>(c.end - c.start).count();
        std::snprintf(tail, sizeof tail, "%4d  %7.1f s\n", c.ended.code, seconds);
        table += pad(Printable(Name(c.member)), serialWidth + 2) +
                 pad(Printable(c.member.port.empty() ? "-" : c.member.port), portWidth + 2) +
                 pad(EndText(c), resultWidth + 2) + tail;
    }
    if (out.OutputFailed()) {
        // Standard output went away (`| head`): the result of every dongle still shows.
        table.pop_back();
        out.Error(table);
    } else {
        out.Write(table);
    }
}

Json SummaryEvent(const std::vector<Child>& children, int code) {
    Json dongles = Json::array();
    for (const Child& c : children) {
        const Json& r = c.result;
        const auto field = [&](const char* key) {
            return r.is_object() && r.contains(key) ? r[key] : Json(nullptr);
        };
        const double seconds = std::chrono::duration<double>(c.end - c.start).count();
        Json d;
        d["serial"] = c.member.serial.empty() ? Json(nullptr) : Json(c.member.serial);
        d["port"] = c.member.port.empty() ? Json(nullptr) : Json(c.member.port);
        d["result"] = r.is_object() && r.contains("result") ? r["result"]
                                                            : Json(runs::ResultName(c.ended.code));
        d["exit_code"] = c.ended.code;
        d["failed_step"] = field("failed_step");
        d["cause"] = CauseOf(c);
        d["message"] = KilledInItsRun(c) ? Json(LostRun(c)) : field("message");
        d["run_id"] = field("run_id");
        d["duration_s"] =
            r.is_object() && r.contains("duration_s") ? r["duration_s"] : Json(seconds);
        dongles.push_back(d);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {{"v", kEventVersion},
            {"event", "summary"},
            {"time", records::UtcStamp(now)},
            {"exit_code", code},
            {"dongles", dongles}};
}

} // namespace quill::cli::gang
