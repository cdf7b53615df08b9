// How a run ended, decided in one place for the window, quillmark-cli and the gang: the exit code,
// the result word the record stores and the step that failed.
#pragma once

#include "records/Outcomes.h"
#include "sequences/Sequences.h"

namespace quill::runs {

// The exit codes, result words and their classes are the record's table (records/Outcomes.h);
// the runs take them from there.
using records::ExitCode;
using enum records::ExitCode;
using records::ResultName;
using records::ResultWords;
using records::Retryable;

// Why a run that reached the target failed, as the record's cause (records::kCauses): the dongle
// lost when a driver call failed, a verify mismatch when the target answered but a page's
// checksum differs from the file's, else the target silent. None for a run that did not fail
// that way.
records::Cause CauseOf(int exitCode, const SequenceResult& result);

struct Outcome {
    int exitCode = kExitOk;
    Step failedStep = Step::None; // None: nothing failed
};

// The outcome of the sequence `sequence` (Step::Connect, Import for a download, Reset, ReadId)
// that returned `result`; `aborted` when an abort was asked for meanwhile, even if the call it
// was meant for had already ended. A sequence that did not start failed at its own first step.
Outcome OutcomeOf(Step sequence, const SequenceResult& result, bool aborted);

} // namespace quill::runs
