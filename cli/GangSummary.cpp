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

bool KilledInItsRun(const GangChild& c) {
    return c.end.signal != 0 && !c.end.concluded;
}

// Why a dongle has no result: its process died before its run could close the device and
// write the record.
std::string LostRun(const GangChild& c) {
    return "killed by " + base::SignalName(c.end.signal) +
           " before its run ended: no result, no record";
}

// The cause a child's run recorded ("dongle lost", ...), or null.
Json CauseOf(const GangChild& c) {
    const Json& r = c.result;
    if (!r.is_object() || !r.contains("record") || !r["record"].is_object()) {
        return nullptr;
    }
    const Json& record = r["record"];
    return record.contains("cause") && record["cause"].is_string() ? record["cause"] : Json();
}

} // namespace

std::string Name(const GangMember& m) {
    return m.serial.empty() ? m.choice : m.serial;
}

std::string EndText(const GangChild& c) {
    if (c.end.signal != 0) {
        return "killed by " + base::SignalName(c.end.signal);
    }
    // The cause tells the fixture's fault from the unit's, in the table as in a single run.
    const Json cause = CauseOf(c);
    return std::string(runs::ResultName(c.end.code)) +
           (cause.is_string() ? ": " + Printable(cause.get<std::string>()) : "");
}

void Summary(const std::vector<GangChild>& children, bool rowsShown, Console& out) {
    for (const GangChild& c : children) {
        // The rows showed only the last line: the failures' lines in full, once.
        if (rowsShown && c.end.code != runs::kExitOk) {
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
    for (const GangChild& c : children) {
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
    for (const GangChild& c : children) {
        char tail[48];
        const double seconds = std::chrono::duration<double>(c.endTime - c.startTime).count();
        std::snprintf(tail, sizeof tail, "%4d  %7.1f s\n", c.end.code, seconds);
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

Json SummaryEvent(const std::vector<GangChild>& children, int code,
                  const std::vector<orvel::platform::UsbDongle>& skipped) {
    Json dongles = Json::array();
    for (const GangChild& c : children) {
        const double seconds = std::chrono::duration<double>(c.endTime - c.startTime).count();
        Json d = SummaryRow(c.result, c.member.serial, c.member.port, c.end.code, seconds);
        if (KilledInItsRun(c)) {
            d["message"] = LostRun(c);
        }
        dongles.push_back(d);
    }
    Json others = Json::array();
    for (const orvel::platform::UsbDongle& d : skipped) {
        others.push_back({{"serial", d.serial.empty() ? Json(nullptr) : Json(d.serial)},
                          {"port", d.port},
                          {"description", d.description}});
    }
    return cli::SummaryEvent(code, dongles, others);
}

} // namespace quill::cli::gang
