// Gang flashing for every front-end: one file into the targets behind several dongles at once, one
// quillmark-cli process per dongle (the library keeps one link per process). The parent starts the
// children, reads their JSON events and errors, passes a stop on and waits for their ends; what
// people see of it is an observer's (the CLI's terminal rows, a station window's tiles).
#pragma once

#include "platform/DongleChoice.h"

#include "base/Process.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::runs {

// The event stream's JSON, keys in the order the child wrote them.
using GangJson = nlohmann::ordered_json;
// The version of the event stream (docs/events.schema.json), the "v" of every event.
inline constexpr int kEventVersion = 1;
// The program each child is, and its name as argv[0].
inline constexpr std::string_view kCliName = "quillmark-cli";

struct GangMember {
    std::string choice; // what the child gets as --dongle
    std::string serial; // as the USB bus shows it, or the choice when it is not attached
    std::string port;
    std::string unit; // the unit's serial for its record (the scan of its slot); empty: none
};

// The dongles `names` ("all", or serials and port paths) stand for among the `attached` devices.
// "all" is every attached device that may be the dongle; each child then gets its port path,
// which is unique even where serials are not. The other FTDI devices (an operator's USB-serial
// cable) go to `skipped`. 0, or the exit code with `error`: kExitNoDongle when "all" finds none,
// kExitUsage when two names are one attached dongle (its serial and its port path), which two
// children would fight over.
int MatchGang(const std::vector<std::string>& names,
              const std::vector<orvel::platform::UsbDongle>& attached,
              std::vector<GangMember>* members, std::vector<orvel::platform::UsbDongle>* skipped,
              std::string* error);

// MatchGang among the devices attached now; kExitNoDongle also when the bus cannot be listed.
int ResolveGang(const std::vector<std::string>& names, std::vector<GangMember>* members,
                std::vector<orvel::platform::UsbDongle>* skipped, std::string* error);

// How one dongle's process ended.
struct GangEnd {
    int code = 0;           // its exit code, or 128 + the signal that ended it
    int signal = 0;         // the signal that ended it, or 0 when it exited
    bool concluded = false; // its run ended by itself: the result came (and the record went)
};

// The exit code of a gang: 128 + the signal of the first dongle whose process was killed before
// its run ended (its state is unknown and it left no record); else 130 after a stop; else 0 when
// every child succeeded, otherwise the lowest failing child's code.
int GangExitCode(const std::vector<GangEnd>& ends, bool interrupted);

// What a front-end without a command line asks each child to do: quillmark-cli's flash with these
// values, each member's --dongle and --unit, and --json --quiet (the parent reads the events).
struct GangFlash {
    std::string file;                 // the firmware; may be empty with a recipe
    std::string recipe;               // --recipe
    std::vector<std::string> records; // --record, each; none: QUILL_RECORD or the settings
    std::string outbox;               // --outbox
    std::string station;              // --station
    std::string batch;                // --batch: one per press of Start (NewGangBatch())
    std::vector<std::pair<std::string, std::string>> meta; // --meta KEY=VALUE ("operator", ...)
    std::string settings;                                  // --settings
    bool readSerial = false;                               // --read-serial
    std::string expectTarget;                              // --expect-target
    // Further options as quillmark-cli takes them, each its own argument ("--checksum", "calc").
    std::vector<std::string> options;
};

// The arguments of `member`'s child for `flash`; the file after "--", so that a name starting
// with '-' stays a file.
std::vector<std::string> FlashArguments(const GangFlash& flash, const GangMember& member);

// A new batch id: the runs of one press share it, so their records say they belong together.
std::string NewGangBatch();

// quillmark-cli beside the program `own` (base::OwnProgramForChildren() of a window), with the
// same ".exe" ending as `own`.
std::string CliBeside(const std::string& own);

// One dongle's child as the parent sees it.
struct GangChild {
    using Clock = std::chrono::steady_clock;

    GangMember member;
    bool started = false;     // its process started
    bool exited = false;      // its process ended (its last lines may still be on their way)
    bool ended = false;       // and everything it said was read: `end` is final
    GangEnd end;              // how it ended, once `exited`
    int percent = -1;         // its progress, or -1 before the first
    int64_t secondsLeft = -1; // at its pace so far, or -1
    int page = 0;             // page n of N of its last progress
    int pages = 0;
    int attempt = 0;   // of its last start event, from 1; 0 before its first
    std::string phase; // the step under way ("connect", "erase", ...), as its phase event named it
    std::deque<std::string> errors; // its last error lines (standard error), oldest first
    GangJson result;                // the last result event of its run, or null
    Clock::time_point startTime;
    Clock::time_point endTime;

    double Seconds() const { return std::chrono::duration<double>(endTime - startTime).count(); }
};

// What a front-end sees of a gang, called from Poll (and from Start) on the thread that calls it;
// `child` is the index in Gang::Children().
class GangObserver {
  public:
    virtual ~GangObserver() = default;
    // The child's process started.
    virtual void Started(size_t /*child*/) {}
    // Its process could not start (`error` says why); it ends at once with kExitUsage.
    virtual void NotStarted(size_t /*child*/, const std::string& /*error*/) {}
    // One event of its run, as it wrote it (start, phase, progress, line, question, result, ...);
    // a line on its standard output that is not an event comes as a "line" event of kind
    // "plain". The child's own summary is left out: the gang's covers every dongle. The child's
    // state (progress, result) already holds what the event says.
    virtual void Event(size_t /*child*/, const GangJson& /*event*/) {}
    // A line on its standard error (the child's errors and notices; the longest kept is 4 KiB).
    virtual void ErrorLine(size_t /*child*/, const std::string& /*line*/) {}
    // Its process ended and all it said was read.
    virtual void Ended(size_t /*child*/, const GangEnd& /*end*/) {}
};

// The parent of one gang run: Start once, then Poll until it says the gang is done. Poll never
// waits longer than its timeout, so a Qt timer (timeout 0) or a thread (a longer one) can drive it.
class Gang {
  public:
    using ArgumentsFor = std::function<std::vector<std::string>(const GangMember&)>;

    // `observer` may be nullptr; it must outlive the gang's Poll calls.
    explicit Gang(GangObserver* observer = nullptr);
    // Children still running are stopped and waited for.
    ~Gang();
    Gang(const Gang&) = delete;
    Gang& operator=(const Gang&) = delete;

    // Starts `program` (quillmark-cli: base::OwnProgramForChildren() for the CLI itself,
    // CliBeside() for a window) once per member with `arguments(member)`; a member whose process
    // cannot start ends at once. Once per gang.
    void Start(const std::string& program, const std::vector<GangMember>& members,
               const ArgumentsFor& arguments);
    // The same, each child told `flash`.
    void Start(const std::string& program, const std::vector<GangMember>& members,
               const GangFlash& flash);

    // Reads what the children said and takes down the ends of those that ended, waiting at most
    // `timeoutMs` for something to happen; hands it all to the observer. False once every child
    // ended and all it said was read: the gang is done.
    bool Poll(int timeoutMs);
    bool Done() const { return done_; }

    // Stops every child still running as Ctrl-C stops quillmark-cli: its run aborts, closes its
    // device and writes its record (a second one is passed on as such). Safe from any thread; the
    // children get it at the next Poll.
    void Abort();
    bool Aborted() const { return aborts_.load() > 0; }

    const std::vector<GangChild>& Children() const { return children_; }
    std::vector<GangEnd> Ends() const;
    // GangExitCode of the children's ends, a stop counting as an interrupt.
    int ExitCode() const { return GangExitCode(Ends(), Aborted()); }

  private:
    struct Pipes {
        base::ChildProcess process;
        int out = -1; // its standard output, then -1 when it reached the end
        int err = -1;
        std::string outPending;
        std::string errPending;
    };

    void PassOnAborts();
    bool Reaped(size_t i);
    void Read(size_t i, bool isOut);
    void OutLine(size_t i, const std::string& line);
    void ErrLine(size_t i, std::string line);
    void ReportEnds();

    GangObserver* observer_;
    std::vector<GangChild> children_;
    std::vector<Pipes> pipes_;
    std::atomic<int> aborts_{0};
    int passedOn_ = 0;
    bool started_ = false;
    bool done_ = false;
};

} // namespace quill::runs
