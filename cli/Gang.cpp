// The gang from the terminal: the gang's parent (runs/gang) with what people and scripts see of
// it: one redrawn row per dongle, or each dongle's lines; its events with their dongle; Ctrl-C
// passed on; the summary.
#include "cli/Gang.h"

#include "cli/CommandContext.h"
#include "cli/Console.h"
#include "cli/GangChild.h"
#include "cli/Interrupt.h"

#include "base/Process.h"
#include "base/Terminal.h"

#include <algorithm>
#include <utility>

namespace quill::cli {
namespace {

using gang::Name;
using runs::GangChild;
using Clock = std::chrono::steady_clock;

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kPollWait = 100; // milliseconds

class Supervisor : public runs::GangObserver {
  public:
    Supervisor(const Options& options, const Io& io)
        : options_(options), io_(io),
          // With --json the lines for people go to standard error, as for a single run.
          out_(options.json ? io.err : io.out, io.err, false, false), gang_(this) {
        if (options.json) {
            out_.SetEventStream(io.out);
        }
    }

    int Run(const std::string& self, const std::vector<GangMember>& members,
            const std::vector<orvel::platform::UsbDongle>& skipped);

    // runs::GangObserver
    void NotStarted(size_t i, const std::string& error) override;
    void Event(size_t i, const Json& event) override;
    void ErrorLine(size_t i, const std::string& line) override;

  private:
    // What the terminal keeps of a dongle beside the gang's state.
    struct Shown {
        ProgressLines progressLines; // its progress for output that shows no rows
        std::string lastLine;
    };

    const GangChild& Child(size_t i) const { return gang_.Children()[i]; }
    void Progress(size_t i, const Json& e);
    void PassOnInterrupts();
    void Redraw(bool force);
    std::string Row(size_t i, size_t width) const;

    const Options& options_;
    const Io& io_;
    Console out_;
    runs::Gang gang_;
    std::vector<Shown> shown_;
    bool rows_ = false; // one redrawn line per dongle on the terminal
    bool rowsDrawn_ = false;
    Clock::time_point lastDraw_{};
    int forwarded_ = 0;
};

void Supervisor::NotStarted(size_t i, const std::string& error) {
    out_.Error(std::string(kTool) + ": " + Printable(Name(Child(i).member)) + ": " + error);
}

void Supervisor::ErrorLine(size_t i, const std::string& line) {
    // Standard error: the child's errors (its status lines come as events).
    shown_[i].lastLine = line;
    if (!rows_) {
        out_.Error(Printable(Name(Child(i).member)) + ": " + line);
    }
}

void Supervisor::Event(size_t i, const Json& event) {
    const std::string name = event["event"].get<std::string>();
    if (name == "progress" && event.contains("percent") && event["percent"].is_number_integer()) {
        Progress(i, event);
    } else if (name == "line" && event.contains("text") && event["text"].is_string()) {
        const std::string kind = event.value("kind", "plain");
        // Errors and notices arrive on the child's standard error as well.
        if (kind != "error" && kind != "notice") {
            const std::string text = Printable(event["text"].get<std::string>());
            shown_[i].lastLine = text;
            if (!rows_ && !options_.quiet) {
                out_.Status(Printable(Name(Child(i).member)) + ": " + text);
            }
        }
    }
    if (options_.json) {
        // Every event of a dongle's run names the dongle.
        const GangMember& m = Child(i).member;
        Json e = event;
        e["dongle"] = {{"serial", m.serial.empty() ? Json(nullptr) : Json(m.serial)},
                       {"port", m.port.empty() ? Json(nullptr) : Json(m.port)}};
        out_.Event(EventLine(e));
    }
}

void Supervisor::Progress(size_t i, const Json& e) {
    if (rows_ || options_.quiet) {
        return;
    }
    const auto number = [&](const char* key, int64_t otherwise) {
        return e.contains(key) && e[key].is_number_integer() ? e[key].get<int64_t>() : otherwise;
    };
    const GangChild& c = Child(i);
    // Piped: each dongle's progress as lines, as a single run's.
    PageFigures f;
    f.done = static_cast<int>(std::clamp<int64_t>(number("page", 0), 0, 1 << 20));
    f.total = static_cast<int>(std::clamp<int64_t>(number("pages", 0), 0, 1 << 20));
    f.percent = c.percent;
    f.secondsLeft = c.secondsLeft;
    const std::string phase =
        e.contains("phase") && e["phase"].is_string() ? e["phase"].get<std::string>() : "";
    if (const std::string line = shown_[i].progressLines.Take(Printable(phase), f); !line.empty()) {
        out_.ProgressLine(Printable(Name(c.member)) + ": " + line);
    }
}

std::string Supervisor::Row(size_t i, size_t width) const {
    constexpr int kCells = 20;
    const GangChild& c = Child(i);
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
    if (!c.exited && c.secondsLeft >= 0) {
        char left[32];
        std::snprintf(left, sizeof left, "%lld:%02lld left  ",
                      static_cast<long long>(c.secondsLeft / 60),
                      static_cast<long long>(c.secondsLeft % 60));
        row += left;
    }
    if (c.exited) {
        row += gang::EndText(c);
        if (c.end.code != kExitOk && c.end.signal == 0) {
            row += " (exit " + std::to_string(c.end.code) + ")";
        }
    } else {
        std::string last = shown_[i].lastLine;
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
        screen += "\x1b[" + std::to_string(shown_.size()) + "A";
    }
    for (size_t i = 0; i < shown_.size(); ++i) {
        screen += "\r\x1b[2K" + Row(i, width) + "\n";
    }
    out_.Write(screen);
    rowsDrawn_ = true;
}

void Supervisor::PassOnInterrupts() {
    // Ctrl-C, SIGTERM, SIGHUP or SIGQUIT: each is passed on as Ctrl-C to every child still
    // running.
    for (const int interrupts = InterruptCount(); forwarded_ < interrupts; ++forwarded_) {
        gang_.Abort();
    }
}

int Supervisor::Run(const std::string& self, const std::vector<GangMember>& members,
                    const std::vector<orvel::platform::UsbDongle>& skipped) {
    rows_ = io_.outTerminal && !options_.quiet && !options_.json;
    shown_.resize(members.size());
    gang_.Start(self, members,
                [&](const GangMember& m) { return ChildArguments(options_, m.choice); });
    Redraw(true);
    for (;;) {
        PassOnInterrupts();
        if (!gang_.Poll(kPollWait)) {
            break;
        }
        Redraw(false);
    }
    Redraw(true);
    gang::Summary(gang_.Children(), rows_, out_);
    const int code = GangExitCode(gang_.Ends(), InterruptCount() > 0);
    if (options_.json) {
        out_.Event(EventLine(gang::SummaryEvent(gang_.Children(), code, skipped)));
    }
    out_.ReportWriteFailures(kTool);
    return code;
}

} // namespace

int RunGang(const std::string& self, const Options& options, const Io& io) {
    std::vector<GangMember> members;
    std::vector<orvel::platform::UsbDongle> skipped;
    std::string error;
    const int resolved = ResolveGang(options.dongles, &members, &skipped, &error);
    // Said even with --quiet: a fixture short of a dongle it was meant to have shows why.
    for (const orvel::platform::UsbDongle& d : skipped) {
        std::fprintf(io.err, "quillmark-cli: %s\n", SkippedLine(d).c_str());
    }
    if (resolved != kExitOk) {
        const int code = resolved;
        std::fprintf(io.err, "quillmark-cli: %s\n", Printable(error).c_str());
        if (options.json) {
            const std::string line = EventLine(gang::SummaryEvent({}, code, skipped));
            std::fwrite(line.data(), 1, line.size(), io.out);
            std::fflush(io.out);
        }
        return code;
    }
    Supervisor supervisor(options, io);
    return supervisor.Run(self, members, skipped);
}

} // namespace quill::cli
