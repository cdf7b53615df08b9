// A run record of the tests: a download at `time` with that result, file hash and dongle
// (none: the simulated bench), at `station`.
#pragma once

#include "records/Record.h"

#include <optional>
#include <string>

namespace quill::records::test {

inline RunRecord SampleRun(const std::string& time, const std::string& result,
                           const std::string& sha, std::optional<std::string> serial,
                           const std::string& station) {
    RunRecord r;
    r.time = time;
    r.tool = "quillmark-cli 1.0.0";
    r.command = "flash";
    r.backend = serial ? "usb" : "sim";
    r.hexSha256 = sha;
    r.result = result;
    r.exitCode = result == "ok" ? 0 : 6;
    r.runId = NewRunId();
    r.station = station;
    r.dongleSerial = serial;
    r.donglePort = serial ? std::optional<std::string>("1-" + serial->substr(0, 1)) : std::nullopt;
    r.durationS = 1.5;
    return r;
}

} // namespace quill::records::test
