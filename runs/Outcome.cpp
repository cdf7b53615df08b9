#include "runs/Outcome.h"

namespace quill::runs {
namespace {

// The exit code of a sequence that stopped at a step.
constexpr std::pair<Step, int> kStepCodes[] = {
    {Step::None, kExitOk},
    {Step::Connect, kExitNoTarget},
    {Step::Import, kExitImportRefused},
    {Step::RangeCheck, kExitImportRefused},
    {Step::Erase, kExitEraseFailed},
    {Step::Program, kExitProgramFailed},
    {Step::Checksum, kExitChecksumFailed},
    {Step::Reset, kExitTargetCommandFailed},
    {Step::ReadId, kExitTargetCommandFailed},
    {Step::TargetCheck, kExitWrongTarget},
};

// A step without a row counts as kExitOk, so a new step that can fail needs its row in kStepCodes.
int CodeOf(Step step) {
    for (const auto& [known, code] : kStepCodes) {
        if (known == step) {
            return code;
        }
    }
    return kExitOk;
}

} // namespace

records::Cause CauseOf(int exitCode, const SequenceResult& result) {
    using records::Cause;
    switch (exitCode) {
    case kExitNoTarget:
    case kExitEraseFailed:
    case kExitProgramFailed:
    case kExitChecksumFailed:
    case kExitTargetCommandFailed:
        break;
    default:
        return Cause::None;
    }
    if (result.linkFault) {
        return Cause::DongleLost;
    }
    return result.checksumMismatch ? Cause::VerifyMismatch : Cause::TargetSilent;
}

Outcome OutcomeOf(Step sequence, const SequenceResult& result, bool aborted) {
    if (result.Ok()) {
        return {};
    }
    // For example, a reset that never started has stoppedAt None, so it fails at Step::Reset and
    // CodeOf gives 9.
    const Step failed = result.stoppedAt != Step::None ? result.stoppedAt : sequence;
    // An abort outranks the step's own code, but only after Ok() was ruled out: a sequence that
    // finished stays kExitOk even if an abort was asked for.
    if (result.aborted || aborted) {
        return {kExitAborted, failed};
    }
    // Connect stands for two codes: 3 when the dongle was not ready, otherwise the table's 4.
    if (result.stoppedAt == Step::Connect && !result.dongleReady) {
        return {kExitNoDongle, failed};
    }
    return {CodeOf(failed), failed};
}

} // namespace quill::runs
