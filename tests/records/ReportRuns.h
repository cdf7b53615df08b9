// A line's week of downloads for the report's tests, the same every time: units tried up to three
// times, units whose serial was read and which were flashed again later, fixture faults (no
// dongle, a dongle lost) and wrong targets, units recorded before unit_run existed (each attempt a
// unit of its own), a unit whose retry falls on the next day, last_attempt set, unset and
// contradicted by a later attempt, runs without a duration, dongle, file or target, aborted runs,
// runs of other commands, and a station whose name is HTML.
#pragma once

#include "records/Record.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quill::records::test {

inline constexpr const char* kHostileStation = "<b>st&3</b>\"'";

inline std::vector<RunRecord> ReportRuns() {
    uint32_t seed = 20240501;
    const auto next = [&](uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    struct Failure {
        const char* result;
        const char* step;
        int exitCode;
    };
    static const Failure kFailures[] = {
        {"programming failed", "program", 7}, {"erase failed", "erase", 6},
        {"no target", "connect", 4},          {"checksum word failed", "checksum", 8},
        {"aborted", "program", 130},          {"no dongle", "connect", 3},
        {"wrong target", "identify", 10},
    };
    static const char* const kStations[] = {"st-1", "st-2", kHostileStation};
    static const char* const kShas[] = {
        "0423b2fea4ee16c5738b11e3a89ff8d479f02330606f42d3ec7e601b2541389f",
        "9d5e3a1c0b7f4e2d8a6c5b3f1e0d9c8b7a6f5e4d3c2b1a09f8e7d6c5b4a39281"};
    std::vector<RunRecord> runs;
    const auto stamp = [](int day, int second) {
        char text[40];
        std::snprintf(text, sizeof text, "2026-03-%02dT%02d:%02d:%02d.%03dZ",
                      2 + day + second / 86400, second % 86400 / 3600, second % 3600 / 60,
                      second % 60, (second * 7) % 1000);
        return std::string(text);
    };
    for (int u = 0; u < 90; ++u) {
        const int day = u % 5;
        int second = 6 * 3600 + u * 557 % 60000;
        if (u == 17) {
            second = 86400 - 40; // its retry is on the next day
        }
        const bool legacy = u % 9 == 4; // recorded before unit_run and last_attempt
        int attempts = 1 + (next(10) < 3 ? 1 + static_cast<int>(next(2)) : 0);
        const bool endsGood = next(10) < 8;
        if (u == 17 || u == 29) {
            attempts = 2; // across midnight; on another dongle
        }
        const std::string unitRun = NewRunId();
        const std::string station = kStations[u % 3];
        for (int a = 1; a <= attempts; ++a) {
            RunRecord r;
            r.time = stamp(day, second);
            r.tool = "quillmark-cli 1.0.0";
            r.command = "flash";
            r.result = "ok";
            r.exitCode = 0;
            if (a < attempts || !endsGood) {
                const Failure& f = kFailures[next(std::size(kFailures))];
                r.result = f.result;
                r.failedStep = f.step;
                r.exitCode = f.exitCode;
            }
            if (r.result == "erase failed" && u % 3 == 0) {
                r.cause = "dongle lost"; // the fixture's fault, whatever the step
            }
            if (u % 4 == 0) {
                // Read from the target: units 0, 40 and 80 are one unit flashed again, and so on.
                r.targetSerial = "SN" + std::to_string(u % 40);
            }
            if (u % 23 == 7 && r.result != "ok") {
                r.failedStep.reset(); // a failure that names no step
            }
            r.runId = NewRunId();
            r.station = station;
            r.attempt = a;
            if (u % 11 != 3) {
                r.hexSha256 = kShas[u % 2];
                r.hexFile = u % 4 < 2 ? "/srv/fw/ecu-a.hex" : "C:/fw/ecu b.hex";
            }
            if (u % 7 == 0) {
                r.backend = "sim";
                r.dongle = "Zorva LIN-Combi 2.3"; // no USB serial on the simulated bench
            } else if (u % 13 != 5) {
                r.backend = "usb";
                r.dongleSerial = "FT0" + std::to_string(u % 4);
                r.donglePort = "1-" + std::to_string(u % 4);
                if (u == 29 && a == 2) {
                    r.dongleSerial = "FT09"; // the operator moved it to another socket
                }
            }
            if (u % 6 != 1) {
                r.targetSupplier = "0012";
                r.targetFunction = u % 5 == 2 ? "0035" : "0034";
                r.targetVariant = u % 8 == 0 ? std::optional<std::string>() : "01";
            }
            if (u % 10 != 9) {
                r.durationS = 150 + next(90000) / 1000.0 + (r.result == "ok" ? 60 : 0);
            }
            if (!legacy) {
                r.unitRun = unitRun;
                // Some flashes leave last_attempt unset: the highest attempt is then the last.
                if (u % 5 != 1) {
                    r.lastAttempt = a == attempts;
                }
            }
            runs.push_back(r);
            second += 45;
        }
        // A unit marked done at attempt 2 whose stray attempt 3 failed: the mark decides.
        if (u == 41 && !legacy) {
            RunRecord stray = runs.back();
            stray.runId = NewRunId();
            stray.time = stamp(day, second + 45);
            stray.attempt = runs.back().attempt + 1;
            stray.result = "erase failed";
            stray.failedStep = "erase";
            stray.lastAttempt = false;
            runs.back().lastAttempt = true;
            runs.push_back(stray);
        }
        // Commands that are no download: never a unit.
        if (u % 15 == 2) {
            RunRecord other = runs.back();
            other.runId = NewRunId();
            other.command = u % 2 ? "info" : "connect";
            other.unitRun.reset();
            other.time = stamp(day, second + 90);
            runs.push_back(other);
        }
    }
    return runs;
}

} // namespace quill::records::test
