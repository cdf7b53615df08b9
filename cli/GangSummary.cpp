// A gang's end: the table for people and the summary event.
#include "cli/Console.h"
#include "cli/GangChild.h"
#include "records/Record.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace quill::cli::gang {

void Summary(const std::vector<Child>& children, bool rowsShown, std::FILE* people,
             std::FILE* err) {
    if (rowsShown) {
        // The rows showed only the last line: the failures' lines in full, once.
        for (const Child& c : children) {
            if (c.code == 0) {
                continue;
            }
            for (const std::string& line : c.errors) {
                std::fprintf(err, "%s: %s\n", Printable(Name(c.member)).c_str(), line.c_str());
            }
        }
        std::fflush(err);
    }
    size_t serialWidth = 6;
    size_t portWidth = 4;
    for (const Child& c : children) {
        serialWidth = std::max(serialWidth, Name(c.member).size());
        portWidth = std::max(portWidth, c.member.port.size());
    }
    const auto pad = [](std::string text, size_t width) {
        text.resize(std::max(width, text.size()), ' ');
        return text;
    };
    std::string table = pad("Serial", serialWidth + 2) + pad("Port", portWidth + 2) +
                        pad("Result", 24) + "Exit  Duration\n";
    for (const Child& c : children) {
        char tail[48];
        const double seconds = std::chrono::duration<double>(c.end - c.start).count();
        std::snprintf(tail, sizeof tail, "%4d  %7.1f s\n", c.code, seconds);
        table += pad(Printable(Name(c.member)), serialWidth + 2) +
                 pad(Printable(c.member.port.empty() ? "-" : c.member.port), portWidth + 2) +
                 pad(std::string(runs::ResultName(c.code)), 24) + tail;
    }
    std::fwrite(table.data(), 1, table.size(), people);
    std::fflush(people);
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
        d["result"] =
            r.is_object() && r.contains("result") ? r["result"] : Json(runs::ResultName(c.code));
        d["exit_code"] = c.code;
        d["failed_step"] = field("failed_step");
        d["message"] = field("message");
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
