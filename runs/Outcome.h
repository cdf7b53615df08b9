// How a run ended, decided in one place for the window, quillmark-cli and the gang: the exit code,
// the result word the record stores and the step that failed.
#pragma once

#include "sequences/Sequences.h"

#include <span>
#include <string_view>

namespace quill::runs {

// Documented in quillmark-cli's --help and cli/README.md; scripts rely on them. A window run
// records the same code, so one history filter finds the runs of both.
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
    kExitAborted = 130,
};

// The record's result word for an exit code; "failed" for a code the table does not know.
std::string_view ResultName(int code);

// Every result word a run can record, for a filter that must name one of them.
std::span<const std::string_view> ResultWords();

// Whether another try from the connect may mend a run that ended with `code`: only the dongle,
// the bus and the target fail that way; a refused file or an abort never do.
bool Retryable(int code);

// Why a run that reached the target failed, as the record's cause: "dongle lost" (a driver call
// failed: the dongle went away or stopped taking bytes), "verify mismatch" (the target answered,
// but a page's checksum differs from the file's), "target silent" (the dongle stayed, the
// target or its bus did not answer as asked). Empty for a run that did not fail that way.
std::string_view CauseOf(int exitCode, const SequenceResult& result);

struct Outcome {
    int exitCode = kExitOk;
    Step failedStep = Step::None; // None: nothing failed
};

// The outcome of the sequence `sequence` (Step::Connect, Import for a download, Reset, ReadId)
// that returned `result`; `aborted` when an abort was asked for meanwhile, even if the call it
// was meant for had already ended. A sequence that did not start failed at its own first step.
Outcome OutcomeOf(Step sequence, const SequenceResult& result, bool aborted);

} // namespace quill::runs
