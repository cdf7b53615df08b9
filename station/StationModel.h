// What the station window shows, without a widget: a slot per dongle in the fixture's order, the
// units scanned into them, each run's state and result, the shift's counts and its last results.
// The window draws it; the runs feed it their children's events.
#pragma once

#include "records/Outcomes.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quill::station {

// A barcode longer than this is no unit's serial (a scanner that ran on, or a pasted text).
inline constexpr size_t kMaxScan = 64;
// The shift's list keeps this many results, the latest first.
inline constexpr size_t kKeptResults = 20;
// More tiles than a fixture has is a mistake of the bus listing; the rest are left out.
inline constexpr size_t kMaxSlots = 64;

struct Dongle {
    std::string serial;
    std::string port;
};

enum class SlotState {
    Idle,         // no unit yet (scans on), or ready (scans off)
    Ready,        // a unit scanned, waiting for Start
    Running,      // its run is under way
    Passed,       // the last run's result stays until a new scan
    Failed,       // the unit failed or was refused
    FixtureFault, // the dongle or the bus failed, not the unit
    Aborted,
};
std::string_view StateName(SlotState state); // "idle", "ready", "running", "PASS", ...

struct Slot {
    int number = 0; // 1-based, in port order
    Dongle dongle;
    bool present = true;    // attached now; a slot pulled mid-run stays until its run ends
    std::string unit;       // scanned
    std::string targetUnit; // identifier 1 as read from the target
    SlotState state = SlotState::Idle;
    std::string phase;
    int page = 0;
    int pages = 0;
    int percent = -1;
    int64_t secondsLeft = -1;
    int attempt = 0;
    int exitCode = 0;
    std::string result; // the result word
    std::string cause;
    std::string message;
    std::string runId;
    std::string runKey;    // the shift's name of the unit when none is known
    bool finished = false; // the current run's last result came, or its child ended

    // The unit as the shift counts it: the target's serial, else the scan, else the run.
    std::string UnitKey() const;
    // The unit as people read it: the scan, else the target's serial; empty: none known.
    std::string UnitShown() const;
};

struct ResultLine {
    std::string time; // local HH:MM:SS, from the caller
    int slot = 0;
    std::string unit;
    std::string text; // "PASS", "FAIL programming failed (verify mismatch)", ...
    SlotState state = SlotState::Passed;
};

struct Shift {
    int units = 0;  // units with a real attempt (passed or a unit defect)
    int passed = 0; // of them, their last real attempt passed
    int failed = 0;
    int firstPass = 0; // their first real attempt passed
    int fixtureFaults = 0;
    int refused = 0;
    int aborted = 0;
    // First-pass yield in percent; nullopt before any unit.
    std::optional<double> FirstPassYield() const;
};

class StationModel {
  public:
    // Scans on: a slot runs only with a unit scanned into it. Off: every present slot runs.
    void SetScans(bool on) {
        scans_ = on;
        ++changes_;
    }
    bool Scans() const { return scans_; }

    // The dongles attached now, in any order: slots are kept (their state with them) by port,
    // sorted in port order and numbered again; a dongle gone while idle loses its slot.
    void SetDongles(std::vector<Dongle> dongles);

    // A barcode: the next slot without a unit waiting gets it (its last result is cleared). False
    // with `error` for a scan that is empty, too long, not printable, already waiting in a slot,
    // or when every slot waits or runs.
    bool Scan(const std::string& text, std::string* error);
    // Takes the unit out of slot `number` (1-based), unless it runs.
    void Clear(int number);

    bool Running() const;
    // Whether Start has anything to run, and why not.
    bool CanStart(std::string* why = nullptr) const;
    // The slots that run now, each set Running; empty when none can.
    std::vector<Slot> Start();

    // What the run of the slot at `port` tells; a port without a slot is passed over.
    void Attempt(const std::string& port, int attempt);
    void Phase(const std::string& port, const std::string& phase);
    void Progress(const std::string& port, int page, int pages, int percent, int64_t secondsLeft);
    // A run's result (one per attempt): `lastAttempt` false while another attempt follows.
    void Result(const std::string& port, int exitCode, const std::string& word,
                const std::string& cause, const std::string& message,
                const std::string& targetSerial, const std::string& runId, bool lastAttempt,
                const std::string& time);
    // The slot's child ended (`killed` by a signal); passed over after the run's last result.
    // Without one, a refused setup (usage, no such file) fails the slot as refused, anything else
    // is a fixture fault; `why` is the child's last error line.
    void Ended(const std::string& port, int exitCode, bool killed, const std::string& why,
               const std::string& time);

    const std::vector<Slot>& Slots() const { return slots_; }
    const Shift& ShiftCounts() const { return shift_; }
    // Latest first.
    const std::deque<ResultLine>& LastResults() const { return last_; }
    // How many results were logged so far: changes whenever the list does.
    uint64_t Logged() const { return logged_; }
    // Changes with every call that may change what the tiles show: nothing to draw while it stays.
    uint64_t Changes() const { return changes_; }

  private:
    Slot* Find(const std::string& port);
    void Count(const Slot& s, records::OutcomeClass kind);
    void Log(const Slot& s, const std::string& time);
    // The slots of the dongles attached now; `results`: those of pulled dongles go too.
    void DropGone(bool results);

    bool scans_ = true;
    std::vector<Slot> slots_;
    Shift shift_;
    std::deque<ResultLine> last_;
    // Per unit of the shift: whether its first real attempt passed, and its last.
    struct UnitSeen {
        bool firstPassed = false;
        bool lastPassed = false;
    };
    std::map<std::string, UnitSeen> units_;
    std::vector<Dongle> pending_; // attached during a run: their slots come after it
    uint64_t runs_ = 0;           // names the units without a serial
    uint64_t logged_ = 0;
    uint64_t changes_ = 0;
};

// Port paths in the fixture's order: bus, then each port number as a number ("1-2" < "1-10").
bool PortBefore(const std::string& a, const std::string& b);

// The tile's state line: "running program: page 3 of 64, 0:41 left", "PASS", "FAIL wrong target".
std::string StateLine(const Slot& s);

} // namespace quill::station
