#include "app/OutboxForwarder.h"

#include "records/StationDb.h"
#include "records/Stores.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quill {
namespace {

// The runs the outbox still holds for the server `uri`; none when it cannot be read.
std::optional<size_t> WaitingFor(const std::string& uri, const std::string& outbox) {
    std::string error;
    const auto box = records::StationDb::OpenExisting(outbox, &error);
    size_t waiting = 0;
    if (!box || !box->PendingCount(records::ServerKey(uri), false, &waiting, &error)) {
        return std::nullopt;
    }
    return waiting;
}

} // namespace

struct OutboxForwarder::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::deque<Job> jobs; // the first is under way while `running`
    std::atomic<bool> stop{false};
    // Null once the forwarder is gone: a forward let go on closing reports nowhere.
    QObject* receiver = nullptr;
    std::function<void(const ForwardWarning&)> warn;
    std::thread worker;
};

OutboxForwarder::OutboxForwarder(std::function<void(const ForwardWarning&)> warn)
    : state_(std::make_shared<State>()) {
    state_->receiver = &receiver_;
    state_->warn = std::move(warn);
}

OutboxForwarder::~OutboxForwarder() {
    state_->stop = true;
    std::unique_lock lock(state_->mutex);
    state_->receiver = nullptr;
    // Runs the outbox holds stay there for 'quillmark-cli sync'; one it could not take is lost
    // only if the window closes before the server answered.
    if (!state_->jobs.empty()) {
        state_->jobs.erase(state_->jobs.begin() + 1, state_->jobs.end());
    }
    const bool ended =
        state_->ended.wait_for(lock, kCloseWait, [this] { return !state_->running; });
    std::thread worker = std::move(state_->worker);
    lock.unlock();
    if (!worker.joinable()) {
        return;
    }
    if (ended) {
        worker.join();
    } else {
        worker.detach(); // it holds the state it needs; the process may end under it
    }
}

void OutboxForwarder::Start(const std::string& uri, const std::string& outbox) {
    Queue({uri, outbox, std::nullopt});
}

void OutboxForwarder::Send(records::Delivery::Unqueued run, const std::string& outbox) {
    Queue({run.server, outbox, std::move(run)});
}

void OutboxForwarder::Queue(Job job) {
    std::thread previous;
    {
        std::lock_guard lock(state_->mutex);
        // A forward already waiting its turn takes the runs this one would.
        const auto same = [&](const Job& j) {
            return !job.direct && !j.direct && j.uri == job.uri && j.outbox == job.outbox;
        };
        const bool waiting = state_->jobs.size() > 1 &&
                             std::any_of(state_->jobs.begin() + 1, state_->jobs.end(), same);
        if (!waiting) {
            state_->jobs.push_back(std::move(job));
        }
        if (state_->running) {
            return;
        }
        previous = std::move(state_->worker); // ended: it cleared `running` as its last step
        state_->running = true;
        state_->worker = std::thread(&OutboxForwarder::Run, state_);
    }
    if (previous.joinable()) {
        previous.join();
    }
}

bool OutboxForwarder::Busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

void OutboxForwarder::Run(std::shared_ptr<State> state) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(state->mutex);
            job = state->jobs.front();
        }
        ForwardWarning warning;
        if (job.direct) {
            bool sent = false;
            warning.text = records::SendDirect(*job.direct, job.outbox, &state->stop, &sent);
        } else {
            warning.text = records::ForwardOutbox(job.uri, job.outbox, &state->stop);
            warning.outbox = true;
            if (!warning.text.empty()) {
                warning.waiting = WaitingFor(job.uri, job.outbox);
            }
        }
        std::lock_guard lock(state->mutex);
        if (!warning.text.empty() && state->receiver != nullptr) {
            // Queued to the receiver's thread; dropped if the receiver goes first.
            QMetaObject::invokeMethod(
                state->receiver, [warn = state->warn, warning] { warn(warning); },
                Qt::QueuedConnection);
        }
        state->jobs.pop_front();
        if (state->jobs.empty() || state->stop) {
            state->jobs.clear();
            state->running = false;
            state->ended.notify_all();
            return;
        }
    }
}

} // namespace quill
