/*
 * Turns a store's name into one of three kinds of store and takes a finished run through them.
 * Commit writes the run to each named store; for the line's server that means a row in the local
 * outbox, with no network wait. Deliver calls Commit first, then sends straight to the server what
 * the outbox could not take, and last empties the outbox through Forward. A Delivery carries the
 * state between these steps: outcomes, messages, servers to forward to and runs not queued.
 * Connection strings are masked wherever they go into an outcome or a message.
 */
#include "records/Stores.h"

#include "base/Files.h"
#include "records/StationDb.h"
#include "records/StorePath.h"
#include "records/line/LineDb.h"

#include <algorithm>

namespace quill::records {
namespace {

// Without regard to case: S.DB is a station database as s.db is.
bool EndsWith(std::string_view text, std::string_view end) {
    // Changes only ASCII letters: 'D' is 68 and becomes 100, 'd'. Other bytes are compared as they
    // are, whatever the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return text.size() >= end.size() &&
           std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

std::string Waiting(size_t count) {
    return std::to_string(count) + (count == 1 ? " run waits" : " runs wait");
}

} // namespace

// The connection string is tested first, so one that ends in ".db" is still the line's server. A
// name that matches nothing is JSON lines: "runs.db3" ends in none of the three endings.
StoreKind KindOf(std::string_view store) {
    if (IsConnectionString(store)) {
        return StoreKind::Line;
    }
    if (EndsWith(store, ".db") || EndsWith(store, ".sqlite") || EndsWith(store, ".sqlite3")) {
        return StoreKind::Station;
    }
    return StoreKind::JsonLines;
}

std::string StoreName(std::string_view store) {
    return KindOf(store) == StoreKind::Line ? MaskConnection(store) : std::string(store);
}

std::string DefaultOutbox(const std::string& settingsFile) {
    // Either separator: on Windows the settings file's own path has backslashes.
    const size_t slash = settingsFile.find_last_of(base::kSeparators);
    // Keeps the separator: "conf/quill.ini" gives "conf/Quillmark-outbox.db", and a bare
    // "quill.ini" gives a name in the current folder.
    return (slash == std::string::npos ? std::string() : settingsFile.substr(0, slash + 1)) +
           "Quillmark-outbox.db";
}

// SQLite makes a missing file but not a missing folder, so the folder comes first.
std::unique_ptr<StationDb> OpenOutbox(const std::string& path, std::string* error) {
    if (!MakeFolderOf(path, error)) {
        return nullptr;
    }
    return StationDb::Open(path, error);
}

// Both filing a run and forwarding it take the key from here. Were the two to differ, Pending
// would not find the runs queued under the other key.
std::string ServerKey(std::string_view uri, bool* needsPassword) {
    return WithoutSecrets(uri, needsPassword);
}

// Sends the runs queued for `uri` in batches, oldest first, until Pending returns none or an error
// ends the loop. The caller learns the result from `reached`, the counts and `error`.
Forwarding Forward(StationDb& outbox, const std::string& uri, Stop stop, bool unassignedToo) {
    Forwarding f;
    const std::string key = ServerKey(uri);
    std::unique_ptr<LineDb> line;
    constexpr size_t kBatch = 500;
    std::string lastFirst;
    // Runs the server refused (a row it will not take, on a connection that still serves) stay
    // in the outbox and are passed over, so one of them does not hold back every run after it.
    size_t refused = 0;
    std::string firstRefusal;
    for (;;) {
        std::vector<Fields> runs;
        // Refused runs are the oldest ones left, so their count is the number to skip. With three
        // runs waiting and only the second refused, one row stays; the next call skips one and
        // comes back empty.
        if (!outbox.Pending(key, unassignedToo, kBatch, &runs, &f.error, refused)) {
            f.error = "the outbox cannot be read: " + f.error;
            f.outboxUnreadable = true;
            break;
        }
        if (runs.empty()) {
            // With nothing queued for this server this is true without a connection having been
            // made. One refused run makes it false.
            f.reached = refused == 0;
            break;
        }
        // A batch forwarded whole is gone from `pending`; meeting its first run again would loop.
        const std::string& first = runs.front()[FieldIndex("run_id")].text;
        if (first == lastFirst) {
            f.error = "the outbox keeps run " + first + " pending after it was forwarded";
            break;
        }
        lastFirst = first;
        size_t done = 0;
        for (const Fields& run : runs) {
            // Asked before the first run, a stop spares the wait for the server's connection too.
            if (stop.Requested()) {
                f.error = "the forward was stopped";
                break;
            }
            // Connected at the first run that needs it and kept for the later batches.
            if (!line && !(line = LineDb::Connect(uri, &f.error, stop))) {
                break;
            }
            // Another process may forward the same run at the same time: the server keeps one,
            // and only the forward that added it counts it.
            bool inserted = false;
            const std::string& runId = run[FieldIndex("run_id")].text;
            if (!line->Insert(run, &f.error, &inserted)) {
                // A failure on a connection that no longer serves says nothing about the run, so
                // it is not counted as refused and stays queued for the next forward.
                if (!line->Usable()) {
                    break;
                }
                if (refused++ == 0) {
                    firstRefusal = "run " + runId + ": " + f.error;
                }
                // The text is already in `firstRefusal` if it was the first. Left in place, it
                // would end the loop after this batch.
                f.error.clear();
                ++done;
                continue;
            }
            ++done;
            ++(inserted ? f.forwarded : f.alreadyThere);
            // Only after the server has the run. If the process ends between the two steps, the
            // run is still queued and the next forward counts it in `alreadyThere`; the other
            // order could lose it.
            if (!outbox.Forwarded(runId, &f.error)) {
                f.error = "the outbox cannot be updated: " + f.error;
                break;
            }
        }
        // Both tests count: a run the outbox failed to mark is already in `done`, so when it is
        // the last of its batch only the error shows that the loop must end.
        if (done < runs.size() || !f.error.empty()) {
            break;
        }
    }
    // An error that ended the loop goes before the refusals. Otherwise the text gives their number
    // and the first one's reason.
    if (refused > 0 && f.error.empty()) {
        f.error = "the server refused " + std::to_string(refused) +
                  (refused == 1 ? " run" : " runs") + ", " + firstRefusal;
    }
    // Counted however the loop ended, refused runs included. A failure here goes to `ignored` so
    // that it cannot replace the real error.
    std::string ignored;
    outbox.PendingCount(key, unassignedToo, &f.waiting, &ignored);
    return f;
}

Forwarding Store::Forward(Stop /*stop*/, bool /*unassignedToo*/) {
    Forwarding f;
    f.reached = true; // nothing waits for a file
    return f;
}

namespace {

class JsonLinesStore final : public Store {
  public:
    explicit JsonLinesStore(const std::string& path)
        : Store(StoreKind::JsonLines, path), path_(path) {}

    bool Commit(const Fields& fields, std::string* line) override {
        std::string error;
        if (AppendLine(path_, JsonLine(fields), &error)) {
            return true;
        }
        *line = "the record line could not be written to " + path_ + ": " + error;
        return false;
    }

    bool Query(const Filter& /*filter*/, const std::function<void(const Fields&)>& /*row*/,
               std::string* error) override {
        *error = "JSON lines are read with any JSON tool";
        return false;
    }

  private:
    std::string path_;
};

// Opens its database at the first Commit or Query and keeps it. After a failed open `db_` stays
// null, so the next call tries again.
class StationStore final : public Store {
  public:
    StationStore(const std::string& path, Access access, Stop stop)
        : Store(StoreKind::Station, path), path_(path), access_(access), stop_(stop) {}

    bool Commit(const Fields& fields, std::string* line) override {
        std::string error;
        // The empty server keeps the run out of `pending`: Insert queues only when a server is
        // given.
        if (!Open(&error) || !db_->Insert(fields, {}, &error)) {
            *line = "the run could not be recorded in the station database " + path_ + ": " + error;
            return false;
        }
        return true;
    }

    bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
               std::string* error) override {
        return Open(error) && db_->Query(filter, row, error);
    }

  private:
    bool Open(std::string* error) {
        if (!db_) {
            // Writing makes a missing database; reading needs one that already holds the schema.
            db_ = access_ == Access::Write ? StationDb::Open(path_, error)
                                           : StationDb::OpenExisting(path_, error, stop_);
        }
        return db_ != nullptr;
    }

    std::string path_;
    Access access_;
    Stop stop_;
    std::unique_ptr<StationDb> db_;
};

// The line's server: runs are committed to the outbox, filed under the server, and forwarded from
// there; reading asks the server itself.
class LineStore final : public Store {
  public:
    LineStore(const std::string& conn, Access access, const std::string& outbox, Stop stop)
        : Store(StoreKind::Line, MaskConnection(conn)), conn_(conn), access_(access),
          outbox_(outbox), stop_(stop) {}

    bool Commit(const Fields& fields, std::string* line) override {
        std::string error;
        // A string libpq cannot read would wait in the outbox for ever.
        if (!ValidConnection(conn_, &error)) {
            *line = "the run could not be recorded: " + Name() +
                    " is not a connection string the PostgreSQL client reads (" + error + ")";
            return false;
        }
        bool needsPassword = false;
        const std::string key = ServerKey(conn_, &needsPassword);
        if (!OpenBox(&error) || !box_->Insert(fields, key, &error, needsPassword)) {
            // Tells a failed outbox from a bad connection string. The free Commit puts the first
            // in `unqueued`, to be sent directly, and counts the second as failed.
            outboxFailed_ = true;
            *line = error;
            return false;
        }
        return true;
    }

    bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
               std::string* error) override {
        // Runs still in the outbox do not show in the result. The connection is kept for later
        // queries.
        if (!server_ &&
            !(server_ = LineDb::Connect(conn_, error, stop_, access_ == Access::Write))) {
            return false;
        }
        return server_->Query(filter, row, error);
    }

    Forwarding Forward(Stop stop, bool unassignedToo) override {
        Forwarding f;
        if (!OpenBox(&f.error)) {
            f.error = "the outbox cannot be read: " + f.error;
            f.outboxUnreadable = true;
            return f;
        }
        // Qualified because the member of the same name hides the free function.
        return records::Forward(*box_, conn_, stop, unassignedToo);
    }

    bool OutboxFailed() const override { return outboxFailed_; }

  private:
    bool OpenBox(std::string* error) {
        if (!box_) {
            // Opened for writing whatever `access_` says, as forwarding updates it.
            box_ = OpenOutbox(outbox_, error);
        }
        return box_ != nullptr;
    }

    std::string conn_;
    Access access_;
    std::string outbox_;
    Stop stop_;
    std::unique_ptr<StationDb> box_;
    std::unique_ptr<LineDb> server_;
    bool outboxFailed_ = false;
};

} // namespace

// Building a store opens nothing, so a file or server that cannot be used shows only at the first
// call on the store.
std::unique_ptr<Store> OpenStore(const std::string& store, Access access, const std::string& outbox,
                                 Stop stop) {
    switch (KindOf(store)) {
    case StoreKind::Station:
        return std::make_unique<StationStore>(store, access, stop);
    case StoreKind::Line:
        return std::make_unique<LineStore>(store, access, outbox, stop);
    case StoreKind::JsonLines:
        break;
    }
    return std::make_unique<JsonLinesStore>(store);
}

std::string_view StoreDidWord(StoreDid did) {
    for (const StoreDidName& name : kStoreDidNames) {
        if (name.did == did) {
            return name.word;
        }
    }
    return {};
}

// A store that fails does not stop the ones after it; each name gets its own outcome, in the order
// given.
Delivery Commit(const RunRecord& record, const std::vector<std::string>& stores,
                const std::string& outboxPath) {
    Delivery d;
    const Fields fields = ToFields(record);
    for (const std::string& name : stores) {
        auto store = OpenStore(name, Access::Write, outboxPath);
        const bool line = store->Kind() == StoreKind::Line;
        // Written stands for a station database or JSON lines that succeed; the branches below
        // change the others. The reference holds for this turn only, as the next emplace_back may
        // move the outcomes.
        StoreOutcome& outcome = d.stores.emplace_back(
            StoreOutcome{line ? MaskConnection(name) : name, StoreDid::Written});
        std::string why;
        if (store->Commit(fields, &why)) {
            if (line) {
                // The full string, not the masked one: ForwardOutbox has to connect with it.
                d.servers.push_back(name);
                outcome.did = StoreDid::Queued;
            }
        } else if (store->OutboxFailed()) {
            // Only a send straight to the server keeps the run; that waits on the server, so
            // the caller makes it where a wait does no harm.
            d.unqueued.push_back({name, fields, why});
            outcome.did = StoreDid::Unqueued;
        } else {
            d.failed = true;
            d.lines.push_back(why);
            outcome.did = StoreDid::Failed;
        }
    }
    return d;
}

std::string SendDirect(const Delivery::Unqueued& run, const std::string& outbox, Stop stop,
                       bool* sent) {
    std::string error;
    auto line = LineDb::Connect(run.server, &error, stop);
    *sent = line && line->Insert(run.fields, &error);
    const std::string name = MaskConnection(run.server);
    if (*sent) {
        return "warning: the outbox " + outbox + " cannot be used (" + run.why +
               "); the run went straight to " + name;
    }
    return "the run could not be recorded: the outbox " + outbox + " cannot be used (" + run.why +
           ") and " + name + " cannot be reached (" + error + ")";
}

// Empty when nothing is left to send, which Deliver takes as sent. It forwards all that is queued
// for this server, not only the latest run.
std::string ForwardOutbox(const std::string& uri, const std::string& outboxPath, Stop stop) {
    auto store = OpenStore(uri, Access::Write, outboxPath, stop);
    const Forwarding f = store->Forward(stop);
    if (f.reached) {
        return {};
    }
    // How many wait is unknown without the outbox.
    const std::string waiting = f.outboxUnreadable ? "the runs wait" : Waiting(f.waiting);
    return "warning: the run is not yet on " + MaskConnection(uri) + " (" + f.error + "); " +
           waiting + " in the outbox " + outboxPath + "; 'quillmark-cli sync' forwards them";
}

Delivery Deliver(const RunRecord& record, const std::vector<std::string>& stores,
                 const std::string& outboxPath, Stop stop) {
    Delivery d = Commit(record, stores, outboxPath);
    // Outcomes hold masked names, so the server is masked before comparing. `from` keeps an
    // outcome in another state, such as Failed, from being overwritten when two connections mask
    // alike.
    const auto mark = [&](const std::string& server, StoreDid from, StoreDid did) {
        for (StoreOutcome& outcome : d.stores) {
            if (outcome.store == MaskConnection(server) && outcome.did == from) {
                outcome.did = did;
            }
        }
    };
    // These go first because the outbox does not hold them; the queued runs can wait for a later
    // forward.
    for (const Delivery::Unqueued& run : d.unqueued) {
        bool sent = false;
        std::string line = SendDirect(run, outboxPath, stop, &sent);
        if (!sent) {
            d.failed = true;
        }
        mark(run.server, StoreDid::Unqueued, sent ? StoreDid::SentDirectly : StoreDid::Failed);
        d.lines.push_back(std::move(line));
    }
    // Each has had its one try, so a caller that goes through the result does not send them again.
    d.unqueued.clear();
    for (const std::string& server : d.servers) {
        if (std::string warning = ForwardOutbox(server, outboxPath, stop); !warning.empty()) {
            // The outcome stays Queued and `failed` is not set: the run is in the outbox for a
            // later forward.
            d.lines.push_back(std::move(warning));
        } else {
            mark(server, StoreDid::Queued, StoreDid::Sent);
        }
    }
    return d;
}

} // namespace quill::records
