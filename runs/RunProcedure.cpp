#include "runs/RunProcedure.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace quill::runs {

SequenceResult RunFront::RunStep(Step, const std::function<SequenceResult()>& call) {
    return call();
}

int RunProcedure::Connect(DownloadSequences& sequences) {
    sequences.SetReadSerial(session_.Setup().readSerial);
    const SequenceResult connected =
        front_.RunStep(Step::Connect, [&sequences] { return sequences.ConnectTarget(); });
    const int code = session_.Take(Step::Connect, connected, front_.AbortAsked()).exitCode;
    if (code == kExitNoDongle) {
        front_.NoDongle();
    }
    if (code != kExitOk) {
        return code;
    }
    // An abort that came as the connect ended stops the run before the target is read.
    if (front_.AbortAsked()) {
        session_.Conclude(kExitAborted, StepName(Step::Connect));
        return kExitAborted;
    }
    const SequenceResult identified =
        front_.RunStep(Step::TargetCheck, [&sequences] { return sequences.IdentifyTarget(); });
    const int checked = session_.Take(Step::TargetCheck, identified, front_.AbortAsked()).exitCode;
    if (checked == kExitWrongTarget) {
        front_.TargetRefused(session_.Record().message.value_or(""));
    }
    return checked;
}

int RunProcedure::CheckConnected(const DownloadSequences& sequences) {
    const std::string why = session_.CheckTarget(sequences.Connection());
    if (why.empty()) {
        return kExitOk;
    }
    front_.TargetRefused(why);
    return kExitWrongTarget;
}

int RunProcedure::Download(DownloadSequences& sequences, bool reset) {
    // The unit is known now: its data goes into the image before anything is erased.
    if (std::string why; !session_.PatchUnit(&why)) {
        front_.UnitRefused(why);
        session_.Conclude(kExitImportRefused, StepName(Step::Import), why);
        return kExitImportRefused;
    }
    // Patched, the import reads another private file.
    const RunSession::InputRefusal& refusal = session_.Refusal();
    sequences.SetImportFile(session_.InputPath(), refusal.notice, refusal.reason);
    const SequenceResult result =
        front_.RunStep(Step::Import, [&sequences] { return sequences.DownloadImage(); });
    sequences.SetImportFile({});
    int code = session_.Take(Step::Import, result, front_.AbortAsked()).exitCode;
    front_.Downloaded(result, code);
    if (code == kExitOk && reset) {
        // An abort between the two stops the reset before it starts.
        code = front_.AbortAsked()
                   ? session_.Take(Step::Reset, SequenceResult{}, true).exitCode
                   : session_
                         .Take(Step::Reset,
                               front_.RunStep(Step::Reset,
                                              [&sequences] { return sequences.ResetTarget(); }),
                               front_.AbortAsked())
                         .exitCode;
    }
    return code;
}

int RunProcedure::Attempts(int attempts, const std::function<int()>& attempt) {
    for (int n = 1;; ++n) {
        const int code = attempt();
        if (!Retryable(code) || n >= attempts || front_.AbortAsked()) {
            return code;
        }
        front_.Retrying(n, attempts);
        // A moment for a dongle that was pulled and plugged in again to come back. The attempt's
        // record waits for it (an abort now makes it the unit's last), its duration does not.
        timespec pause{};
        clock_gettime(CLOCK_MONOTONIC, &pause);
        for (int i = 0; i < 10 && !front_.AbortAsked(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        session_.LeaveOutSince(pause);
        if (front_.AbortAsked()) {
            front_.AttemptEnded(code);
            betweenAttempts_ = true;
            return kExitAborted;
        }
        session_.MarkLastAttempt(false);
        front_.AttemptEnded(code);
        // Each attempt is a run record of its own (its own run id, time and duration); the
        // attempt number ties them together.
        session_.NextAttempt();
        front_.NextAttempt();
    }
}

records::Delivery RunProcedure::Deliver(bool forward, records::Stop stop) {
    records::Delivery delivery = forward ? session_.Deliver(stop) : session_.Commit();
    for (const std::string& line : delivery.lines) {
        front_.StoreLine(line);
    }
    return delivery;
}

} // namespace quill::runs
