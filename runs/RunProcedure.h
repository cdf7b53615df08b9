// The run procedure every front-end calls: connect, the target's identity and its check, the
// download with the unit's data, and the attempts with the pause between them. A front-end shows
// what happens (RunFront) and runs the sequences on its own view; the window's connect and
// download are two presses, the command-line tool's one run.
#pragma once

#include "records/Stores.h"
#include "runs/RunSession.h"
#include "sequences/Sequences.h"

#include <functional>
#include <string>

namespace quill::runs {

// What a front-end shows of a run, and whether an abort was asked for.
class RunFront {
  public:
    virtual ~RunFront() = default;

    // An abort was asked for since the step began (Ctrl-C); the sequences' own Abort button is
    // in their result.
    virtual bool AbortAsked() { return false; }
    // Runs one sequence call of `step` as the front-end runs its commands (focus, typed path);
    // plainly `call` by default.
    virtual SequenceResult RunStep(Step step, const std::function<SequenceResult()>& call);
    // The connect found no dongle.
    virtual void NoDongle() {}
    // The target is not the one the run is for; `why` names both (UTF-8). Nothing is erased.
    virtual void TargetRefused(const std::string& why) = 0;
    // The unit's data cannot go into its image (no serial, no counter, a value too wide).
    virtual void UnitRefused(const std::string& why) = 0;
    // The download ended with `result`, as the run's `code` says.
    virtual void Downloaded(const SequenceResult& result, int code) {
        (void)result;
        (void)code;
    }
    // A store's line about the run's record (UTF-8).
    virtual void StoreLine(const std::string& line) = 0;
    // Attempt `attempt` of `attempts` failed; the next starts again from the connect.
    virtual void Retrying(int attempt, int attempts) {
        (void)attempt;
        (void)attempts;
    }
    // An attempt that another follows, or that an abort in the pause ended, ended with `code`:
    // its record is delivered and its verdict shown.
    virtual void AttemptEnded(int code) { (void)code; }
    // The next attempt begins.
    virtual void NextAttempt() {}
};

class RunProcedure {
  public:
    RunProcedure(RunSession& session, RunFront& front) : session_(session), front_(front) {}

    // Connects (with the target's serial when the setup asks for it), reads the target's
    // identity and checks it: the exit code, kExitWrongTarget for a refused target.
    int Connect(DownloadSequences& sequences);
    // The target `sequences` are connected to, checked again before a download erases anything.
    int CheckConnected(const DownloadSequences& sequences);
    // The download of the taken input with the unit's data patched in; `reset` then resets the
    // target after a good download.
    int Download(DownloadSequences& sequences, bool reset);

    // Up to `attempts` runs of `attempt`, again from the connect after a retryable failure; the
    // pause between them (one second, abortable) is left out of the attempts' durations.
    int Attempts(int attempts, const std::function<int()>& attempt);
    // The abort came in the pause after an attempt had ended.
    bool AbortedBetweenAttempts() const { return betweenAttempts_; }

    // The attempt's record to every store, each store's line shown; `forward`: the line's
    // servers are reached now (`stop` ends a wait on one), else their runs wait in the outbox
    // for the front-end to forward.
    records::Delivery Deliver(bool forward, records::Stop stop = {});

  private:
    RunSession& session_;
    RunFront& front_;
    bool betweenAttempts_ = false;
};

} // namespace quill::runs
