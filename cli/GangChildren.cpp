// A gang's children as processes: started with their pipes, read line by line, waited for.
#include "cli/CommandContext.h"
#include "cli/GangChild.h"
#include "cli/Interrupt.h"

#include "base/Files.h"
#include "base/Process.h"

#include <cerrno>
#include <cstring>

namespace quill::cli::gang {
namespace {

constexpr size_t kMaxLine = 4096; // a longer line from a child is cut

void CloseFd(int& fd) {
    if (fd >= 0) {
        base::CloseFile(fd);
        fd = -1;
    }
}

} // namespace

std::string Name(const GangMember& m) {
    return m.serial.empty() ? m.choice : m.serial;
}

bool Spawn(const std::string& self, const std::vector<std::string>& args, Child& child,
           std::string* error) {
    // A Ctrl-C passed on before the child's program has its handlers must still abort it: the
    // start holds it back until then.
    if (!base::StartChild(self, std::string(kTool), args, &child.process, error)) {
        return false;
    }
    child.out = child.process.out;
    child.err = child.process.err;
    child.start = Clock::now();
    return true;
}

void ReadLines(int& fd, std::string& pending, const std::function<void(std::string)>& line) {
    char buffer[4096];
    const long long got = base::ReadSome(fd, buffer, sizeof buffer);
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
    const base::ChildEnd end = base::PollChild(c.process);
    if (end.state == base::ChildEnd::kRunning) {
        return false;
    }
    // A child that cannot be waited for is gone with an unknown end.
    c.exited = true;
    c.end = Clock::now();
    if (end.state == base::ChildEnd::kExited) {
        c.ended.code = end.code;
    } else if (end.state == base::ChildEnd::kKilled) {
        c.ended.signal = end.signal;
        c.ended.code = 128 + c.ended.signal;
    } else {
        c.ended.code = kExitUsage;
    }
    return true;
}

} // namespace quill::cli::gang
