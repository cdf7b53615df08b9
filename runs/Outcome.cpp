/*
 * Turns the result of a sequence into an exit code and the step that failed, and gives a code its
 * result word and cause. OutcomeOf settles the code, with CodeOf looking steps up in kStepCodes;
 * ResultName, Retryable and CauseOf then work from that code. Nothing is remembered between calls
 * apart from constant tables.
 */
#include "runs/Outcome.h"

#include "Orvel_Core.h"

#include <array>
#include <utility>

namespace quill::runs {
namespace {

constexpr std::pair<int, std::string_view> kResultNames[] = {
    {kExitOk, "ok"},
    {kExitRecordFailed, "record failed"},
    {kExitUsage, "usage"},
    {kExitNoDongle, "no dongle"},
    {kExitNoTarget, "no target"},
    {kExitImportRefused, "import refused"},
    {kExitEraseFailed, "erase failed"},
    {kExitProgramFailed, "programming failed"},
    {kExitChecksumFailed, "checksum word failed"},
    {kExitTargetCommandFailed, "target command failed"},
    {kExitWrongTarget, "wrong target"},
    {kExitAborted, "aborted"},
};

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

std::string_view ResultName(int code) {
    for (const auto& [known, name] : kResultNames) {
        if (known == code) {
            return name;
        }
    }
    return "failed";
}

std::span<const std::string_view> ResultWords() {
    // Built on the first call and static, so the returned span stays valid after the call.
    static const auto words = [] {
        std::array<std::string_view, std::size(kResultNames)> all{};
        for (size_t i = 0; i < all.size(); ++i) {
            all[i] = kResultNames[i].second;
        }
        return all;
    }();
    return words;
}

bool Retryable(int code) {
    return code == kExitNoDongle || code == kExitNoTarget || code == kExitEraseFailed ||
           code == kExitProgramFailed || code == kExitChecksumFailed ||
           code == kExitTargetCommandFailed;
}

std::string_view CauseOf(int exitCode, const SequenceResult& result) {
    switch (exitCode) {
    case kExitNoTarget:
    case kExitEraseFailed:
    case kExitProgramFailed:
    case kExitChecksumFailed:
    case kExitTargetCommandFailed:
        break;
    default:
        return {};
    }
    // Checked ahead of errorLine: a lost link is the cause even when a checksum status is there
    // too.
    if (result.linkFault) {
        return "dongle lost";
    }
    // The failure result is 1 whatever went wrong (callers rely on it), so the chief header names
    // the status of a page whose checksum on the target differs from the file's.
    if (result.errorLine == ORVEL_STATUS_CHECKSUM_MISMATCH ||
        result.errorLine == ORVEL_STATUS_PAGE0_CHECKSUM_MISMATCH) {
        return "verify mismatch";
    }
    return "target silent";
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
