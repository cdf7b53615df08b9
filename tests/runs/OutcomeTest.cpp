// The one table that turns what a sequence did into the run's exit code, result word and failed
// step, for the window and the command-line tool alike.
#include "runs/Outcome.h"

#include <gtest/gtest.h>

namespace quill::runs {
namespace {

// Feeds hand-built sequence results through OutcomeOf and checks the exit code, result word and
// failed step that come back, then checks which exit codes Retryable accepts. StoppedAt builds the
// result of a sequence that ran and halted at a given step; its defaults describe a dongle that
// answered and no abort, so a row spells out only what differs. Each table row pairs such a result
// with the step its sequence begins at and the caller's own abort flag.
SequenceResult StoppedAt(Step step, bool dongleReady = true, bool aborted = false) {
    SequenceResult r;
    r.ran = true;
    r.stoppedAt = step;
    r.dongleReady = dongleReady;
    r.aborted = aborted;
    return r;
}

TEST(OutcomeTest, EachWayARunEnds) {
    // Only `ran` is set; the other fields keep their defaults, and that combination must come out
    // as success with no failed step.
    SequenceResult ok;
    ok.ran = true;
    const SequenceResult notStarted; // something else ran: it failed at its own first step
    const struct {
        const char* name;
        // The first step of the sequence asked for. It becomes the failed step when the result
        // never ran: `notStarted` with Step::Reset reports Reset, while a result that stopped at
        // Program reports Program although its sequence is Import.
        Step sequence;
        SequenceResult result;
        // Separate from the result's own `aborted`; either one alone must give kExitAborted. A
        // stop at Erase with this flag set gives kExitAborted instead of kExitEraseFailed, yet the
        // failed step stays Erase.
        bool abortAsked;
        int code;
        const char* word;
        Step failed;
    } cases[] = {
        {"good download", Step::Import, ok, false, kExitOk, "ok", Step::None},
        {"no dongle", Step::Connect, StoppedAt(Step::Connect, false), false, kExitNoDongle,
         "no dongle", Step::Connect},
        {"no target", Step::Connect, StoppedAt(Step::Connect), false, kExitNoTarget, "no target",
         Step::Connect},
        {"bad file", Step::Import, StoppedAt(Step::Import), false, kExitImportRefused,
         "import refused", Step::Import},
        {"out of range", Step::Import, StoppedAt(Step::RangeCheck), false, kExitImportRefused,
         "import refused", Step::RangeCheck},
        {"erase", Step::Import, StoppedAt(Step::Erase), false, kExitEraseFailed, "erase failed",
         Step::Erase},
        {"program", Step::Import, StoppedAt(Step::Program), false, kExitProgramFailed,
         "programming failed", Step::Program},
        {"checksum", Step::Import, StoppedAt(Step::Checksum), false, kExitChecksumFailed,
         "checksum word failed", Step::Checksum},
        {"reset", Step::Reset, StoppedAt(Step::Reset), false, kExitTargetCommandFailed,
         "target command failed", Step::Reset},
        {"read-id", Step::ReadId, StoppedAt(Step::ReadId), false, kExitTargetCommandFailed,
         "target command failed", Step::ReadId},
        {"abort in the call", Step::Import, StoppedAt(Step::Program, true, true), false,
         kExitAborted, "aborted", Step::Program},
        // Ctrl-C after the call that would have seen it ended: still an abort, never a failure.
        {"abort after the call", Step::Import, StoppedAt(Step::Erase), true, kExitAborted,
         "aborted", Step::Erase},
        {"abort before the reset", Step::Reset, notStarted, true, kExitAborted, "aborted",
         Step::Reset},
        {"did not start", Step::Reset, notStarted, false, kExitTargetCommandFailed,
         "target command failed", Step::Reset},
    };
    for (const auto& c : cases) {
        const Outcome outcome = OutcomeOf(c.sequence, c.result, c.abortAsked);
        EXPECT_EQ(outcome.exitCode, c.code) << c.name;
        // The word is looked up from the code just returned, so a wrong exit code normally fails
        // this check too.
        EXPECT_EQ(ResultName(outcome.exitCode), c.word) << c.name;
        EXPECT_EQ(outcome.failedStep, c.failed) << c.name;
    }
}

// Both lists are written out by hand, so a new exit code goes unchecked here until it is added to
// one of them.
TEST(OutcomeTest, OnlyTheBusAndTheTargetAreRetried) {
    for (const int code : {kExitNoDongle, kExitNoTarget, kExitEraseFailed, kExitProgramFailed,
                           kExitChecksumFailed, kExitTargetCommandFailed}) {
        EXPECT_TRUE(Retryable(code)) << code;
    }
    for (const int code :
         {kExitOk, kExitRecordFailed, kExitUsage, kExitImportRefused, kExitAborted}) {
        EXPECT_FALSE(Retryable(code)) << code;
    }
}

// A lost dongle is the fixture's fault whatever step it broke; otherwise the result's row decides.
TEST(OutcomeTest, TheCauseDecidesWhoseFaultAFailureIs) {
    using records::OutcomeClass;
    const struct {
        const char* result;
        const char* cause;
        OutcomeClass kind;
    } cases[] = {
        {"erase failed", "dongle lost", OutcomeClass::FixtureFault},
        {"programming failed", "verify mismatch", OutcomeClass::UnitDefect},
        {"no target", "target silent", OutcomeClass::UnitDefect},
        {"no dongle", "", OutcomeClass::FixtureFault},
        {"wrong target", "", OutcomeClass::Refused},
        {"import refused", "", OutcomeClass::Refused},
        {"aborted", "", OutcomeClass::Aborted},
        {"ok", "", OutcomeClass::Passed},
        {"failed", "", OutcomeClass::UnitDefect}, // a word of an older window: some failure
    };
    for (const auto& c : cases) {
        EXPECT_EQ(records::ClassOf(c.result, c.cause), c.kind) << c.result << ", " << c.cause;
    }
    // What history and the views count as no failure: the words a record holds for them.
    EXPECT_EQ(records::SqlNoFailureWords(), "'ok', 'aborted'");
}

} // namespace
} // namespace quill::runs
