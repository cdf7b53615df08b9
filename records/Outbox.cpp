// The station database's outbox: the runs not yet on the line's server, filed by the server's
// key, handed to the forwarder and marked when the server has them.
#include "records/StationDb.h"

#include "records/StationSql.h"
#include "records/line/Connection.h"

#include <string>
#include <vector>

namespace quill::records {

using namespace station;

// An outbox that filed each server under its masked name ("postgresql://line:****@db/runs") files
// it under its key and flag instead; the masked name is a connection string whose credentials
// are "****", so the same reading of it gives both.
bool StationDb::KeyServers(std::string* error) {
    bool has = false;
    {
        Statement column(db_, "SELECT count(*) FROM pragma_table_info('pending') WHERE name = "
                              "'needs_password'");
        if (!column.Ok() || Sql().step(*column) != SQLITE_ROW) {
            *error = Message(db_);
            return false;
        }
        has = Sql().column_int(*column, 0) > 0;
    }
    if (!has && !Exec("ALTER TABLE pending ADD COLUMN needs_password INTEGER", error)) {
        return false;
    }
    std::vector<std::string> old;
    {
        Statement select(db_, "SELECT DISTINCT server FROM pending WHERE needs_password IS NULL "
                              "AND server IS NOT NULL");
        if (!select.Ok()) {
            *error = Message(db_);
            return false;
        }
        while (Sql().step(*select) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(Sql().column_text(*select, 0));
            old.emplace_back(text ? text : "", static_cast<size_t>(Sql().column_bytes(*select, 0)));
        }
    }
    for (const std::string& masked : old) {
        bool needs = false;
        const std::string key = WithoutSecrets(masked, &needs);
        Statement update(db_, "UPDATE pending SET server = ?, needs_password = ? WHERE server = ? "
                              "AND needs_password IS NULL");
        if (!update.Ok() ||
            Sql().bind_text(*update, 1, key.data(), static_cast<int>(key.size()),
                            SQLITE_TRANSIENT) != SQLITE_OK ||
            Sql().bind_int64(*update, 2, needs ? 1 : 0) != SQLITE_OK ||
            Sql().bind_text(*update, 3, masked.data(), static_cast<int>(masked.size()),
                            SQLITE_TRANSIENT) != SQLITE_OK ||
            Sql().step(*update) != SQLITE_DONE) {
            *error = Message(db_);
            return false;
        }
    }
    return true;
}

namespace {

// The pending rows of `server` (with unassigned ones when asked), with the server as ?1.
std::string ForServer(bool unassignedToo) {
    return unassignedToo ? "(p.server = ?1 OR p.server IS NULL)" : "p.server = ?1";
}

} // namespace

bool StationDb::Pending(std::string_view server, bool unassignedToo, size_t limit,
                        std::vector<Fields>* runs, std::string* error, size_t skip) {
    return Select(
        "SELECT " + ColumnList("r.") + " FROM pending p JOIN runs r ON r.run_id = p.run_id WHERE " +
            ForServer(unassignedToo) + " ORDER BY p.queued_at, p.rowid LIMIT " +
            std::to_string(limit) + " OFFSET " + std::to_string(skip),
        {std::string(server)}, [runs](const Fields& f) { runs->push_back(f); }, error);
}

bool StationDb::PendingCount(size_t* count, std::string* error) {
    Statement select(db_, "SELECT count(*) FROM pending");
    if (!select.Ok() || Sql().step(*select) != SQLITE_ROW) {
        *error = Message(db_);
        return false;
    }
    *count = static_cast<size_t>(Sql().column_int64(*select, 0));
    return true;
}

bool StationDb::PendingCount(std::string_view server, bool unassignedToo, size_t* count,
                             std::string* error) {
    Statement select(db_, "SELECT count(*) FROM pending p WHERE " + ForServer(unassignedToo));
    if (!select.Ok() ||
        Sql().bind_text(*select, 1, server.data(), static_cast<int>(server.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
        Sql().step(*select) != SQLITE_ROW) {
        *error = Message(db_);
        return false;
    }
    *count = static_cast<size_t>(Sql().column_int64(*select, 0));
    return true;
}

bool StationDb::PendingServers(std::vector<QueuedFor>* servers, std::string* error) {
    Statement select(db_, "SELECT coalesce(server, ''), max(coalesce(needs_password, 0)) FROM "
                          "pending GROUP BY server ORDER BY min(queued_at), min(rowid)");
    if (!select.Ok()) {
        *error = Message(db_);
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = Sql().step(*select)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(Sql().column_text(*select, 0));
        servers->push_back(
            {std::string(text ? text : "", static_cast<size_t>(Sql().column_bytes(*select, 0))),
             Sql().column_int(*select, 1) != 0});
    }
    if (rc != SQLITE_DONE) {
        *error = Message(db_);
        return false;
    }
    return true;
}

bool StationDb::Forwarded(const std::string& runId, std::string* error) {
    Statement drop(db_, "DELETE FROM pending WHERE run_id = ?");
    if (!drop.Ok() ||
        Sql().bind_text(*drop, 1, runId.data(), static_cast<int>(runId.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK ||
        Sql().step(*drop) != SQLITE_DONE) {
        *error = Message(db_);
        return false;
    }
    return true;
}

} // namespace quill::records
