// Where a run is recorded: chosen by the name of the store, without regard to case. A name ending
// in .db, .sqlite or .sqlite3 is a station database; a connection string, "postgresql://..." or
// libpq's "host=... user=...", the line's server (through the local outbox); anything else a file
// of JSON lines.
#pragma once

#include "records/Record.h"
#include "records/Schema.h"
#include "records/Stop.h"

#include <atomic>
#include <functional>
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

struct Forwarding {
    bool reached = false;    // the server took every run it was offered
    size_t forwarded = 0;    // runs this forward added to the server
    size_t alreadyThere = 0; // runs the server had already (another forward's, or a lost answer)
    size_t waiting = 0;      // still in the outbox afterwards
    std::string error;       // why the server did not take them (masked)
    bool outboxUnreadable = false; // the outbox could not be read: how many wait is unknown
};

// A store of runs, whatever its kind, as the factory OpenStore gives it. Opening it touches
// nothing: the file, the outbox or the server is reached on first use, so a store that cannot be
// used says why where the run is committed or read.
class Store {
  public:
    virtual ~Store() = default;
    StoreKind Kind() const { return kind_; }
    // For messages: a connection string with its password masked.
    const std::string& Name() const { return name_; }

    // Keeps the run durably. Never waits for the line's server: its runs are committed to the
    // outbox. False with the line (naming the store) that says why.
    virtual bool Commit(const Fields& fields, std::string* line) = 0;
    // The runs that match, oldest first; false with why (without the store's name).
    virtual bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
                       std::string* error) = 0;
    // Offers the runs waiting for this store to it: only the line's server has any, in the
    // outbox. With `unassignedToo`, also runs the outbox holds from before it kept each run's
    // server.
    virtual Forwarding Forward(Stop stop, bool unassignedToo = false);
    // After a failed Commit: the run is for the line's server and only its outbox failed, so a
    // send straight to the server can still keep it.
    virtual bool OutboxFailed() const { return false; }

  protected:
    Store(StoreKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  private:
    StoreKind kind_;
    std::string name_;
};

enum class Access { Write, Read };

// The one factory of stores: `store` is a name as KindOf reads it; `outbox` is the outbox that
// the line's server's runs wait in. `stop` ends any wait on a server the store makes, and a
// read of a station database.
std::unique_ptr<Store> OpenStore(const std::string& store, Access access, const std::string& outbox,
                                 Stop stop = {});

// What one store did with a run: written, failed, queued (in the outbox for its server), sent
// (the server has it) or sent directly (the outbox could not be used). Unqueued lasts only
// within a delivery: the outbox could not take the run, a send straight to the server is next.
enum class StoreDid { Written, Failed, Queued, Unqueued, Sent, SentDirectly };
struct StoreDidName {
    StoreDid did;
    std::string_view word; // the result event's word
};
inline constexpr StoreDidName kStoreDidNames[] = {
    {StoreDid::Written, "written"}, {StoreDid::Failed, "failed"},
    {StoreDid::Queued, "queued"},   {StoreDid::Unqueued, "unqueued"},
    {StoreDid::Sent, "sent"},       {StoreDid::SentDirectly, "sent directly"},
};
std::string_view StoreDidWord(StoreDid did);

// The store's name is masked when it holds a credential.
struct StoreOutcome {
    std::string store;
    StoreDid did = StoreDid::Written;
};

struct Delivery {
    bool failed = false;              // a store could not take the run
    std::vector<StoreOutcome> stores; // one per store, in the order given
    std::vector<std::string> lines;   // warnings and errors, each naming its store
    // The line's servers whose runs now wait in the outbox for ForwardOutbox.
    std::vector<std::string> servers;
    // Runs for a line's server that the outbox could not take, with the server: only a send
    // straight to it keeps them (SendDirect), off the window's thread.
    struct Unqueued {
        std::string server;
        Fields fields;
        std::string why; // why the outbox could not take it
    };
    std::vector<Unqueued> unqueued;
};

// Records `record` durably in every store of `stores`, without waiting for the line's server: a
// run for it is committed to the SQLite database `outbox` and its server listed in `servers`; a
// run the outbox cannot take is listed in `unqueued`.
Delivery Commit(const RunRecord& record, const std::vector<std::string>& stores,
                const std::string& outbox);

// Sends a run the outbox could not take straight to `server`. Returns the line that says how it
// went, and whether the run is now on the server.
std::string SendDirect(const Delivery::Unqueued& run, const std::string& outbox, Stop stop,
                       bool* sent);

// Offers the runs waiting in the outbox `outbox` for the server `uri` to it, never another
// server's. Returns the warning for runs that still wait there, or nothing when the server took
// them all. `stop` ends the forward and any wait on the server at once.
std::string ForwardOutbox(const std::string& uri, const std::string& outbox, Stop stop = {});

// Commit, then SendDirect for runs the outbox could not take, then ForwardOutbox for each server:
// a server that cannot be reached, or does not answer within its time limit, leaves the runs
// waiting, with a warning, and is no failure.
Delivery Deliver(const RunRecord& record, const std::vector<std::string>& stores,
                 const std::string& outbox, Stop stop = {});

// The outbox beside the settings file `settingsFile`.
std::string DefaultOutbox(const std::string& settingsFile);

// Opens (creating when missing) the outbox at `path`, and the folder it lies in (0700): on a
// fresh account the settings folder does not exist yet.
std::unique_ptr<StationDb> OpenOutbox(const std::string& path, std::string* error);

// Offers the runs waiting in `outbox` for the server `uri` (and, with `unassignedToo`, those of no
// recorded server) to it, oldest first; `stop` ends it and any wait on the server at once.
Forwarding Forward(StationDb& outbox, const std::string& uri, Stop stop = {},
                   bool unassignedToo = false);

// The key the outbox files a server's runs under: its connection string without its credentials,
// so the outbox keeps no password, and the same server with another password is the same server.
// `needsPassword`: the string held one, so the key alone cannot connect as it did.
std::string ServerKey(std::string_view uri, bool* needsPassword = nullptr);

} // namespace quill::records
