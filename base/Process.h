// Child processes with their output on pipes: started, read without blocking the parent for
// long, asked to stop, waited for.
#pragma once

#include <string>
#include <vector>

namespace quill::base {

struct ChildProcess {
    long long id = -1;      // the process id
    void* handle = nullptr; // the process handle on Windows
    void* stop = nullptr;   // and the event that passes a stop on to it
    int out = -1;           // the read ends of its standard output and error
    int err = -1;
};

// Starts `program` (named `argv0` to itself) with `args`, standard input on the null device,
// standard output and error on pipes, in a process group of its own so that a terminal's Ctrl-C
// reaches the parent only. Stops are held across the start. False with `error`.
bool StartChild(const std::string& program, const std::string& argv0,
                const std::vector<std::string>& args, ChildProcess* child, std::string* error);

// The program file to start another copy of this one from.
std::string OwnProgramForChildren();

// Waits up to `milliseconds` until one of `fds` (read ends of pipes) has bytes or its end;
// `ready[i]` tells which. The count ready, 0 when none, -1 with errno.
int WaitForPipes(const std::vector<int>& fds, int milliseconds, std::vector<bool>* ready);

// Passes a Ctrl-C on to the child (SIGINT; Ctrl-Break to its process group on Windows).
void InterruptChild(const ChildProcess& child);

// How a child ended, if it did.
struct ChildEnd {
    enum State { kRunning, kExited, kKilled, kLost } state = kRunning;
    int code = 0;   // kExited: its exit code
    int signal = 0; // kKilled: the signal that ended it
};
// The name of signal `signal` ("SIGKILL"), or "signal N".
std::string SignalName(int signal);
// Looks without waiting; after an end the child is gone and `child.handle` closed.
ChildEnd PollChild(ChildProcess& child);

// A parent that waits for its children: an ignored SIGCHLD inherited from whoever started the
// program would let the system take their ends away.
void KeepChildEnds();

} // namespace quill::base
