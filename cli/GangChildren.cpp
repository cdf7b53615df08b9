// A gang's children as processes: started with their pipes, read line by line, waited for.
#include "cli/CommandContext.h"
#include "cli/GangChild.h"
#include "cli/Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quill::cli::gang {
namespace {

constexpr size_t kMaxLine = 4096; // a longer line from a child is cut

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The file to start the children from. exec names a process after its file, so the link
// /proc/self/exe would show every child as "exe" in ps: the file it points to is taken instead,
// as long as that is still this very program (not replaced or removed since it started).
std::string ChildProgram(const std::string& self) {
    std::error_code error;
    const std::filesystem::path file = std::filesystem::read_symlink(self, error);
    struct stat mine {};
    struct stat there {};
    if (error || !file.is_absolute() || ::stat(self.c_str(), &mine) != 0 ||
        ::stat(file.c_str(), &there) != 0 || mine.st_dev != there.st_dev ||
        mine.st_ino != there.st_ino) {
        return self;
    }
    return file.string();
}

} // namespace

std::string Name(const GangMember& m) {
    return m.serial.empty() ? m.choice : m.serial;
}

bool Spawn(const std::string& self, const std::vector<std::string>& args, Child& child,
           std::string* error) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return false;
    }
    const std::string program = ChildProgram(self);
    const std::string name(kTool);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // A Ctrl-C passed on before the child's program has its handlers must still abort it.
    sigset_t previous;
    HoldInterrupts(&previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group: the terminal's Ctrl-C reaches the parent only, which passes
        // one on to each child.
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) {
            ::dup2(in, 0);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ReleaseInterrupts(previous);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        *error = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    child.pid = pid;
    child.out = out[0];
    child.err = err[0];
    child.start = Clock::now();
    return true;
}

void ReadLines(int& fd, std::string& pending, const std::function<void(std::string)>& line) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        if (!pending.empty()) {
            line(std::move(pending));
            pending.clear();
        }
        CloseFd(fd);
        return;
    }
    pending.append(buffer, static_cast<size_t>(got));
    size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
        line(pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    if (pending.size() > kMaxLine) {
        line(pending.substr(0, kMaxLine));
        pending.clear();
    }
}

bool Reaped(Child& c) {
    int status = 0;
    const pid_t done = ::waitpid(c.pid, &status, WNOHANG);
    if (done != c.pid && (done >= 0 || errno == EINTR)) {
        return false;
    }
    // A child that cannot be waited for is gone with an unknown end.
    c.exited = true;
    c.end = Clock::now();
    if (done == c.pid && WIFEXITED(status)) {
        c.ended.code = WEXITSTATUS(status);
    } else if (done == c.pid && WIFSIGNALED(status)) {
        c.ended.signal = WTERMSIG(status);
        c.ended.code = 128 + c.ended.signal;
    } else {
        c.ended.code = kExitUsage;
    }
    return true;
}

} // namespace quill::cli::gang
