// Where a run is recorded: chosen by the name of the store. A name ending in .db, .sqlite or
// .sqlite3 is a station database, "postgresql://..." the line's server (through the local outbox),
// anything else a file of JSON lines.
#pragma once

#include "records/Record.h"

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
};

// Records `record` in every store of `stores`. A run for the line's server is first committed to
// the SQLite database `outbox`, then it and every other run waiting there are forwarded; a server
// that cannot be reached leaves them waiting, with a warning, and is no failure.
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

// Offers every run waiting in `outbox` to the server `uri`, oldest first.
Forwarding Forward(StationDb& outbox, const std::string& uri);

} // namespace quill::records
