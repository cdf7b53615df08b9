// Where a run is recorded: chosen by the name of the store, without regard to case. A name ending
// in .db, .sqlite or .sqlite3 is a station database; a connection string, "postgresql://..." or
// libpq's "host=... user=...", the line's server (through the local outbox); anything else a file
// of JSON lines.
#pragma once

#include "records/Record.h"
#include "records/Stop.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quill::records {

class StationDb;

enum class StoreKind { JsonLines, Station, Line };

StoreKind KindOf(std::string_view store);

// The store's name for messages: a connection string with its password masked.
std::string StoreName(std::string_view store);

// What one store did with a run: "written", "failed", "queued" (in the outbox for its server),
// "sent" (the server has it) or "sent directly" (the outbox could not be used). The store's name
// is masked when it holds a credential.
struct StoreOutcome {
    std::string store;
    std::string did;
};

struct Delivery {
    bool failed = false;              // a store could not take the run
    std::vector<StoreOutcome> stores; // one per store, in the order given
    std::vector<std::string> lines;   // warnings and errors, each naming its store
    // The line's servers whose runs now wait in the outbox for ForwardOutbox.
    std::vector<std::string> servers;
};

// Records `record` durably in every store of `stores`, without waiting for the line's server: a
// run for it is committed to the SQLite database `outbox` and its server listed in `servers`.
// Only when the outbox cannot be used does the run go straight to the server; `stop` ends that
// wait.
Delivery Commit(const RunRecord& record, const std::vector<std::string>& stores,
                const std::string& outbox, Stop stop = {});

// Offers every run waiting in the outbox `outbox` to the server `uri`. Returns the warning for
// runs that still wait there, or nothing when the server took them all. `stop` ends the forward
// and any wait on the server at once.
std::string ForwardOutbox(const std::string& uri, const std::string& outbox, Stop stop = {});

// Commit, then ForwardOutbox for each server: a server that cannot be reached, or does not answer
// within its time limit, leaves the runs waiting, with a warning, and is no failure.
Delivery Deliver(const RunRecord& record, const std::vector<std::string>& stores,
                 const std::string& outbox, Stop stop = {});

struct Forwarding {
    bool reached = false;    // the server took every run it was offered
    size_t forwarded = 0;    // runs this forward added to the server
    size_t alreadyThere = 0; // runs the server had already (another forward's, or a lost answer)
    size_t waiting = 0;      // still in the outbox afterwards
    std::string error;       // why the server did not take them (masked)
};

// The outbox beside the settings file `settingsFile`.
std::string DefaultOutbox(const std::string& settingsFile);

// Opens (creating when missing) the outbox at `path`, and the folder it lies in (0700): on a
// fresh account the settings folder does not exist yet.
std::unique_ptr<StationDb> OpenOutbox(const std::string& path, std::string* error);

// Offers every run waiting in `outbox` to the server `uri`, oldest first; `stop` ends it and any
// wait on the server at once.
Forwarding Forward(StationDb& outbox, const std::string& uri, Stop stop = {});

} // namespace quill::records
