// What the station's SQLite database and the line's PostgreSQL share: the `runs` table made from
// the one column table, and `history`'s filter as one WHERE clause, so that the same runs give the
// same answer from either store.
#pragma once

#include "records/Record.h"

#include <optional>
#include <string>
#include <vector>

namespace quill::records {

// 1: the first fields; 2: the input format, the target's identity, the unit, its runs and batch,
// the cause of a failure (and the outbox's server of each waiting run); 3: the image's hash, the
// recipe and its per-unit patches.
inline constexpr int kSchemaVersion = 3;

enum class Dialect { Sqlite, Postgres };

// What `history` asks for; empty members do not filter. Times are UTC, in any form NormalTime
// takes.
struct Filter {
    std::optional<std::string> since{};  // time >= since
    std::optional<std::string> until{};  // time < until
    std::optional<std::string> result{}; // "failed": any result but ok and aborted
    std::optional<std::string> hexSha256{};
    std::optional<std::string> imageSha256{};
    std::optional<std::string> dongle{}; // the USB serial or the port path
    std::optional<std::string> station{};
    // The runs of one unit one after another (its key, then time), for a report whose state then
    // holds one unit at a time; else oldest first.
    bool byUnit = false;
};

// "2024-05-01", "2024-05-01T12:34", "2024-05-01 12:34:56.5Z" -> "2024-05-01T12:34:56.500Z"
// (UTC), the form the records hold; false for anything else.
bool NormalTime(const std::string& text, std::string* normal);

// "CREATE TABLE IF NOT EXISTS schema_version ...; CREATE TABLE IF NOT EXISTS runs (...);"
std::string CreateTables(Dialect dialect);
// "CREATE INDEX IF NOT EXISTS runs_<name> ON runs (<name>);" for each indexed column. The station's
// database runs it on every open for writing, so one written before an index was added gets it.
std::string CreateIndexes();
// "ALTER TABLE runs ADD COLUMN ...;" for each column added after schema version `from`, in field
// order, so a table migrated in place has the columns of one made new.
std::string AddColumns(Dialect dialect, int from);
// "time, tool, ..." in field order, each name after `prefix` ("r."); a column that a table of
// schema version `version` lacks reads as NULL.
std::string ColumnList(std::string_view prefix = "", int version = kSchemaVersion);

// The filter as " WHERE ... ORDER BY ..." with numbered parameters (?1 for SQLite, $1 for
// PostgreSQL) and their texts. False with `error` for a time NormalTime refuses.
struct Where {
    std::string sql;
    std::vector<std::string> params;
};
bool HistoryWhere(const Filter& filter, Dialect dialect, Where* where, std::string* error);

} // namespace quill::records
