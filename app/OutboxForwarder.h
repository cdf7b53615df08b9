// Talks to the line's server on a worker thread, never on the window's: forwards the outbox, and
// sends a run the outbox could not take straight to its server, so the window goes on while a
// server that is slow, gone or not answering holds the forward.
#pragma once

#include "records/Stores.h"

#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quill {

// What a forward that did not end on the server says.
struct ForwardWarning {
    std::string text; // the whole warning: the server, why, the outbox and what forwards them
    // An outbox forward's: the runs still waiting there for its server (none when the outbox
    // could not be read); a run sent straight to its server has none of this.
    bool outbox = false;
    std::optional<size_t> waiting;
};

class OutboxForwarder {
  public:
    // How long closing the window waits for a forward under way: the runs it has not forwarded
    // stay in the outbox for 'quillmark-cli sync'.
    static constexpr std::chrono::milliseconds kCloseWait{2000};

    // `warn` gets each forward's warning on the thread that made the forwarder.
    explicit OutboxForwarder(std::function<void(const ForwardWarning&)> warn);
    // Stops the forward between two runs and waits for it at most kCloseWait; a forward still
    // held by the server then is let go and ends on its own, reporting nowhere.
    ~OutboxForwarder();
    OutboxForwarder(const OutboxForwarder&) = delete;
    OutboxForwarder& operator=(const OutboxForwarder&) = delete;

    // Forwards the runs of `outbox` waiting for `uri`. While a forward runs, one more follows it:
    // the runs committed meanwhile may have come too late for the one under way.
    void Start(const std::string& uri, const std::string& outbox);
    // Sends `run`, which the outbox `outbox` could not take, straight to its server.
    void Send(records::Delivery::Unqueued run, const std::string& outbox);
    bool Busy() const;

  private:
    struct Job {
        std::string uri;
        std::string outbox;
        std::optional<records::Delivery::Unqueued> direct; // none: a forward of the outbox
    };
    struct State;
    void Queue(Job job);
    static void Run(std::shared_ptr<State> state);

    QObject receiver_; // the warnings arrive through its event queue
    std::shared_ptr<State> state_;
};

} // namespace quill
