/*
 * Starts child processes with their output and error on pipes, waits for those pipes, and learns
 * how a child ended. StartChild fills a ChildProcess, whose id InterruptChild signals and
 * PollChild asks after without waiting. After a successful start the two read ends belong to the
 * caller, since nothing here closes them. The PollChild call that reports an end also reaps the
 * child, so the id must not be used for it afterwards.
 */
#include "base/Process.h"

#include "base/Files.h"
#include "base/Stops.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::base {

bool StartChild(const std::string& program, const std::string& argv0,
                const std::vector<std::string>& args, ChildProcess* child, std::string* error) {
    // -1 marks an end not made yet: when the second pipe fails, only the first one's two
    // descriptors are closed.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps these ends out of the child's program; the copies dup2 puts on 1 and 2
    // do stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A Ctrl-C passed on before the child's program has its handlers must still stop it.
    HeldStops previous;
    HoldStops(&previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open(NullDevice(), O_RDONLY | O_CLOEXEC);
        if (in >= 0)
            ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // Only the parent gets here. The child keeps the stops blocked through exec, and one sent
    // meanwhile stays pending until its program unblocks them.
    ReleaseStops(previous);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        *error = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    child->id = pid;
    child->out = out[0];
    child->err = err[0];
    // A program that could not be executed also counts as started: it shows up later as exit code
    // 127.
    return true;
}

std::string OwnProgramForChildren() {
    const std::string self = "/proc/self/exe";
    // exec names a process after its file, so the link /proc/self/exe would show every child as
    // "exe" in ps: the file it points to is taken instead, as long as that is still this very
    // program (not replaced or removed since it started).
    const std::string file = ReadLink(self);
    struct stat mine {};
    struct stat there {};
    // Device and inode together identify a file. After a removal the link reads as the old path
    // plus " (deleted)", so the second stat normally fails and the link itself is used.
    if (file.empty() || file.front() != '/' || ::stat(self.c_str(), &mine) != 0 ||
        ::stat(file.c_str(), &there) != 0 || mine.st_dev != there.st_dev ||
        mine.st_ino != there.st_ino) {
        return self;
    }
    return file;
}

int WaitForPipes(const std::vector<int>& fds, int milliseconds, std::vector<bool>* ready) {
    std::vector<pollfd> polled;
    for (int fd : fds)
        polled.push_back({fd, POLLIN, 0});
    const int rc = ::poll(polled.data(), polled.size(), milliseconds);
    ready->assign(fds.size(), false);
    // Any event counts, a hang-up too, so that the reader gets to see the end of a closed pipe.
    for (std::size_t i = 0; rc > 0 && i < polled.size(); ++i)
        (*ready)[i] = polled[i].revents != 0;
    return rc;
}

void InterruptChild(const ChildProcess& child) {
    // kill takes 0 and negative numbers for whole groups of processes, so only a positive id may
    // go through.
    if (child.id > 0)
        ::kill(static_cast<pid_t>(child.id), SIGINT);
}

std::string SignalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                   : "signal " + std::to_string(signal);
}

ChildEnd PollChild(ChildProcess& child) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(child.id), &status, WNOHANG);
    ChildEnd end;
    // 0 means the child still runs, and an interrupted call tells nothing: both return the
    // untouched ChildEnd.
    if (done != child.id && (done >= 0 || errno == EINTR))
        return end;
    if (done == child.id && WIFEXITED(status)) {
        end.state = ChildEnd::kExited;
        // Only the low eight bits come through: exit(256) reads as 0.
        end.code = WEXITSTATUS(status);
    } else if (done == child.id && WIFSIGNALED(status)) {
        end.state = ChildEnd::kKilled;
        end.signal = WTERMSIG(status);
    } else {
        end.state = ChildEnd::kLost;
    }
    return end;
}

// An ignored SIGCHLD is inherited through exec and makes the system discard children's ends;
// PollChild would then report kLost.
void KeepChildEnds() {
    ::signal(SIGCHLD, SIG_DFL);
}

} // namespace quill::base
