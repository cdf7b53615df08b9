// Children of a station's batch, through the gang's own child handling.
#include "station/Runner.h"

#include "cli/GangChild.h"
#include "cli/Options.h"
#include "station/ChildEvents.h"

#include "base/Process.h"

#include <thread>

namespace quill::station {

struct Runner::Children {
    struct One {
        std::string port;
        cli::gang::Child child;
        bool done = false; // ended, both pipes read to their end, told to the model
        std::string lastError;
    };
    std::vector<One> all;
};

std::vector<std::string> ChildArguments(const BatchSetup& setup, const Slot& slot) {
    cli::Options child = setup.options;
    child.dongles.clear();
    child.dongle = slot.dongle.port;
    child.unit = slot.unit;
    child.batch = setup.batch;
    if (!setup.operatorName.empty()) {
        std::erase_if(child.meta, [](const auto& kv) { return kv.first == "operator"; });
        child.meta.emplace_back("operator", setup.operatorName);
    }
    child.json = true;
    child.quiet = true;
    return cli::ToArguments(child);
}

Runner::Runner() : children_(std::make_unique<Children>()) {}
Runner::~Runner() {
    // A window closed mid-batch still lets each run end with its record.
    Abort();
    while (Active()) {
        StationModel none;
        Poll(none, 100, {});
    }
}

void Runner::Start(const BatchSetup& setup, const std::vector<Slot>& slots, StationModel& model,
                   const std::string& time) {
    children_->all.clear();
    children_->all.reserve(slots.size());
    for (const Slot& slot : slots) {
        Children::One& one = children_->all.emplace_back();
        one.port = slot.dongle.port;
        one.child.member = {slot.dongle.port, slot.dongle.serial, slot.dongle.port};
        std::string error;
        if (!cli::gang::Spawn(setup.cli, ChildArguments(setup, slot), one.child, &error)) {
            one.done = true;
            model.Ended(one.port, cli::kExitUsage, false, error, time);
        }
    }
}

bool Runner::Active() const {
    for (const Children::One& one : children_->all) {
        if (!one.done) {
            return true;
        }
    }
    return false;
}

void Runner::Abort() {
    for (Children::One& one : children_->all) {
        if (!one.child.exited && !one.done) {
            base::InterruptChild(one.child.process);
        }
    }
}

bool Runner::Poll(StationModel& model, int milliseconds, const std::string& time) {
    std::vector<int> fds;
    std::vector<std::pair<Children::One*, bool>> owners;
    for (Children::One& one : children_->all) {
        if (one.done) {
            continue;
        }
        if (one.child.out >= 0) {
            fds.push_back(one.child.out);
            owners.emplace_back(&one, true);
        }
        if (one.child.err >= 0) {
            fds.push_back(one.child.err);
            owners.emplace_back(&one, false);
        }
    }
    if (fds.empty() && milliseconds > 0 && Active()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 20)));
    } else if (std::vector<bool> ready;
               !fds.empty() && base::WaitForPipes(fds, milliseconds, &ready) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i]) {
                continue;
            }
            Children::One& one = *owners[i].first;
            const bool isOut = owners[i].second;
            cli::gang::ReadLines(isOut ? one.child.out : one.child.err,
                                 isOut ? one.child.outPending : one.child.errPending,
                                 [&](std::string line) {
                                     if (isOut) {
                                         ApplyEvent(model, one.port, line, time);
                                     } else if (!line.empty()) {
                                         one.lastError = std::move(line);
                                     }
                                 });
        }
    }
    for (Children::One& one : children_->all) {
        if (one.done) {
            continue;
        }
        if (!one.child.exited) {
            cli::gang::Reaped(one.child);
        }
        if (one.child.exited && one.child.out < 0 && one.child.err < 0) {
            one.done = true;
            // Passed over by the model when the run's last result came.
            const std::string why = one.child.ended.signal != 0
                                        ? "killed by " + base::SignalName(one.child.ended.signal)
                                        : one.lastError;
            model.Ended(one.port, one.child.ended.code, one.child.ended.signal != 0, why, time);
        }
    }
    return Active();
}

} // namespace quill::station
