// How a run can end: every exit code with its result word, what it means, what kind of fault it
// is and whether another try may mend it. quillmark-cli's --help (and the man page made from it),
// the record, history's filter, the report and its views, the event schema and the Python package
// all take their words from this one table; runs/Outcome.h decides which row a run ends in.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quill::records {

// Scripts rely on these codes. A window run records the same code, so one history filter finds
// the runs of both.
enum ExitCode : int {
    kExitOk = 0,
    kExitRecordFailed = 1, // the run succeeded but a store could not take it
    kExitUsage = 2,
    kExitNoDongle = 3,
    kExitNoTarget = 4,
    kExitImportRefused = 5,
    kExitEraseFailed = 6,
    kExitProgramFailed = 7,
    kExitChecksumFailed = 8,
    kExitTargetCommandFailed = 9, // the reset request or the identifier read failed
    kExitWrongTarget = 10,        // the target is not the one the run expects; nothing erased
    kExitYieldBelow = 11,         // report --min-yield: the first-pass yield is below it
    kExitAborted = 130,
};

// Whose fault a run's end is, for the report: a unit that failed on a working fixture, the fixture
// itself (its dongle or link), an input or unit refused before anything was written, an abort.
enum class OutcomeClass { Passed, UnitDefect, FixtureFault, Refused, Aborted };
// Each class's name, in the enum's order, as a report or the Python package names it.
inline constexpr std::string_view kOutcomeClassNames[] = {"passed", "unit defect", "fixture fault",
                                                          "refused", "aborted"};
static_assert(std::size(kOutcomeClassNames) == static_cast<size_t>(OutcomeClass::Aborted) + 1,
              "one name per class");
constexpr std::string_view ClassName(OutcomeClass kind) {
    return kOutcomeClassNames[static_cast<size_t>(kind)];
}

struct OutcomeRow {
    int code;
    std::string_view word;      // the record's result word
    std::string_view eventWord; // the result word a result event with this code carries; empty:
                                // no run ends with this code
    OutcomeClass kind;
    bool retryable;           // another try from the connect may mend it
    std::string_view meaning; // --help's line
};

inline constexpr OutcomeRow kOutcomes[] = {
    {kExitOk, "ok", "ok", OutcomeClass::Passed, false, "success"},
    // The stores that took the run keep its own word, "ok": the run itself succeeded.
    {kExitRecordFailed, "record failed", "record failed", OutcomeClass::Passed, false,
     "the run succeeded but a --record store could not take it (a run queued for an unreachable "
     "line server is no failure); history, report or sync could not read the store or reach the "
     "server; history, report or info could not write its answer whole"},
    {kExitUsage, "usage", "", OutcomeClass::Refused, false,
     "usage error, or the file named by --settings cannot be read"},
    {kExitNoDongle, "no dongle", "no dongle", OutcomeClass::FixtureFault, true,
     "no dongle (not found, no access, or its status is not ready)"},
    {kExitNoTarget, "no target", "no target", OutcomeClass::UnitDefect, true,
     "no target (no boot kernel answers, or assigning the NAD failed)"},
    {kExitImportRefused, "import refused", "import refused", OutcomeClass::Refused, false,
     "import refused (unreadable file, bad record, data at the reserved word 0x7F8, or an address "
     "beyond 0x20000)"},
    {kExitEraseFailed, "erase failed", "erase failed", OutcomeClass::UnitDefect, true,
     "erase failed"},
    {kExitProgramFailed, "programming failed", "programming failed", OutcomeClass::UnitDefect, true,
     "programming or verify failed"},
    {kExitChecksumFailed, "checksum word failed", "checksum word failed", OutcomeClass::UnitDefect,
     true, "writing the page-0 checksum word failed"},
    {kExitTargetCommandFailed, "target command failed", "target command failed",
     OutcomeClass::UnitDefect, true, "the reset request or the identifier read failed"},
    {kExitWrongTarget, "wrong target", "wrong target", OutcomeClass::Refused, false,
     "wrong target: its identification differs from --expect-target, or its serial number "
     "(--read-serial) from --unit; nothing was erased"},
    // A verdict of report on the runs, never a run's own end: no record holds it.
    {kExitYieldBelow, "yield below", "", OutcomeClass::Refused, false,
     "report --min-yield: the first-pass yield of the selection is below the figure given"},
    {kExitAborted, "aborted", "aborted", OutcomeClass::Aborted, false,
     "aborted (Ctrl-C, SIGTERM, SIGHUP or SIGQUIT)"},
};

// The word for a code the table does not know (a gang child killed by a signal), and history's
// filter word for any failure: every result but those of class Passed and Aborted.
inline constexpr std::string_view kAnyFailureWord = "failed";

// Why a run that reached the target failed, the record's cause. A lost dongle is the fixture's
// fault whatever step it broke; the other causes are the unit's.
struct CauseRow {
    std::string_view word;
    OutcomeClass kind;
    std::string_view meaning;
};
inline constexpr CauseRow kCauses[] = {
    {"dongle lost", OutcomeClass::FixtureFault,
     "a driver call failed: the dongle went away or stopped taking bytes"},
    {"verify mismatch", OutcomeClass::UnitDefect,
     "the target answered, but a page's checksum differs from the file's"},
    {"target silent", OutcomeClass::UnitDefect,
     "the dongle stayed, the target or its bus did not answer as asked"},
};
enum class Cause { None, DongleLost, VerifyMismatch, TargetSilent };
// The cause's word; empty for None.
std::string_view CauseWord(Cause cause);

// The row of `code`; nullptr for a code the table does not know.
const OutcomeRow* OutcomeOfCode(int code);
// The row whose record word is `word`; nullptr for any other.
const OutcomeRow* OutcomeOfWord(std::string_view word);

// The record's result word for an exit code; kAnyFailureWord for a code the table does not know.
std::string_view ResultName(int code);

// Every result word of the table, in its order.
std::span<const std::string_view> ResultWords();

// Whether another try from the connect may mend a run that ended with `code`.
bool Retryable(int code);

// The class of a recorded run from its result word and cause: a known cause decides (a dongle
// lost mid-erase is the fixture's), else the result's row; an unknown word is a unit defect.
OutcomeClass ClassOf(std::string_view result, std::string_view cause = {});

// For SQL: the result words a record holds for a run of class Passed or Aborted, every other
// being a failure, as "'ok', 'aborted'"; the record word of `code` as "'ok'". The report's views
// and history's filter take them.
std::string SqlNoFailureWords();
std::string SqlResultWord(int code);

} // namespace quill::records
