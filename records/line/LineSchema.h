// The line's tables as the stations and line-setup both make and migrate them: whichever meets
// an empty or an earlier database first does it, under the one lock, the others after it.
#pragma once

#include <string>

namespace quill::records {

class PgSession;

// Taken first in each transaction that creates or migrates the tables: stations and line-setup
// that meet the same database at once never see each other's work half-done.
inline constexpr const char* kLineSchemaLock = "SELECT pg_advisory_xact_lock(5150417);";

// How many of the tables runs and schema_version exist: 0, 1 or 2.
bool LineTablesPresent(PgSession& session, int* count, std::string* error);

// The tables, their indexes and this version's row, in the caller's transaction after the lock.
bool CreateLineTables(PgSession& session, std::string* error);

// Tables of the earlier schema version `from` brought to this one in place, in the caller's
// transaction after the lock: columns added after the old ones, none changed, so every run stays
// as it was.
bool MigrateLineTables(PgSession& session, int from, std::string* error);

// The earlier schema version `version` names (1 up to this one's less one); 0 for any other.
int EarlierLineVersion(const std::string& version);

// The newest version schema_version holds ("" when it holds none).
bool LineSchemaVersion(PgSession& session, std::string* version, std::string* error);

// "the server's schema version is 3, this program knows 2"
std::string UnknownLineVersion(const std::string& version);

} // namespace quill::records
