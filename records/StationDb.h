// The station's SQLite database: one row per run, written by many processes at once (WAL, a busy
// timeout, every write in an immediate transaction). The line's outbox is the same database with
// its `pending` table in use.
#pragma once

#include "records/Record.h"
#include "records/Schema.h"
#include "records/Stop.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace quill::records {

class StationDb {
  public:
    // Opens (creating when missing) the database at `path` and its schema. Null with `error`
    // (SQLite's words, without the path) when it cannot be used.
    static std::unique_ptr<StationDb> Open(const std::string& path, std::string* error);
    // Opens an existing database for reading only: one the user may read but not write (a
    // read-only mount, an auditor's copy) included.
    // `stop` ends the open and every query at once (false, "stopped").
    static std::unique_ptr<StationDb> OpenExisting(const std::string& path, std::string* error,
                                                   Stop stop = {});
    ~StationDb();
    StationDb(const StationDb&) = delete;
    StationDb& operator=(const StationDb&) = delete;

    // The run's row; a run id already there is left as it is. With a `server` (its key, as
    // ServerKey gives it: no credential in it), the run is also queued for that server, in the
    // same transaction; `needsPassword`: the connection it was recorded with held a credential,
    // which only a connection string named again can give.
    bool Insert(const Fields& fields, std::string_view server, std::string* error,
                bool needsPassword = false);

    // The runs that match, oldest first.
    bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
               std::string* error);

    // The runs queued for `server`, oldest first, at most `limit` after the first `skip`; with
    // `unassignedToo`, also those queued before the outbox kept each run's server.
    bool Pending(std::string_view server, bool unassignedToo, size_t limit,
                 std::vector<Fields>* runs, std::string* error, size_t skip = 0);
    // Every queued run; or, with `server`, those queued for it (and unassigned ones with
    // `unassignedToo`).
    bool PendingCount(size_t* count, std::string* error);
    bool PendingCount(std::string_view server, bool unassignedToo, size_t* count,
                      std::string* error);
    // The servers runs wait for, in the order of their oldest run; key "" for runs queued before
    // the outbox kept each run's server.
    struct QueuedFor {
        std::string key;
        bool needsPassword = false;
        bool operator==(const QueuedFor&) const = default;
    };
    bool PendingServers(std::vector<QueuedFor>* servers, std::string* error);
    // The schema version the file has (it gains the newest when opened for writing).
    int Version() const { return version_; }
    // The run has reached the line's server.
    bool Forwarded(const std::string& runId, std::string* error);

  private:
    explicit StationDb(sqlite3* db) : db_(db) {}
    static std::unique_ptr<StationDb> OpenWith(const std::string& path, bool create,
                                               std::string* error, Stop stop = {});
    // For reading a WAL database whose folder cannot be written: SQLite cannot make the files it
    // shares with writers, but with no -wal file beside it every run is in the file itself.
    static std::unique_ptr<StationDb> OpenImmutable(const std::string& path, std::string* error,
                                                    Stop stop);
    void StopWith(Stop stop);
    // Read without locks: whether the file stayed as it was since it was opened.
    bool Unchanged(std::string* error) const;
    bool Prepare(bool create, std::string* error);
    bool KeyServers(std::string* error);
    // The schema version (0: a new, empty database); false for a version this program does not
    // know and for a database that holds other tables but not ours.
    bool Inspect(int* version, std::string* error);
    bool Exec(const char* sql, std::string* error);
    bool Select(const std::string& sql, const std::vector<std::string>& params,
                const std::function<void(const Fields&)>& row, std::string* error);

    sqlite3* db_;
    int version_ = kSchemaVersion;
    Stop stop_;
    // Opened immutable: the file's path and what it was (size, time, inode) when opened.
    std::string immutablePath_;
    std::string seen_;
};

} // namespace quill::records
