// The station's slots, scans, results and shift counts; no widget, no process.
#include "station/StationModel.h"

#include <algorithm>
#include <cstdio>

namespace quill::station {
namespace {

// "1-2.10" as numbers, bus first; a part that is no number sorts as its text after them.
std::vector<long> PortNumbers(const std::string& port, bool* numeric) {
    std::vector<long> out;
    *numeric = true;
    // -1 means no digit since the last separator, which is how "-1", "1--2" and a trailing dot are
    // told from numbers; "1-2.10" ends as 1, 2, 10.
    long value = -1;
    for (const char c : port) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            // Stopping above a million keeps the next multiplication by ten far from overflow,
            // however many digits the name has.
            if (value > 1000000) {
                *numeric = false;
                return out;
            }
        } else if ((c == '-' || c == '.') && value >= 0) {
            out.push_back(value);
            value = -1;
        } else {
            *numeric = false;
            return out;
        }
    }
    if (value < 0) {
        *numeric = false;
    } else {
        out.push_back(value);
    }
    return out;
}

bool Printable(const std::string& text) {
    // Refuses control characters and DEL. Through unsigned char the bytes from 0x80 up pass, so a
    // scan may hold UTF-8; as a signed char they would be negative and refused.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u != 0x7F;
    });
}

std::string TimeLeft(int64_t seconds) {
    char text[32];
    // 125 seconds give "2:05 left"; there are no hours, so 3725 give "62:05 left".
    std::snprintf(text, sizeof text, "%lld:%02lld left", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

// The slot of `old`'s dongle and place as a new one: nothing of its last unit kept.
Slot Cleared(const Slot& old) {
    Slot s;
    s.number = old.number;
    s.dongle = old.dongle;
    s.present = old.present;
    return s;
}

} // namespace

std::string_view StateName(SlotState state) {
    switch (state) {
    case SlotState::Idle:
        return "idle";
    case SlotState::Ready:
        return "ready";
    case SlotState::Running:
        return "running";
    case SlotState::Passed:
        return "PASS";
    case SlotState::Failed:
        return "FAIL";
    case SlotState::FixtureFault:
        return "FIXTURE FAULT";
    case SlotState::Aborted:
        return "ABORTED";
    }
    return "idle";
}

bool PortBefore(const std::string& a, const std::string& b) {
    bool numericA = false;
    bool numericB = false;
    const std::vector<long> na = PortNumbers(a, &numericA);
    const std::vector<long> nb = PortNumbers(b, &numericB);
    // Mixed pairs put the numbered port first; comparing them as text instead could give an order
    // that goes round in a circle, which std::sort does not allow.
    if (numericA != numericB) {
        return numericA;
    }
    // As numbers 1-2 comes before 1-10, which as text it would not. Equal numbers written
    // differently, such as 1-2 and 1-02, fall through to the text, so only identical ports tie.
    if (numericA && na != nb) {
        return na < nb;
    }
    return a < b;
}

std::string Slot::UnitKey() const {
    // The serial read from the target wins over the scan. The prefixes keep a unit whose serial is
    // 7 apart from the unidentified unit of run 7, and without a serial each run counts as a unit
    // of its own.
    if (!targetUnit.empty()) {
        return "t:" + targetUnit;
    }
    if (!unit.empty()) {
        return "t:" + unit; // a scan is the serial the target should hold
    }
    return "r:" + runKey;
}

std::string Slot::UnitShown() const {
    // The other way round from UnitKey: the scan is shown even where the target answered with
    // another serial.
    return unit.empty() ? targetUnit : unit;
}

std::optional<double> Shift::FirstPassYield() const {
    if (units == 0) {
        return std::nullopt;
    }
    return 100.0 * firstPass / units;
}

std::string StateLine(const Slot& s) {
    switch (s.state) {
    case SlotState::Idle:
        return s.present ? "waiting for a unit" : "dongle unplugged";
    case SlotState::Ready:
        return "ready";
    case SlotState::Running: {
        std::string line = s.phase.empty() ? std::string("starting") : s.phase;
        // Attempt and Phase set pages to 0, so the page part is left out until progress arrives.
        if (s.pages > 0) {
            line += ": page " + std::to_string(s.page) + " of " + std::to_string(s.pages);
        }
        if (s.secondsLeft >= 0) {
            line += ", " + TimeLeft(s.secondsLeft);
        }
        return line;
    }
    case SlotState::Passed:
        return s.exitCode == 0 ? "PASS" : "PASS (" + s.result + ")";
    case SlotState::Failed:
    case SlotState::FixtureFault:
    case SlotState::Aborted: {
        std::string line = std::string(StateName(s.state));
        if (!s.result.empty() && s.state != SlotState::Aborted) {
            line += " " + s.result;
        }
        if (!s.cause.empty()) {
            line += " (" + s.cause + ")";
        }
        return line;
    }
    }
    return {};
}

// The pointer goes into slots_ and dies when DropGone replaces the vector; a null means no tile
// has the port.
Slot* StationModel::Find(const std::string& port) {
    for (Slot& s : slots_) {
        if (s.dongle.port == port) {
            return &s;
        }
    }
    return nullptr;
}

void StationModel::SetDongles(std::vector<Dongle> dongles) {
    ++changes_;
    std::sort(dongles.begin(), dongles.end(),
              [](const Dongle& a, const Dongle& b) { return PortBefore(a.port, b.port); });
    // unique only drops neighbours, so the sort must come first; the cut to kMaxSlots then loses
    // the highest ports.
    dongles.erase(std::unique(dongles.begin(), dongles.end(),
                              [](const Dongle& a, const Dongle& b) { return a.port == b.port; }),
                  dongles.end());
    if (dongles.size() > kMaxSlots) {
        dongles.resize(kMaxSlots);
    }
    for (Slot& s : slots_) {
        s.present = std::any_of(dongles.begin(), dongles.end(),
                                [&](const Dongle& d) { return d.port == s.dongle.port; });
    }
    // While a batch runs the tiles keep their numbers: a new dongle gets its tile after it.
    pending_ = std::move(dongles);
    // During a batch pending_ waits here until Result or Ended finishes the last running slot and
    // calls DropGone.
    if (!Running()) {
        DropGone(false);
    }
}

// Rebuilds the tiles from pending_, which stays as it is, so this can run again with the same
// dongles. With results true, as Start passes it, the finished tiles of dongles that are gone are
// dropped too; a gone tile with no result goes either way, its scan with it.
void StationModel::DropGone(bool results) {
    std::vector<Slot> kept;
    for (Dongle& d : pending_) {
        Slot* s = Find(d.port);
        Slot slot;
        if (s != nullptr && s->dongle.serial == d.serial) {
            slot = *s;
        } else {
            // A new socket, or another dongle in it: what the tile showed was the other one's.
            slot.dongle.port = d.port;
        }
        slot.dongle.serial = d.serial;
        slot.present = true;
        kept.push_back(std::move(slot));
    }
    // A dongle pulled during its run keeps its tile and result until the next batch.
    for (const Slot& s : slots_) {
        const bool attached = std::any_of(kept.begin(), kept.end(), [&](const Slot& k) {
            return k.dongle.port == s.dongle.port;
        });
        if (!attached && !results && s.finished) {
            kept.push_back(s);
            kept.back().present = false;
        }
    }
    // Tiles kept for a pulled dongle were appended at the end, so the order is made again before
    // numbers are given from 1.
    std::sort(kept.begin(), kept.end(), [](const Slot& a, const Slot& b) {
        return PortBefore(a.dongle.port, b.dongle.port);
    });
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i].number = static_cast<int>(i + 1);
    }
    slots_ = std::move(kept);
}

bool StationModel::Scan(const std::string& text, std::string* error) {
    ++changes_;
    if (text.empty()) {
        *error = "the scan is empty";
        return false;
    }
    if (text.size() > kMaxScan || !Printable(text)) {
        *error = "not a unit's serial (at most " + std::to_string(kMaxScan) +
                 " printable characters): scan again";
        return false;
    }
    for (const Slot& s : slots_) {
        // Only waiting and running slots block a serial; a unit whose run has finished may be
        // scanned again for another run.
        if ((s.state == SlotState::Ready || s.state == SlotState::Running) && s.unit == text) {
            *error = text + " is in slot " + std::to_string(s.number) + " already";
            return false;
        }
    }
    for (Slot& s : slots_) {
        // The lowest free tile is taken, and a finished one is free: with slot 1 ready, 2 passed
        // and 3 idle, the scan goes to slot 2 and wipes the result there.
        if (!s.present || s.state == SlotState::Ready || s.state == SlotState::Running) {
            continue;
        }
        s = Cleared(s);
        s.unit = text;
        s.state = SlotState::Ready;
        return true;
    }
    *error = slots_.empty() ? "no dongle: plug one in" : "every slot has a unit: press F7 to start";
    return false;
}

void StationModel::Clear(int number) {
    ++changes_;
    for (Slot& s : slots_) {
        if (s.number == number && s.state != SlotState::Running) {
            s = Cleared(s);
        }
    }
}

bool StationModel::Running() const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [](const Slot& s) { return s.state == SlotState::Running; });
}

bool StationModel::CanStart(std::string* why) const {
    std::string none;
    std::string& reason = why != nullptr ? *why : none;
    if (Running()) {
        reason = "a batch is running";
        return false;
    }
    for (const Slot& s : slots_) {
        if (s.present && (scans_ ? s.state == SlotState::Ready : true)) {
            return true;
        }
    }
    reason = slots_.empty() ? "no dongle" : scans_ ? "scan a unit first" : "no dongle";
    return false;
}

std::vector<Slot> StationModel::Start() {
    ++changes_;
    std::vector<Slot> started;
    if (!CanStart()) {
        return started;
    }
    // Must come before the loop: it replaces slots_ and settles the numbers that the started
    // copies carry.
    DropGone(true);
    for (Slot& s : slots_) {
        if (!s.present || (scans_ && s.state != SlotState::Ready)) {
            continue;
        }
        const std::string unit = scans_ ? s.unit : std::string();
        s = Cleared(s);
        s.unit = unit;
        s.state = SlotState::Running;
        s.attempt = 1;
        // Each run gets a new key, which UnitKey falls back on when neither scan nor target names
        // the unit.
        s.runKey = std::to_string(++runs_);
        started.push_back(s);
    }
    return started;
}

void StationModel::Attempt(const std::string& port, int attempt) {
    ++changes_;
    // Events for a slot that is not running, such as one already finished, change nothing on it.
    if (Slot* s = Find(port); s != nullptr && s->state == SlotState::Running) {
        s->attempt = std::max(1, attempt);
        s->page = s->pages = 0;
        s->percent = -1;
        s->secondsLeft = -1;
    }
}

void StationModel::Phase(const std::string& port, const std::string& phase) {
    ++changes_;
    if (Slot* s = Find(port); s != nullptr && s->state == SlotState::Running) {
        s->phase = phase;
        s->page = s->pages = 0;
        s->percent = -1;
        s->secondsLeft = -1;
    }
}

void StationModel::Progress(const std::string& port, int page, int pages, int percent,
                            int64_t secondsLeft) {
    ++changes_;
    if (Slot* s = Find(port); s != nullptr && s->state == SlotState::Running) {
        // Pages first, because they bound the page: page 12 of 10 becomes 10 of 10, and with no
        // pages the page is 0.
        s->pages = std::clamp(pages, 0, 1 << 20);
        s->page = std::clamp(page, 0, s->pages);
        s->percent = std::clamp(percent, -1, 100);
        s->secondsLeft = std::clamp<int64_t>(secondsLeft, -1, 99 * 3600);
    }
}

void StationModel::Count(const Slot& s, records::OutcomeClass kind) {
    using records::OutcomeClass;
    // Fixture faults, refusals and aborts return before units_ is touched, so they add no unit and
    // leave the yield alone.
    switch (kind) {
    case OutcomeClass::FixtureFault:
        ++shift_.fixtureFaults;
        return;
    case OutcomeClass::Refused:
        ++shift_.refused;
        return;
    case OutcomeClass::Aborted:
        ++shift_.aborted;
        return;
    case OutcomeClass::Passed:
    case OutcomeClass::UnitDefect:
        break;
    }
    // A real attempt: the unit is counted once, by its first attempt and its last.
    const bool passed = kind == OutcomeClass::Passed;
    // A unit that fails and then passes first gives units 1 and failed 1; the second time its old
    // outcome is taken out, leaving passed 1, failed 0 and firstPass 0. So passed and failed
    // together keep step with units.
    const auto [it, added] = units_.try_emplace(s.UnitKey());
    if (added) {
        it->second.firstPassed = passed;
        ++shift_.units;
        shift_.firstPass += passed ? 1 : 0;
    } else {
        (it->second.lastPassed ? shift_.passed : shift_.failed) -= 1;
    }
    it->second.lastPassed = passed;
    (passed ? shift_.passed : shift_.failed) += 1;
}

void StationModel::Log(const Slot& s, const std::string& time) {
    // The number and text are copied now, so clearing or renumbering the tile later does not alter
    // the list.
    ResultLine line{time, s.number, s.UnitShown(), StateLine(s), s.state};
    last_.push_front(std::move(line));
    ++logged_;
    if (last_.size() > kKeptResults) {
        last_.pop_back();
    }
}

void StationModel::Result(const std::string& port, int exitCode, const std::string& word,
                          const std::string& cause, const std::string& message,
                          const std::string& targetSerial, const std::string& runId,
                          bool lastAttempt, const std::string& time) {
    ++changes_;
    Slot* s = Find(port);
    if (s == nullptr || s->state != SlotState::Running) {
        return;
    }
    s->exitCode = exitCode;
    s->result = word.empty() ? std::string(records::ResultName(exitCode)) : word;
    s->cause = cause;
    s->message = message;
    s->runId = runId;
    // An empty or overlong serial leaves the one an earlier attempt of this run may have read.
    if (!targetSerial.empty() && targetSerial.size() <= kMaxScan) {
        s->targetUnit = targetSerial;
    }
    const records::OutcomeClass kind = records::ClassOf(s->result, cause);
    // Each attempt is counted, before the test for the last one, so a pass on a retry does not
    // hide that the first attempt failed.
    Count(*s, kind);
    if (!lastAttempt) {
        return; // another attempt follows: the tile keeps running
    }
    using records::OutcomeClass;
    // A refusal has no state of its own and shows as FAIL, though Count puts it under refused.
    s->state = kind == OutcomeClass::Passed         ? SlotState::Passed
               : kind == OutcomeClass::FixtureFault ? SlotState::FixtureFault
               : kind == OutcomeClass::Aborted      ? SlotState::Aborted
                                                    : SlotState::Failed;
    s->finished = true;
    // Logged before DropGone, which may renumber the tiles and leaves s pointing at nothing.
    Log(*s, time);
    if (!Running()) {
        DropGone(false);
    }
}

void StationModel::Ended(const std::string& port, int exitCode, bool killed, const std::string& why,
                         const std::string& time) {
    ++changes_;
    Slot* s = Find(port);
    // After a last result the slot is no longer running, so the usual end of the process stops
    // here.
    if (s == nullptr || s->state != SlotState::Running) {
        return;
    }
    // Its process ended before its run's last result. A setup the tool refused (usage, no such
    // file) is no unit's; anything else (killed, no dongle) leaves the run's end unknown, which
    // is the station's fault, not the unit's.
    using records::OutcomeClass;
    const records::OutcomeRow* row = records::OutcomeOfCode(exitCode);
    // A code with no row gives null and counts as a fixture fault too.
    const bool refused = !killed && row != nullptr && row->kind == OutcomeClass::Refused;
    s->exitCode = exitCode;
    s->result = std::string(records::ResultName(exitCode));
    s->cause = why.size() > 200 ? why.substr(0, 200) : why;
    s->state = refused ? SlotState::Failed : SlotState::FixtureFault;
    s->finished = true;
    // Count is not called, so no unit is added and the yield stays as it was.
    ++(refused ? shift_.refused : shift_.fixtureFaults);
    Log(*s, time);
    if (!Running()) {
        DropGone(false);
    }
}

} // namespace quill::station
