// The station's SQLite database: one row per run, written by many processes at once (WAL, a busy
// timeout, every write in an immediate transaction). The line's outbox is the same database with
// its `pending` table in use.
#pragma once

#include "records/Record.h"
#include "records/Schema.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace quill::records {

class StationDb {
  public:
    // Opens (creating when missing) the database at `path` and its schema. Null with `error`
    // (SQLite's words, without the path) when it cannot be used.
    static std::unique_ptr<StationDb> Open(const std::string& path, std::string* error);
    // Opens an existing database for reading only.
    static std::unique_ptr<StationDb> OpenExisting(const std::string& path, std::string* error);
    ~StationDb();
    StationDb(const StationDb&) = delete;
    StationDb& operator=(const StationDb&) = delete;

    // The run's row; a run id already there is left as it is. With `pending`, the run is also
    // queued for the line's server, in the same transaction.
    bool Insert(const Fields& fields, bool pending, std::string* error);

    // The runs that match, oldest first.
    bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
               std::string* error);

    // The queued runs, oldest first, at most `limit`.
    bool Pending(size_t limit, std::vector<Fields>* runs, std::string* error);
    bool PendingCount(size_t* count, std::string* error);
    // The run has reached the line's server.
    bool Forwarded(const std::string& runId, std::string* error);

  private:
    explicit StationDb(sqlite3* db) : db_(db) {}
    static std::unique_ptr<StationDb> OpenWith(const std::string& path, bool create,
                                               std::string* error);
    bool Prepare(bool create, std::string* error);
    // The schema version (0: a new, empty database); false for a version this program does not
    // know and for a database that holds other tables but not ours.
    bool Inspect(int* version, std::string* error);
    bool Exec(const char* sql, std::string* error);
    bool Select(const std::string& sql, const std::vector<std::string>& params,
                const std::function<void(const Fields&)>& row, std::string* error);

    sqlite3* db_;
};

} // namespace quill::records
