// The gang's supervisor: starts a child per dongle, shows what they say, passes Ctrl-C on and
// waits for their ends.
#include "cli/Gang.h"

#include "cli/CommandContext.h"
#include "cli/Console.h"
#include "cli/GangChild.h"
#include "cli/Interrupt.h"
#include "records/Record.h"

#include "base/Process.h"
#include "base/Terminal.h"

#include <thread>

#include <algorithm>
#include <utility>

namespace quill::cli {
namespace {

using gang::Child;
using gang::Clock;
using gang::Name;

constexpr size_t kKeptErrors = 20; // error lines kept per dongle for the end
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

class Supervisor {
  public:
    Supervisor(const Options& options, const Io& io)
        : options_(options), io_(io),
          // With --json the lines for people go to standard error, as for a single run.
          out_(options.json ? io.err : io.out, io.err, false, false) {
        if (options.json) {
            out_.SetEventStream(io.out);
        }
    }

    int Run(const std::string& self, const std::vector<GangMember>& members);

  private:
    void Line(Child& c, std::string line, bool isOut);
    void Event(Child& c, const std::string& line);
    void PassOnInterrupts();
    // Reads what the children said; false once every child ended and said all.
    bool Watch();
    void Redraw(bool force);
    std::string Row(const Child& c, size_t width) const;

    const Options& options_;
    const Io& io_;
    Console out_;
    std::vector<Child> children_;
    bool rows_ = false; // one redrawn line per dongle on the terminal
    bool rowsDrawn_ = false;
    Clock::time_point lastDraw_{};
    int forwarded_ = 0;
};

void Supervisor::Line(Child& c, std::string line, bool isOut) {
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
        out_.Error(Printable(Name(c.member)) + ": " + line);
    }
}

void Supervisor::Event(Child& c, const std::string& line) {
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
    if (name == "start") {
        // Each attempt is a run of its own, ended by its own result.
        c.ended.concluded = false;
    } else if (name == "progress" && e.contains("percent") && e["percent"].is_number_integer()) {
        c.percent = std::clamp(e["percent"].get<int>(), 0, 100);
    } else if (name == "result") {
        c.result = e;
        c.ended.concluded = true;
    } else if (name == "line" && e.contains("text") && e["text"].is_string()) {
        const std::string kind = e.value("kind", "plain");
        // Errors and notices arrive on the child's standard error as well.
        if (kind != "error" && kind != "notice") {
            const std::string text = Printable(e["text"].get<std::string>());
            c.lastLine = text;
            if (!rows_ && !options_.quiet) {
                out_.Status(Printable(Name(c.member)) + ": " + text);
            }
        }
    }
    if (options_.json) {
        // Every event of a dongle's run names the dongle.
        const GangMember& m = c.member;
        e["dongle"] = {{"serial", m.serial.empty() ? Json(nullptr) : Json(m.serial)},
                       {"port", m.port.empty() ? Json(nullptr) : Json(m.port)}};
        out_.Event(EventLine(e));
    }
}

std::string Supervisor::Row(const Child& c, size_t width) const {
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
        row += gang::EndText(c);
        if (c.ended.code != 0 && c.ended.signal == 0) {
            row += " (exit " + std::to_string(c.ended.code) + ")";
        }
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

void Supervisor::Redraw(bool force) {
    if (!rows_) {
        return;
    }
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < kRedrawEvery) {
        return;
    }
    lastDraw_ = now;
    size_t width = 80;
    if (const int columns = base::TerminalColumns(io_.out); columns > 10) {
        width = static_cast<size_t>(columns) - 1;
    }
    std::string screen;
    if (rowsDrawn_) {
        screen += "\x1b[" + std::to_string(children_.size()) + "A";
    }
    for (const Child& c : children_) {
        screen += "\r\x1b[2K" + Row(c, width) + "\n";
    }
    out_.Write(screen);
    rowsDrawn_ = true;
}

void Supervisor::PassOnInterrupts() {
    // Ctrl-C, SIGTERM, SIGHUP or SIGQUIT: each is passed on as Ctrl-C to every child still
    // running; the child's first aborts its run and closes its device, the others wait for that.
    for (const int interrupts = InterruptCount(); forwarded_ < interrupts; ++forwarded_) {
        for (Child& c : children_) {
            if (!c.exited) {
                base::InterruptChild(c.process);
            }
        }
    }
}

bool Supervisor::Watch() {
    std::vector<int> fds;
    std::vector<std::pair<Child*, bool>> owners;
    for (Child& c : children_) {
        if (c.out >= 0) {
            fds.push_back(c.out);
            owners.emplace_back(&c, true);
        }
        if (c.err >= 0) {
            fds.push_back(c.err);
            owners.emplace_back(&c, false);
        }
    }
    bool running = false;
    for (Child& c : children_) {
        running = (!c.exited && !gang::Reaped(c)) || running;
    }
    if (!running && fds.empty()) {
        return false;
    }
    if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (std::vector<bool> ready; base::WaitForPipes(fds, 100, &ready) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i]) {
                continue;
            }
            Child& c = *owners[i].first;
            const bool isOut = owners[i].second;
            gang::ReadLines(isOut ? c.out : c.err, isOut ? c.outPending : c.errPending,
                            [&](std::string line) { Line(c, std::move(line), isOut); });
        }
    }
    return true;
}

int Supervisor::Run(const std::string& self, const std::vector<GangMember>& members) {
    rows_ = io_.outTerminal && !options_.quiet && !options_.json;
    children_.resize(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        Child& c = children_[i];
        c.member = members[i];
        std::string error;
        if (!gang::Spawn(self, ChildArguments(options_, c.member.choice), c, &error)) {
            out_.Error(std::string(kTool) + ": " + Printable(Name(c.member)) + ": " + error);
            c.exited = true;
            c.ended.code = kExitUsage;
            c.end = c.start = Clock::now();
        }
    }
    Redraw(true);
    for (;;) {
        PassOnInterrupts();
        if (!Watch()) {
            break;
        }
        Redraw(false);
    }
    Redraw(true);
    gang::Summary(children_, rows_, out_);
    std::vector<GangEnd> ends;
    for (const Child& c : children_) {
        ends.push_back(c.ended);
    }
    const int code = GangExitCode(ends, InterruptCount() > 0);
    if (options_.json) {
        out_.Event(EventLine(gang::SummaryEvent(children_, code)));
    }
    out_.ReportWriteFailures(kTool);
    return code;
}

} // namespace

int RunGang(const std::string& self, const Options& options, const Io& io) {
    std::vector<GangMember> members;
    std::string error;
    if (const int code = ResolveGang(options.dongles, &members, &error); code != 0) {
        std::fprintf(io.err, "quillmark-cli: %s\n", Printable(error).c_str());
        if (options.json) {
            const std::string line = EventLine(gang::SummaryEvent({}, code));
            std::fwrite(line.data(), 1, line.size(), io.out);
            std::fflush(io.out);
        }
        return code;
    }
    // Children are waited for here: an ignored SIGCHLD, inherited from whoever started the
    // tool, would let the kernel take their ends away and the gang would wait for ever.
    base::KeepChildEnds();
    Supervisor supervisor(options, io);
    return supervisor.Run(self, members);
}

} // namespace quill::cli
