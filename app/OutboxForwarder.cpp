#include "app/OutboxForwarder.h"

#include "records/Stores.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quill {

struct OutboxForwarder::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::optional<std::pair<std::string, std::string>> next; // uri and outbox
    std::atomic<bool> stop{false};
    // Null once the forwarder is gone: a forward let go on closing reports nowhere.
    QObject* receiver = nullptr;
    std::function<void(const std::string&)> warn;
    std::thread worker;
};

OutboxForwarder::OutboxForwarder(std::function<void(const std::string&)> warn)
    : state_(std::make_shared<State>()) {
    state_->receiver = &receiver_;
    state_->warn = std::move(warn);
}

OutboxForwarder::~OutboxForwarder() {
    state_->stop = true;
    std::unique_lock lock(state_->mutex);
    state_->receiver = nullptr;
    state_->next.reset();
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
    std::thread previous;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) {
            state_->next.emplace(uri, outbox);
            return;
        }
        previous = std::move(state_->worker); // ended: it cleared `running` as its last step
        state_->running = true;
        state_->worker = std::thread(&OutboxForwarder::Run, state_, uri, outbox);
    }
    if (previous.joinable()) {
        previous.join();
    }
}

bool OutboxForwarder::Busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

void OutboxForwarder::Run(std::shared_ptr<State> state, std::string uri, std::string outbox) {
    for (;;) {
        std::string warning = records::ForwardOutbox(uri, outbox, &state->stop);
        std::lock_guard lock(state->mutex);
        if (!warning.empty() && state->receiver != nullptr) {
            // Queued to the receiver's thread; dropped if the receiver goes first.
            QMetaObject::invokeMethod(
                state->receiver, [warn = state->warn, warning] { warn(warning); },
                Qt::QueuedConnection);
        }
        if (!state->next || state->stop) {
            state->running = false;
            state->ended.notify_all();
            return;
        }
        std::tie(uri, outbox) = *state->next;
        state->next.reset();
    }
}

} // namespace quill
