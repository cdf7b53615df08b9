// One run of a command, from its stamp to its record, for every front-end: the window, the
// command-line tool and each process of a gang assemble their runs here and nowhere else.
#pragma once

#include "records/Record.h"
#include "records/Stores.h"
#include "runs/Input.h"
#include "runs/Outcome.h"
#include "runs/Recipe.h"
#include "sequences/Sequences.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::runs {

struct RunSetup {
    std::string tool;    // "quillmark-cli 1.0.0", "Quillmark 1.0.0"
    std::string program; // the program's version banner (Latin-1)
    std::string command; // flash, connect, reset, read-id, dongle, list, info
    std::string station; // empty: the host name
    std::vector<std::pair<std::string, std::string>> meta;
    std::vector<std::string> stores; // none: nothing is recorded
    std::string outbox;              // the outbox for the line's servers among the stores
    bool hashInput = false;          // take the input (hash, copy) also when nothing is recorded
    // The target the run is for, SUPPLIER:FUNCTION[:VARIANT] in hex; empty: any. A text that is
    // not such refuses every run, so a mistyped order never flashes whatever is on the fixture.
    std::string expectTarget;
    bool readSerial = false; // every connect also reads the target's serial number
    std::string unit;        // the serial number the operator scanned; empty: none
    std::string batch;       // shared by the runs of one gang; empty: none
    // A recipe's run: its name and hash for the record, the firmware's hash it names (another
    // file is refused), and the per-unit data patched into each unit's image.
    std::string recipe;
    std::string recipeSha256;
    std::string firmwareSha256;
    std::vector<PatchPlace> patches;
    std::string counters; // the database of the station's counters
};

// Why `text` is not a target the guard can check, or empty when it is (or is empty).
std::string ExpectTargetError(std::string_view text);

// Why the target `facts` describe is not the one `setup` is for, naming both; empty: it is (or
// the run expects any).
std::string TargetRefusal(const RunSetup& setup, const ConnectionFacts& facts);

class RunSession {
  public:
    // Stamps the run: id, station, time, tool and program, library, backend.
    explicit RunSession(RunSetup setup);

    bool Recording() const { return !setup_.stores.empty(); }
    const RunSetup& Setup() const { return setup_; }

    // The firmware file the user named, with the checksum choice a download writes and, for a
    // raw binary, its base address. The file is taken once (read, hashed, turned into Intel HEX
    // where it is of another format) and InputPath() names what the import must read, so the
    // record's hash describes the bytes imported.
    void TakeInput(const std::string& path, int32_t checksumMode,
                   std::optional<uint32_t> base = std::nullopt);
    const std::string& InputPath() const { return inputPath_; }
    const Input& TakenInput() const { return input_; }
    // Why the file taken cannot be imported, found in its one reading: the notice the operator
    // sees (as the library would show it) and the reason on one line for the status list and the
    // record ("cannot read FILE: why", "Checksum failure in line 12"). Empty: nothing known
    // against it. A run refuses such a file before it opens the dongle.
    struct InputRefusal {
        std::string notice;
        std::string reason;
        bool aborted = false; // the reading was stopped by an abort, not refused
    };
    const InputRefusal& Refusal() const { return refusal_; }
    // Why the file taken is not the one the recipe names (its hash differs, or it could not be
    // read), naming both hashes; empty: it is, or the run has no recipe.
    std::string RecipeRefusal() const;

    // Per-unit data: each patch's value for the unit on the fixture (its serial, the counter's
    // value held for it, the run's time) written into the image the import reads, the record's
    // patches and image hash set. Once the target is identified; false with the line that says
    // why (no serial, no counter, a value that does not fit), and nothing is erased.
    bool PatchUnit(std::string* error);
    // The run ended: a counter value its unit took goes back when the unit failed.
    void EndUnit(bool passed, std::string* error);

    // Another try of the same run: a record of its own (id, time, duration) with the next
    // attempt number, the same input copy.
    void NextAttempt();

    // What the sequence `sequence` returned: its figures and the connection's facts go into the
    // record, and the outcome into its result. `aborted`: an abort was asked for meanwhile.
    // Step::TargetCheck takes IdentifyTarget's result and checks the target (CheckTarget).
    Outcome Take(Step sequence, const SequenceResult& result, bool aborted);
    // The connect's facts go into the record; when the target is not the one the run expects
    // (RunSetup::expectTarget, or a serial number other than the unit's), the run ends as
    // "wrong target" and the line that says why, naming both, is returned. Empty: go on.
    std::string CheckTarget(const ConnectionFacts& facts);
    // Whether this attempt is the unit's last: false before another attempt follows.
    void MarkLastAttempt(bool last) { record_.lastAttempt = last; }
    // Leaves the time since `from` (CLOCK_MONOTONIC), the pause before the next attempt, out of
    // this attempt's duration.
    void LeaveOutSince(const timespec& from);

    // The end of a run that ran no sequence (info, dongle, list): its exit code, the step that
    // failed ("" for none) and the message.
    void Conclude(int code, std::string_view failedStep = {}, std::string_view message = {});
    int ExitCode() const { return code_; }

    // The record as it stands, for facts the front-end adds itself (the dongle's identification
    // of `dongle`, import figures of `info`).
    records::RunRecord& Record() { return record_; }
    const records::RunRecord& Record() const { return record_; }
    void KeepImportFigures(const ImportFigures& figures);
    // The record as it would be closed now (duration, USB device), without committing it.
    records::RunRecord Ended() const;

    // Closes the record (duration, USB device) and commits it to every store; the line's servers
    // then wait in the outbox and are listed in the delivery for the caller to forward.
    records::Delivery Commit();
    // Commit, then forward to each of the line's servers now; `stop` ends a wait on a server.
    records::Delivery Deliver(records::Stop stop = {});
    // This attempt's record went to the stores (Commit or Deliver).
    bool Committed() const { return committed_; }

  private:
    void Stamp();
    void KeepFacts(const ConnectionFacts& facts);
    void Close();

    RunSetup setup_;
    records::RunRecord first_; // as stamped, before anything of an attempt
    records::RunRecord record_;
    timespec started_{};
    Input input_;
    std::string inputPath_;
    InputRefusal refusal_;
    int32_t checksumMode_ = 0;
    std::optional<uint64_t> counter_; // held for this unit over its attempts
    std::optional<int64_t> unixTime_;
    int code_ = kExitOk;
    bool committed_ = false;
};

// The record as the run's end reports it (the result event): the run's exit code and the result
// word of that code, one decision for both. A good run that a store could not take ends "record
// failed" with exit code 1, though the stores that took it keep it as it was committed.
records::RunRecord Reported(records::RunRecord record, int exitCode);

// The checksum choice as the record names it: calc, dev, file, or the settings' number.
std::string ChecksumName(int32_t mode);

} // namespace quill::runs
