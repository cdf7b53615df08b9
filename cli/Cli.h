// quillmark-cli: the download sequences of Quillmark from a terminal, for scripts and production
// lines. The commands, their options and exit codes.
#pragma once

#include "runs/Outcome.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CAppData;

namespace quill::cli {

// The exit codes, documented in --help and cli/README.md, are the runs' outcome codes.
using runs::ExitCode;
using runs::kExitAborted;
using runs::kExitChecksumFailed;
using runs::kExitEraseFailed;
using runs::kExitImportRefused;
using runs::kExitNoDongle;
using runs::kExitNoTarget;
using runs::kExitOk;
using runs::kExitProgramFailed;
using runs::kExitRecordFailed;
using runs::kExitTargetCommandFailed;
using runs::kExitUsage;
using runs::kExitWrongTarget;

struct Options {
    std::string command;
    std::string hexFile;
    std::optional<int> checksum; // 0 calc, 1 dev, 2 file
    std::optional<int> nad;
    bool yes = false;
    bool readSerial = false;  // --read-serial: also LIN identifier 1 after the connect
    std::string expectTarget; // --expect-target SUPPLIER:FUNCTION[:VARIANT]
    std::string unit;         // --unit: the serial number the operator scanned
    std::string batch;        // --batch: shared by runs that belong together (a gang's)
    bool reset = false;
    bool quiet = false;
    bool trace = false;
    std::vector<std::string> records; // --record, repeatable; QUILL_RECORD when none is given
    std::string outbox;
    std::string station;
    std::vector<std::pair<std::string, std::string>> meta;
    std::string settings;
    // history
    std::optional<std::string> since, until, result, hexSha256, imageSha256;
    // --dongle: a serial or a port path; the dongle to open, or for history the runs to show
    std::optional<std::string> dongle;
    std::string format; // table, csv, json or html (report); empty: table on a terminal, else json
    std::string by;     // report: --by station|dongle|file|day|target|hour|shift; empty: none
    std::string shifts = "06:00,14:00,22:00"; // report --shifts: each shift's start, UTC
    std::optional<double> minYield;           // report --min-yield, percent
    bool help = false;
    bool version = false;
    std::vector<std::string> dongles;     // --dongles: "all", or serials and port paths
    int attempts = 1;                     // --attempts (flash)
    bool attemptsGiven = false;           // --attempts was given, even as 1
    bool json = false;                    // --json: the event stream on standard output
    std::optional<uint32_t> base;         // --base: the file is a raw binary loaded there
    std::string stationRole, auditorRole; // line-setup: --station-role, --auditor-role
    bool takeRole = false;                // line-setup: --take-role
    bool retireSharedRole = false;        // line-setup: --retire-shared-role
    std::string from;                     // sync: --from, a station database to copy
    std::string recipe;                   // flash: --recipe, the file that names the firmware
};

// False with `error` for anything the command line gets wrong.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);
std::string HelpText();

struct Io {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool outTerminal = false; // may draw the progress bar
    int answerFd = -1;        // a terminal that answers the user-NAD question, or -1
};

// One run of a parsed command line with the settings record `data`.
int Run(const Options& options, CAppData& data, const Io& io);

// The whole program: arguments, signal handlers, the run.
int Main(int argc, char** argv);

} // namespace quill::cli
