// Where a run is recorded: chosen by the name of the store. A name ending in .db, .sqlite or
// .sqlite3 is a station database, "postgresql://..." the line's server (through the local outbox),
// anything else a file of JSON lines.
#pragma once

#include "records/Record.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace quill::records {

class StationDb;

enum class StoreKind { JsonLines, Station, Line };

StoreKind KindOf(std::string_view store);

// The store's name for messages: a connection string with its password masked.
std::string StoreName(std::string_view store);

struct Delivery {
    bool failed = false;            // a store could not take the run
    std::vector<std::string> lines; // warnings and errors, each naming its store
    // The line's servers whose runs now wait in the outbox for ForwardOutbox.
    std::vector<std::string> servers;
};

// Records `record` durably in every store of `stores`, without waiting for the line's server: a
// run for it is committed to the SQLite database `outbox` and its server listed in `servers`.
Delivery Commit(const RunRecord& record, const std::vector<std::string>& stores,
                const std::string& outbox);

// Offers every run waiting in the outbox `outbox` to the server `uri`. Returns the warning for
// runs that still wait there, or nothing when the server took them all. `stop`, when set, ends
// the forward between two runs.
std::string ForwardOutbox(const std::string& uri, const std::string& outbox,
                          const std::atomic<bool>* stop = nullptr);

// Commit, then ForwardOutbox for each server: a server that cannot be reached leaves the runs
// waiting, with a warning, and is no failure.
Delivery Deliver(const RunRecord& record, const std::vector<std::string>& stores,
                 const std::string& outbox);

struct Forwarding {
    bool reached = false; // the server took every run it was offered
    size_t forwarded = 0;
    size_t waiting = 0; // still in the outbox afterwards
    std::string error;  // why the server did not take them (masked)
};

// The outbox beside the settings file `settingsFile`.
std::string DefaultOutbox(const std::string& settingsFile);

// Offers every run waiting in `outbox` to the server `uri`, oldest first; `stop`, when set, ends
// it between two runs.
Forwarding Forward(StationDb& outbox, const std::string& uri,
                   const std::atomic<bool>* stop = nullptr);

} // namespace quill::records
