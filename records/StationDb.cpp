#include "records/StationDb.h"

#include "base/Files.h"
#include "records/Sqlite.h"
#include "records/StationSql.h"
#include "records/StorePath.h"

#include <chrono>
#include <thread>

namespace quill::records {

using namespace station;

namespace {

// Twenty downloads that end at once queue for the write lock; none may give up.
constexpr int kBusyTimeoutMs = 30000;

// The runs and, for the outbox, the runs not yet on the line's server, each with the server it is
// for (its key: the outbox keeps no password) and whether its connection needs one, so a run never
// goes to a server named later.
std::string Schema() {
    return CreateTables(Dialect::Sqlite) +
           "CREATE TABLE IF NOT EXISTS pending (run_id TEXT PRIMARY KEY REFERENCES runs (run_id),"
           " queued_at TEXT NOT NULL, server TEXT, needs_password INTEGER);";
}

// Version 1 to 2: the new columns after the old ones, and the outbox's server. Runs that waited
// before keep no server (NULL): only 'sync' sends them, to the server it is given.
std::string Migration(int from) {
    std::string sql = AddColumns(Dialect::Sqlite, from);
    if (from < 2) {
        // Making the table in its old form first, where it is missing, lets the one ALTER fit
        // files with and without it.
        sql += "CREATE TABLE IF NOT EXISTS pending (run_id TEXT PRIMARY KEY REFERENCES runs"
               " (run_id), queued_at TEXT NOT NULL);"
               "ALTER TABLE pending ADD COLUMN server TEXT;";
    }
    // The old row stays: a migrated file holds 1 and 2, and Inspect goes by the highest.
    return sql + "INSERT INTO schema_version (version) VALUES (" + std::to_string(kSchemaVersion) +
           ");";
}

// Loads the library before the first use of Sql(), which dereferences the table without a check.
// The caller owns the handle returned.
sqlite3* OpenFile(const std::string& path, int flags, std::string* error) {
    if (LoadSqlite(error) == nullptr) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use one
    // StationDb at the same time.
    if (Sql().open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        *error = Message(db);
        // A failed open usually still yields a handle, which holds the message and must be closed;
        // closing null does nothing.
        Sql().close(db);
        return nullptr;
    }
    Sql().busy_timeout(db, kBusyTimeoutMs);
    return db;
}

bool Exists(const std::string& path) {
    return base::KindOf(path) != base::FileKind::kMissing;
}

// `path` as an SQLite URI: '%', '?' and '#' escaped; an absolute path after an empty authority.
std::string FileUri(const std::string& path, const char* query) {
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (const char c : path) {
        uri += c == '%' ? "%25" : c == '?' ? "%3f" : c == '#' ? "%23" : std::string(1, c);
    }
    return uri + "?" + query;
}

int OnProgress(void* stop) {
    return static_cast<const Stop*>(stop)->Requested() ? 1 : 0;
}

// The busy timeout's wait, in slices that look at the stop: a read that waits for a writer's
// lock ends on Ctrl-C as well.
int OnBusy(void* stop, int tries) {
    constexpr int kSliceMs = 10;
    if (static_cast<const Stop*>(stop)->Requested() || tries >= kBusyTimeoutMs / kSliceMs) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    return 1;
}

} // namespace

std::unique_ptr<StationDb> StationDb::Open(const std::string& path, std::string* error) {
    return OpenWith(path, true, error);
}

std::unique_ptr<StationDb> StationDb::OpenExisting(const std::string& path, std::string* error,
                                                   Stop stop) {
    return OpenWith(path, false, error, stop);
}

std::unique_ptr<StationDb> StationDb::OpenWith(const std::string& path, bool create,
                                               std::string* error, Stop stop) {
    // SQLite would wait on a FIFO for ever, at the database or at one of the files beside it.
    for (const char* side : {"", "-journal", "-wal", "-shm"}) {
        if (!CheckStorePath(path + side, error)) {
            *error = (*side ? "its file " + path + side + " is " : "it is ") + *error;
            return nullptr;
        }
    }
    sqlite3* db = OpenFile(
        path, create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY, error);
    if (db == nullptr) {
        return nullptr;
    }
    std::unique_ptr<StationDb> store(new StationDb(db));
    if (!create) {
        store->StopWith(stop);
    }
    if (!store->Prepare(create, error)) {
        // A reader that may not make the -shm file: a read-only folder or mount.
        if (!create && (Sql().errcode(store->db_) & 0xFF) == SQLITE_READONLY) {
            if (!Exists(path + "-wal")) {
                store.reset();
                return OpenImmutable(path, error, stop);
            }
            *error += " (its write-ahead log " + path +
                      "-wal cannot be read from a folder this user may not write: copy the "
                      "database with its -wal file to one)";
        }
        return nullptr;
    }
    return store;
}

std::unique_ptr<StationDb> StationDb::OpenImmutable(const std::string& path, std::string* error,
                                                    Stop stop) {
    const std::string seen = base::FileSnapshot(path);
    sqlite3* db =
        OpenFile(FileUri(path, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, error);
    if (db == nullptr) {
        return nullptr;
    }
    std::unique_ptr<StationDb> store(new StationDb(db));
    store->StopWith(stop);
    store->immutablePath_ = path;
    store->seen_ = seen;
    if (!store->Prepare(false, error) || !store->Unchanged(error)) {
        return nullptr;
    }
    return store;
}

bool StationDb::Unchanged(std::string* error) const {
    if (immutablePath_.empty() || (!seen_.empty() && base::FileSnapshot(immutablePath_) == seen_ &&
                                   !Exists(immutablePath_ + "-wal"))) {
        return true;
    }
    // Without the shared files nothing keeps a writer's changes from the pages being read.
    *error = "it was written while it was read (its folder cannot be written, so it is read "
             "without the locks that keep a reader from a writer's changes); read it again";
    return false;
}

void StationDb::StopWith(Stop stop) {
    // A stop ends a long scan or sort inside SQLite and a wait for a writer's lock, not only the
    // rows handed over.
    stop_ = stop;
    Sql().progress_handler(db_, 1000, &OnProgress, &stop_);
    Sql().busy_handler(db_, &OnBusy, &stop_);
}

StationDb::~StationDb() {
    Sql().close(db_);
}

// Runs one or more statements that take no parameters. Execution ends at the first that fails, and
// what ran before it is undone only by the caller's ROLLBACK.
bool StationDb::Exec(const char* sql, std::string* error) {
    if (Sql().exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = Message(db_);
        return false;
    }
    return true;
}

bool StationDb::Inspect(int* version, std::string* error) {
    *version = 0;
    // Every object but SQLite's own; ours are made together with schema_version.
    Statement objects(db_, "SELECT count(*), coalesce(sum(type = 'table' AND name = "
                           "'schema_version'), 0) FROM sqlite_master");
    // In an empty file the sum has no rows and is NULL, which coalesce turns into 0: count 0 and 0
    // is a new database, 5 and 0 is some other program's, 5 and 1 is ours.
    if (!objects.Ok() || Sql().step(*objects) != SQLITE_ROW) {
        *error = Message(db_);
        return false;
    }
    const int count = Sql().column_int(*objects, 0);
    if (Sql().column_int(*objects, 1) == 0) {
        if (count > 0) {
            *error = "it is not a station database: it holds other tables and no schema_version "
                     "table (a station database is made in a new or empty file)";
            return false;
        }
        return true; // a new database
    }
    Statement read(db_, "SELECT max(version) FROM schema_version");
    // max() gives one row even for an empty table. Its NULL reads as 0, which the range check
    // below refuses, so a schema_version table without a row is not taken for a new database.
    if (!read.Ok() || Sql().step(*read) != SQLITE_ROW) {
        *error = Message(db_);
        return false;
    }
    *version = Sql().column_int(*read, 0);
    if (*version < 1 || *version > kSchemaVersion) {
        *error = "its schema version is " + std::to_string(*version) + ", this program knows " +
                 std::to_string(kSchemaVersion);
        return false;
    }
    return true;
}

bool StationDb::Prepare(bool create, std::string* error) {
    int version = 0;
    // What the file holds is checked before anything changes it: a database of a newer program
    // or of another one is left exactly as it was, journal mode included.
    if (!Inspect(&version, error)) {
        return false;
    }
    if (!create) {
        if (version == 0) {
            *error = "it holds no runs (no schema_version table)";
            return false;
        }
        // Read as it is: an earlier version's missing columns read as NULL.
        version_ = version;
        return true;
    }
    // Switching to WAL needs a moment alone with the file; the busy timeout does not cover every
    // case of that, so a few more tries.
    for (int tries = 0;; ++tries) {
        if (Exec("PRAGMA journal_mode=WAL", error)) {
            break;
        }
        if (Sql().errcode(db_) != SQLITE_BUSY || tries == 50) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!Exec("BEGIN IMMEDIATE", error)) {
        return false;
    }
    // Again under the write lock: another process may have made the schema meanwhile.
    bool ok = Inspect(&version, error);
    if (ok && version == 0) {
        const std::string schema = Schema() + "INSERT INTO schema_version (version) VALUES (" +
                                   std::to_string(kSchemaVersion) + ");";
        ok = Exec(schema.c_str(), error);
    } else if (ok && version < kSchemaVersion) {
        ok = Exec(Migration(version).c_str(), error);
    }
    // A database written before an index was added gets it here.
    ok = ok && Exec(CreateIndexes().c_str(), error) && KeyServers(error);
    if (!ok || !Exec("COMMIT", error)) {
        Sql().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

bool StationDb::Insert(const Fields& fields, std::string_view server, std::string* error,
                       bool needsPassword) {
    if (fields.size() != kFieldCount) {
        *error = "incomplete record";
        return false;
    }
    std::string placeholders;
    for (size_t i = 0; i < kFieldCount; ++i) {
        placeholders += i ? ",?" : "?";
    }
    if (!Exec("BEGIN IMMEDIATE", error)) {
        return false;
    }
    bool ok = false;
    {
        Statement insert(db_, "INSERT INTO runs (" + ColumnList() + ") VALUES (" + placeholders +
                                  ") ON CONFLICT (run_id) DO NOTHING");
        ok = insert.Ok();
        for (size_t i = 0; ok && i < kFieldCount; ++i) {
            const FieldValue& v = fields[i];
            const int at = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            switch (v.kind) {
            case FieldValue::Kind::Null:
                rc = Sql().bind_null(*insert, at);
                break;
            case FieldValue::Kind::Integer:
            case FieldValue::Kind::Boolean:
                rc = Sql().bind_int64(*insert, at, v.integer);
                break;
            case FieldValue::Kind::Real:
                rc = Sql().bind_double(*insert, at, v.real);
                break;
            default:
                rc = Sql().bind_text(*insert, at, v.text.data(), static_cast<int>(v.text.size()),
                                     SQLITE_TRANSIENT);
                break;
            }
            ok = rc == SQLITE_OK;
        }
        ok = ok && Sql().step(*insert) == SQLITE_DONE;
    }
    if (ok && !server.empty()) {
        Statement queue(db_, "INSERT INTO pending (run_id, queued_at, server, needs_password) "
                             "VALUES (?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?, ?) ON CONFLICT "
                             "DO NOTHING");
        const std::string& runId = fields[FieldIndex("run_id")].text;
        ok = queue.Ok() &&
             Sql().bind_text(*queue, 1, runId.data(), static_cast<int>(runId.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK &&
             Sql().bind_text(*queue, 2, server.data(), static_cast<int>(server.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK &&
             Sql().bind_int64(*queue, 3, needsPassword ? 1 : 0) == SQLITE_OK &&
             Sql().step(*queue) == SQLITE_DONE;
    }
    if (!ok) {
        *error = Message(db_);
        Sql().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return Exec("COMMIT", error);
}

bool StationDb::Select(const std::string& sql, const std::vector<std::string>& params,
                       const std::function<void(const Fields&)>& row, std::string* error) {
    Statement select(db_, sql);
    if (!select.Ok()) {
        *error = Message(db_);
        return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        if (Sql().bind_text(*select, static_cast<int>(i + 1), params[i].data(),
                            static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            *error = Message(db_);
            return false;
        }
    }
    Fields fields(kFieldCount);
    int rc = SQLITE_ROW;
    while ((rc = Sql().step(*select)) == SQLITE_ROW && !stop_.Requested()) {
        for (size_t i = 0; i < kFieldCount; ++i) {
            FieldValue& v = fields[i];
            const int at = static_cast<int>(i);
            v = FieldValue{};
            if (Sql().column_type(*select, at) == SQLITE_NULL) {
                continue;
            }
            v.kind = kFieldKinds[i];
            switch (v.kind) {
            case FieldValue::Kind::Integer:
                v.integer = Sql().column_int64(*select, at);
                break;
            case FieldValue::Kind::Boolean:
                v.integer = Sql().column_int64(*select, at) != 0 ? 1 : 0;
                break;
            case FieldValue::Kind::Real:
                v.real = Sql().column_double(*select, at);
                break;
            default: {
                const auto* text = reinterpret_cast<const char*>(Sql().column_text(*select, at));
                v.text.assign(text ? text : "",
                              static_cast<size_t>(Sql().column_bytes(*select, at)));
                break;
            }
            }
        }
        row(fields);
    }
    if (stop_.Requested()) {
        *error = "stopped";
        return false;
    }
    if (rc != SQLITE_DONE) {
        *error = Message(db_);
        return false;
    }
    return true;
}

bool StationDb::Query(const Filter& filter, const std::function<void(const Fields&)>& row,
                      std::string* error) {
    Where where;
    // Before schema version 2 no run names its unit: each is its own, in time order already.
    Filter ordered = filter;
    ordered.byUnit = filter.byUnit && version_ >= 2;
    if (!HistoryWhere(ordered, Dialect::Sqlite, &where, error)) {
        return false;
    }
    return Select("SELECT " + ColumnList("", version_) + " FROM runs" + where.sql, where.params,
                  row, error) &&
           Unchanged(error);
}

} // namespace quill::records
