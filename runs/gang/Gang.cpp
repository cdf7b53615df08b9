// The gang's parent: starts a child per dongle, reads what they say, passes a stop on and takes
// down their ends.
#include "runs/gang/Gang.h"

#include "records/Record.h"
#include "runs/Outcome.h"

#include "base/Files.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

namespace quill::runs {
namespace {

constexpr size_t kMaxLine = 4096;  // a longer line from a child is cut
constexpr size_t kKeptErrors = 20; // error lines kept per dongle for the end
constexpr int kIdleWait = 20;      // milliseconds between looks at children with no pipe left

void CloseFd(int& fd) {
    if (fd >= 0) {
        base::CloseFile(fd);
        fd = -1;
    }
}

// Reads what is waiting on `fd` and hands on each whole line (a longer one than the gang keeps is
// cut); at the end, the rest, and `fd` is closed and set to -1.
template <typename Line> void ReadLines(int& fd, std::string& pending, const Line& line) {
    char buffer[4096];
    const long long got = base::ReadSome(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        if (!pending.empty()) {
            std::string rest = std::move(pending);
            pending.clear();
            line(std::move(rest));
        }
        CloseFd(fd);
        return;
    }
    pending.append(buffer, static_cast<size_t>(got));
    size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
        std::string whole = pending.substr(0, end);
        pending.erase(0, end + 1);
        line(std::move(whole));
    }
    if (pending.size() > kMaxLine) {
        std::string cut = pending.substr(0, kMaxLine);
        pending.clear();
        line(std::move(cut));
    }
}

} // namespace

Gang::Gang(GangObserver* observer) : observer_(observer) {}

Gang::~Gang() {
    if (!started_ || done_) {
        return;
    }
    // Nobody sees the rest: the children still get their stop and write their records.
    observer_ = nullptr;
    Abort();
    while (Poll(100)) {
    }
}

void Gang::Start(const std::string& program, const std::vector<GangMember>& members,
                 const ArgumentsFor& arguments) {
    if (started_) {
        return;
    }
    started_ = true;
    // Children are waited for here: an ignored SIGCHLD, inherited from whoever started the
    // program, would let the system take their ends away and the gang would wait for ever.
    base::KeepChildEnds();
    children_.resize(members.size());
    pipes_.resize(members.size());
    // A missing program would only show as each child's exit 127.
    const bool present = base::IsRegularFile(program);
    for (size_t i = 0; i < members.size(); ++i) {
        GangChild& c = children_[i];
        Pipes& p = pipes_[i];
        c.member = members[i];
        std::string error = "no program at " + program;
        // A stop passed on before the child's program has its handlers must still abort it: the
        // start holds it back until then.
        if (present && base::StartChild(program, std::string(kCliName), arguments(c.member),
                                        &p.process, &error)) {
            p.out = p.process.out;
            p.err = p.process.err;
            c.started = true;
            c.startTime = GangChild::Clock::now();
            if (observer_ != nullptr) {
                observer_->Started(i);
            }
            continue;
        }
        c.exited = true;
        c.end.code = kExitUsage;
        c.endTime = c.startTime = GangChild::Clock::now();
        if (observer_ != nullptr) {
            observer_->NotStarted(i, error);
        }
    }
    ReportEnds();
}

void Gang::Start(const std::string& program, const std::vector<GangMember>& members,
                 const GangFlash& flash) {
    Start(program, members, [&](const GangMember& m) { return FlashArguments(flash, m); });
}

void Gang::Abort() {
    aborts_.fetch_add(1);
}

std::vector<GangEnd> Gang::Ends() const {
    std::vector<GangEnd> ends;
    for (const GangChild& c : children_) {
        ends.push_back(c.end);
    }
    return ends;
}

void Gang::PassOnAborts() {
    // Each stop is passed on to every child still running; the child's first aborts its run and
    // closes its device, the others wait for that.
    for (const int aborts = aborts_.load(); passedOn_ < aborts; ++passedOn_) {
        for (size_t i = 0; i < children_.size(); ++i) {
            if (!children_[i].exited) {
                base::InterruptChild(pipes_[i].process);
            }
        }
    }
}

bool Gang::Reaped(size_t i) {
    GangChild& c = children_[i];
    const base::ChildEnd end = base::PollChild(pipes_[i].process);
    if (end.state == base::ChildEnd::kRunning) {
        return false;
    }
    // A child that cannot be waited for is gone with an unknown end.
    c.exited = true;
    c.endTime = GangChild::Clock::now();
    if (end.state == base::ChildEnd::kExited) {
        c.end.code = end.code;
    } else if (end.state == base::ChildEnd::kKilled) {
        c.end.signal = end.signal;
        c.end.code = 128 + c.end.signal;
    } else {
        c.end.code = kExitUsage;
    }
    return true;
}

void Gang::ErrLine(size_t i, std::string line) {
    GangChild& c = children_[i];
    c.errors.push_back(line);
    if (c.errors.size() > kKeptErrors) {
        c.errors.pop_front();
    }
    if (observer_ != nullptr) {
        observer_->ErrorLine(i, line);
    }
}

void Gang::OutLine(size_t i, const std::string& line) {
    GangChild& c = children_[i];
    GangJson e = GangJson::parse(line, nullptr, false);
    if (!e.is_object() || !e.contains("event") || !e["event"].is_string()) {
        // Not an event: a line of a child that could not start its run, passed on as it is.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        e = {{"v", kEventVersion},
             {"event", "line"},
             {"time", records::UtcStamp(now)},
             {"kind", "plain"},
             {"text", line}};
    }
    const std::string name = e["event"].get<std::string>();
    if (name == "summary") {
        return; // the child's own end; the gang's summary covers every dongle
    }
    // A figure the event holds, bounded; `otherwise` when it holds none.
    const auto number = [&](const char* key, int64_t low, int64_t high, int64_t otherwise) {
        return e.contains(key) && e[key].is_number_integer()
                   ? std::clamp<int64_t>(e[key].get<int64_t>(), low, high)
                   : otherwise;
    };
    if (name == "start") {
        // Each attempt is a run of its own, ended by its own result.
        c.end.concluded = false;
        c.attempt = static_cast<int>(number("attempt", 1, 1000, 1));
    } else if (name == "phase" && e.contains("phase") && e["phase"].is_string()) {
        c.phase = e["phase"].get<std::string>().substr(0, 64);
    } else if (name == "progress" && e.contains("percent") && e["percent"].is_number_integer()) {
        c.percent = std::clamp(e["percent"].get<int>(), 0, 100);
        c.secondsLeft = number("seconds_left", -1, 99 * 3600, -1);
        c.page = static_cast<int>(number("page", 0, 1 << 20, 0));
        c.pages = static_cast<int>(number("pages", 0, 1 << 20, 0));
    } else if (name == "result") {
        c.result = e;
        c.end.concluded = true;
    }
    if (observer_ != nullptr) {
        observer_->Event(i, e);
    }
}

void Gang::Read(size_t i, bool isOut) {
    Pipes& p = pipes_[i];
    if (isOut) {
        ReadLines(p.out, p.outPending, [&](std::string line) { OutLine(i, line); });
    } else {
        ReadLines(p.err, p.errPending, [&](std::string line) { ErrLine(i, std::move(line)); });
    }
}

void Gang::ReportEnds() {
    for (size_t i = 0; i < children_.size(); ++i) {
        GangChild& c = children_[i];
        if (c.ended || !c.exited || pipes_[i].out >= 0 || pipes_[i].err >= 0) {
            continue;
        }
        c.ended = true;
        if (observer_ != nullptr) {
            observer_->Ended(i, c.end);
        }
    }
}

bool Gang::Poll(int timeoutMs) {
    if (!started_ || done_) {
        return false;
    }
    PassOnAborts();
    timeoutMs = std::max(timeoutMs, 0);
    std::vector<int> fds;
    std::vector<std::pair<size_t, bool>> owners;
    for (size_t i = 0; i < pipes_.size(); ++i) {
        if (pipes_[i].out >= 0) {
            fds.push_back(pipes_[i].out);
            owners.emplace_back(i, true);
        }
        if (pipes_[i].err >= 0) {
            fds.push_back(pipes_[i].err);
            owners.emplace_back(i, false);
        }
    }
    bool running = false;
    for (size_t i = 0; i < children_.size(); ++i) {
        running = (!children_[i].exited && !Reaped(i)) || running;
    }
    if (!running && fds.empty()) {
        ReportEnds();
        done_ = true;
        return false;
    }
    if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, kIdleWait)));
    } else if (std::vector<bool> ready; base::WaitForPipes(fds, timeoutMs, &ready) > 0) {
        for (size_t k = 0; k < fds.size(); ++k) {
            if (ready[k]) {
                Read(owners[k].first, owners[k].second);
            }
        }
    }
    ReportEnds();
    return true;
}

} // namespace quill::runs
