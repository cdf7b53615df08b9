// A station's batch as a gang: the gang's parent runs the children, an observer feeds the model.
#include "station/Runner.h"

#include "cli/Options.h"
#include "runs/gang/Gang.h"
#include "station/ChildEvents.h"

namespace quill::station {

// The gang holds a pointer to this observer, so a Batch must stay where it was made, on the heap
// behind batch_. The gang is declared last and so destroyed first, while the fields its callbacks
// use still exist.
struct Runner::Batch : runs::GangObserver {
    StationModel* model = nullptr;
    std::string time;
    std::vector<std::string> ports; // of each child
    std::vector<std::string> lastError;
    runs::Gang gang{this};

    void NotStarted(size_t child, const std::string& error) override { lastError[child] = error; }
    void Event(size_t child, const runs::GangJson& event) override {
        ApplyEvent(*model, ports[child], event, time);
    }
    void ErrorLine(size_t child, const std::string& line) override {
        if (!line.empty()) {
            lastError[child] = line;
        }
    }
    void Ended(size_t child, const runs::GangEnd& end) override {
        // Passed over by the model when the run's last result came.
        const std::string why =
            end.signal != 0 ? "killed by " + base::SignalName(end.signal) : lastError[child];
        model->Ended(ports[child], end.code, end.signal != 0, why, time);
    }
};

std::vector<std::string> ChildArguments(const BatchSetup& setup, const Slot& slot) {
    cli::Options child = setup.options;
    child.dongles.clear();
    child.dongle = slot.dongle.port;
    child.unit = slot.unit;
    child.batch = setup.batch;
    if (!setup.operatorName.empty()) {
        // An operator among the options' own meta gives way, so the child is told one operator,
        // not two.
        std::erase_if(child.meta, [](const auto& kv) { return kv.first == "operator"; });
        child.meta.emplace_back("operator", setup.operatorName);
    }
    child.json = true;
    child.quiet = true;
    return cli::ToArguments(child);
}

Runner::Runner() = default;

Runner::~Runner() {
    if (batch_) {
        // The caller's model may be gone by now, so the last events go to an empty one, whose Find
        // meets no slot and drops them.
        StationModel none;
        batch_->model = &none;
        batch_->gang.Abort();
        while (batch_->gang.Poll(100)) {
        }
    }
}

void Runner::Start(const BatchSetup& setup, const std::vector<Slot>& slots, StationModel& model,
                   const std::string& time) {
    // Start only once Active is false: this drops the former batch without the destructor's abort
    // and wait.
    batch_ = std::make_unique<Batch>();
    batch_->model = &model;
    batch_->time = time;
    std::vector<runs::GangMember> members;
    for (const Slot& slot : slots) {
        members.push_back({slot.dongle.port, slot.dongle.serial, slot.dongle.port, slot.unit});
        batch_->ports.push_back(slot.dongle.port);
    }
    // Child numbers index ports and lastError, so both are filled in the members' order and sized
    // before the gang starts and may call back.
    batch_->lastError.resize(members.size());
    batch_->gang.Start(setup.cli, members, [&](const runs::GangMember& m) {
        const auto at = std::find_if(slots.begin(), slots.end(),
                                     [&](const Slot& s) { return s.dongle.port == m.port; });
        return ChildArguments(setup, *at);
    });
}

bool Runner::Active() const {
    return batch_ && !batch_->gang.Done();
}

void Runner::Abort() {
    if (batch_) {
        batch_->gang.Abort();
    }
}

bool Runner::Poll(StationModel& model, int milliseconds, const std::string& time) {
    if (!batch_) {
        return false;
    }
    // Taken afresh on each call, so the callbacks made inside Poll reach the model and time of
    // this call.
    batch_->model = &model;
    batch_->time = time;
    return batch_->gang.Poll(milliseconds);
}

} // namespace quill::station
