#include "cli/Gang.h"

#include "cli/Options.h"

#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Interrupt.h"
#include "platform/DongleChoice.h"
#include "records/Record.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

namespace quill::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;  // a longer line from a child is cut
constexpr size_t kKeptErrors = 20; // error lines kept per dongle for the end
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

struct Child {
    GangMember member;
    pid_t pid = -1;
    int out = -1; // its standard output, then -1 when it reached the end
    int err = -1;
    std::string outPending;
    std::string errPending;
    int percent = -1;
    std::string lastLine;
    std::deque<std::string> errors;
    Clock::time_point start;
    Clock::time_point end;
    bool exited = false;
    int code = -1;
    int signalsSent = 0;
    Json result; // its last result event, or null
};

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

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
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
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
        ::execv(self.c_str(), argv.data());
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

// One supervisor: reads the children's lines, shows them, waits for their ends.
class Gang {
  public:
    Gang(const Options& options, const Io& io) : options_(options), io_(io) {}

    int Run(const std::string& self, const std::vector<GangMember>& members);

  private:
    void Read(Child& c, int& fd, std::string& pending, bool isOut);
    void Line(Child& c, std::string line, bool isOut);
    void Event(Child& c, const std::string& line);
    // What is for people: standard output, or standard error when it carries the events.
    std::FILE* People() const { return options_.json ? io_.err : io_.out; }
    void Redraw(bool force);
    std::string Row(const Child& c, size_t width) const;
    void Summary();

    const Options& options_;
    const Io& io_;
    std::vector<Child> children_;
    bool rows_ = false; // one redrawn line per dongle on the terminal
    bool rowsDrawn_ = false;
    Clock::time_point lastDraw_{};
};

void Gang::Line(Child& c, std::string line, bool isOut) {
    if (isOut) {
        Event(c, line);
        return;
    }
    // Standard error: the child's errors (its status lines come as events).
    c.lastLine = line;
    c.errors.push_back(line);
    if (c.errors.size() > kKeptErrors) {
        c.errors.pop_front();
    }
    if (!rows_) {
        std::fprintf(io_.err, "%s: %s\n", Printable(Name(c.member)).c_str(), line.c_str());
        std::fflush(io_.err);
    }
}

void Gang::Event(Child& c, const std::string& line) {
    Json e = Json::parse(line, nullptr, false);
    if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) {
        // Not an event: a line of a child that could not start its run, shown as it is.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        e = {{"v", kEventVersion},
             {"event", "line"},
             {"time", records::UtcStamp(now)},
             {"kind", "plain"},
             {"text", line}};
    }
    const std::string name = e["event"].get<std::string>();
    if (name == "progress" && e.contains("percent") && e["percent"].is_number_integer()) {
        c.percent = std::clamp(e["percent"].get<int>(), 0, 100);
    } else if (name == "result") {
        c.result = e;
    } else if (name == "line" && e.contains("text") && e["text"].is_string()) {
        const std::string kind = e.value("kind", "plain");
        // Errors and notices arrive on the child's standard error as well.
        if (kind != "error" && kind != "notice") {
            const std::string text = Printable(e["text"].get<std::string>());
            c.lastLine = text;
            if (!rows_ && !options_.quiet) {
                std::fprintf(People(), "%s: %s\n", Printable(Name(c.member)).c_str(), text.c_str());
                std::fflush(People());
            }
        }
    }
    if (options_.json) {
        // Every event of a dongle's run names the dongle.
        const GangMember& m = c.member;
        e["dongle"] = {{"serial", m.serial.empty() ? Json(nullptr) : Json(m.serial)},
                       {"port", m.port.empty() ? Json(nullptr) : Json(m.port)}};
        const std::string text = EventLine(e);
        std::fwrite(text.data(), 1, text.size(), io_.out);
        std::fflush(io_.out);
    }
}

void Gang::Read(Child& c, int& fd, std::string& pending, bool isOut) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        if (!pending.empty()) {
            Line(c, std::move(pending), isOut);
            pending.clear();
        }
        CloseFd(fd);
        return;
    }
    pending.append(buffer, static_cast<size_t>(got));
    size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
        Line(c, pending.substr(0, end), isOut);
        pending.erase(0, end + 1);
    }
    if (pending.size() > kMaxLine) {
        Line(c, pending.substr(0, kMaxLine), isOut);
        pending.clear();
    }
}

std::string Gang::Row(const Child& c, size_t width) const {
    constexpr int kCells = 20;
    std::string row = Printable(Name(c.member));
    row.resize(std::max<size_t>(row.size() + 1, 12), ' ');
    std::string port = Printable(c.member.port);
    row += port + std::string(port.size() < 8 ? 8 - port.size() : 1, ' ');
    const int p = std::max(c.percent, 0);
    const int cells = p * kCells / 100;
    row += "[" + std::string(static_cast<size_t>(cells), '#') +
           std::string(static_cast<size_t>(kCells - cells), '.') + "] ";
    const std::string figure = std::to_string(p);
    row += std::string(3 - std::min<size_t>(3, figure.size()), ' ') + figure + "%  ";
    if (c.exited) {
        row += c.code == 0 ? "ok"
                           : std::string(runs::ResultName(c.code)) + " (exit " +
                                 std::to_string(c.code) + ")";
    } else {
        std::string last = c.lastLine;
        last.erase(0, last.find_first_not_of(' '));
        row += last;
    }
    if (row.size() > width) {
        row.resize(width);
    }
    return row;
}

void Gang::Redraw(bool force) {
    if (!rows_) {
        return;
    }
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < kRedrawEvery) {
        return;
    }
    lastDraw_ = now;
    winsize size{};
    size_t width = 80;
    if (::ioctl(::fileno(io_.out), TIOCGWINSZ, &size) == 0 && size.ws_col > 10) {
        width = size.ws_col - 1;
    }
    std::string screen;
    if (rowsDrawn_) {
        screen += "\x1b[" + std::to_string(children_.size()) + "A";
    }
    for (const Child& c : children_) {
        screen += "\r\x1b[2K" + Row(c, width) + "\n";
    }
    std::fwrite(screen.data(), 1, screen.size(), io_.out);
    std::fflush(io_.out);
    rowsDrawn_ = true;
}

void Gang::Summary() {
    if (rows_) {
        // The rows showed only the last line: the failures' lines in full, once.
        for (const Child& c : children_) {
            if (c.code == 0) {
                continue;
            }
            for (const std::string& line : c.errors) {
                std::fprintf(io_.err, "%s: %s\n", Printable(Name(c.member)).c_str(), line.c_str());
            }
        }
        std::fflush(io_.err);
    }
    size_t serialWidth = 6;
    size_t portWidth = 4;
    for (const Child& c : children_) {
        serialWidth = std::max(serialWidth, Name(c.member).size());
        portWidth = std::max(portWidth, c.member.port.size());
    }
    const auto pad = [](std::string text, size_t width) {
        text.resize(std::max(width, text.size()), ' ');
        return text;
    };
    std::string table = pad("Serial", serialWidth + 2) + pad("Port", portWidth + 2) +
                        pad("Result", 24) + "Exit  Duration\n";
    for (const Child& c : children_) {
        char tail[48];
        const double seconds = std::chrono::duration<double>(c.end - c.start).count();
        std::snprintf(tail, sizeof tail, "%4d  %7.1f s\n", c.code, seconds);
        table += pad(Printable(Name(c.member)), serialWidth + 2) +
                 pad(Printable(c.member.port.empty() ? "-" : c.member.port), portWidth + 2) +
                 pad(std::string(runs::ResultName(c.code)), 24) + tail;
    }
    std::fwrite(table.data(), 1, table.size(), People());
    std::fflush(People());
}

void SummaryEvent(const std::vector<Child>& children, int code, std::FILE* out) {
    Json dongles = Json::array();
    for (const Child& c : children) {
        const Json& r = c.result;
        const auto field = [&](const char* key) {
            return r.is_object() && r.contains(key) ? r[key] : Json(nullptr);
        };
        const double seconds = std::chrono::duration<double>(c.end - c.start).count();
        Json d;
        d["serial"] = c.member.serial.empty() ? Json(nullptr) : Json(c.member.serial);
        d["port"] = c.member.port.empty() ? Json(nullptr) : Json(c.member.port);
        d["result"] =
            r.is_object() && r.contains("result") ? r["result"] : Json(runs::ResultName(c.code));
        d["exit_code"] = c.code;
        d["failed_step"] = field("failed_step");
        d["message"] = field("message");
        d["run_id"] = field("run_id");
        d["duration_s"] =
            r.is_object() && r.contains("duration_s") ? r["duration_s"] : Json(seconds);
        dongles.push_back(d);
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const Json e = {{"v", kEventVersion},
                    {"event", "summary"},
                    {"time", records::UtcStamp(now)},
                    {"exit_code", code},
                    {"dongles", dongles}};
    const std::string text = EventLine(e);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

int Gang::Run(const std::string& self, const std::vector<GangMember>& members) {
    rows_ = io_.outTerminal && !options_.quiet && !options_.json;
    children_.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        Child& c = children_[i];
        c.member = members[i];
        std::string error;
        if (!Spawn(self, ChildArguments(options_, c.member.choice), c, &error)) {
            std::fprintf(io_.err, "quillmark-cli: %s: %s\n", Printable(Name(c.member)).c_str(),
                         error.c_str());
            c.exited = true;
            c.code = kExitUsage;
            c.end = c.start = Clock::now();
        }
    }
    Redraw(true);
    int forwarded = 0;
    while (true) {
        // Ctrl-C, SIGTERM, SIGHUP or SIGQUIT: each is passed on as Ctrl-C to every child still
        // running; the child's first aborts its run and closes its device, a second ends it.
        const int interrupts = InterruptCount();
        for (; forwarded < interrupts; ++forwarded) {
            for (Child& c : children_) {
                if (!c.exited && c.pid > 0) {
                    ::kill(c.pid, SIGINT);
                }
            }
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<Child*, bool>> owners;
        for (Child& c : children_) {
            if (c.out >= 0) {
                fds.push_back({c.out, POLLIN, 0});
                owners.emplace_back(&c, true);
            }
            if (c.err >= 0) {
                fds.push_back({c.err, POLLIN, 0});
                owners.emplace_back(&c, false);
            }
        }
        bool running = false;
        for (Child& c : children_) {
            if (c.exited) {
                continue;
            }
            int status = 0;
            const pid_t done = ::waitpid(c.pid, &status, WNOHANG);
            if (done == c.pid || (done < 0 && errno != EINTR)) {
                // A child that cannot be waited for is gone with an unknown end.
                c.exited = true;
                c.end = Clock::now();
                c.code = done == c.pid && WIFEXITED(status)     ? WEXITSTATUS(status)
                         : done == c.pid && WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                                : kExitUsage;
            } else {
                running = true;
            }
        }
        if (!running && fds.empty()) {
            break;
        }
        if (fds.empty()) {
            ::usleep(20 * 1000);
        } else if (::poll(fds.data(), fds.size(), 100) > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                Child& c = *owners[i].first;
                if (owners[i].second) {
                    Read(c, c.out, c.outPending, true);
                } else {
                    Read(c, c.err, c.errPending, false);
                }
            }
        }
        Redraw(false);
    }
    Redraw(true);
    Summary();
    std::vector<int> codes;
    for (const Child& c : children_) {
        codes.push_back(c.code);
    }
    const int code = GangExitCode(codes, InterruptCount() > 0);
    if (options_.json) {
        SummaryEvent(children_, code, io_.out);
    }
    return code;
}

} // namespace

int RunGang(const std::string& self, const Options& options, const Io& io) {
    std::vector<GangMember> members;
    std::string error;
    if (const int code = ResolveGang(options.dongles, &members, &error); code != 0) {
        std::fprintf(io.err, "quillmark-cli: %s\n", Printable(error).c_str());
        if (options.json) {
            SummaryEvent({}, code, io.out);
        }
        return code;
    }
    // Children are waited for here: an ignored SIGCHLD, inherited from whoever started the
    // tool, would let the kernel take their ends away and the gang would wait for ever.
    ::signal(SIGCHLD, SIG_DFL);
    Gang gang(options, io);
    return gang.Run(self, members);
}

} // namespace quill::cli
