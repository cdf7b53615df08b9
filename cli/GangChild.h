// One dongle's process in a gang as the parent sees it (started, read, waited for), and the
// summary made of them at the end. Shared by the gang's units only.
#pragma once

#include "cli/Events.h"
#include "cli/Gang.h"

#include "base/Process.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace quill::cli {

class Console;

namespace gang {

using Clock = std::chrono::steady_clock;

struct Child {
    GangMember member;
    base::ChildProcess process;
    int out = -1; // its standard output, then -1 when it reached the end
    int err = -1;
    std::string outPending;
    std::string errPending;
    int percent = -1;
    std::string lastLine;
    std::deque<std::string> errors; // its last error lines, for the end
    Clock::time_point start;
    Clock::time_point end;
    bool exited = false;
    GangEnd ended;
    Json result; // the last result event of its run, or null
};

// The dongle as people read it: its serial, or what --dongles named when it is not attached.
std::string Name(const GangMember& m);

// Starts the tool itself (`self`, base::OwnProgramForChildren()) as quillmark-cli with `args` for
// `child`, its standard output and error on pipes, in a process group of its own. False with
// `error` when it cannot.
bool Spawn(const std::string& self, const std::vector<std::string>& args, Child& child,
           std::string* error);

// Reads what is waiting on `fd` and hands on each whole line (a longer one than the gang keeps is
// cut); at the end, the rest, and `fd` is closed and set to -1.
void ReadLines(int& fd, std::string& pending, const std::function<void(std::string)>& line);

// Whether the child ended meanwhile; its end is then taken down. A child that cannot be waited
// for counts as ended, with a usage error.
bool Reaped(Child& child);

// The summary for people: a table of serial, port, result, exit code and duration, after the
// failures' error lines when `rowsShown` kept them back, and for a dongle killed before its run
// ended a line on standard error that it has no record. The table goes to the output for people,
// or to standard error when standard output is gone.
void Summary(const std::vector<Child>& children, bool rowsShown, Console& out);

// The summary event: the gang's exit code and each dongle's result.
Json SummaryEvent(const std::vector<Child>& children, int code);

// How an ended child's run went for people: its result word, or the signal that killed it.
std::string EndText(const Child& child);

} // namespace gang
} // namespace quill::cli
