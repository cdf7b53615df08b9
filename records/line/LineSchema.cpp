/*
 * Makes, migrates and recognises the line's tables over a session the caller has open. Line-setup
 * counts the tables first, creates them when there are none, then reads the newest version as text
 * and migrates when that text names an earlier one. Nothing here takes the schema lock, so the
 * caller must hold it before creating or migrating.
 */
#include "records/line/LineSchema.h"

#include "records/Schema.h"
#include "records/line/Session.h"

namespace quill::records {

bool LineTablesPresent(PgSession& session, int* count, std::string* error) {
    std::string present;
    if (!session.Value("SELECT (to_regclass('runs') IS NOT NULL)::int + "
                       "(to_regclass('schema_version') IS NOT NULL)::int",
                       {}, &present, error)) {
        return false;
    }
    if (present != "0" && present != "1" && present != "2") {
        *error = "the server's tables cannot be read";
        return false;
    }
    *count = present[0] - '0';
    return true;
}

bool CreateLineTables(PgSession& session, std::string* error) {
    return session.Do(CreateTables(Dialect::Postgres) + CreateIndexes() +
                          "INSERT INTO schema_version (version) SELECT " +
                          std::to_string(kSchemaVersion) +
                          " WHERE NOT EXISTS (SELECT 1 FROM schema_version);",
                      error);
}

bool MigrateLineTables(PgSession& session, int from, std::string* error) {
    // The added columns, the indexes and this version's row, once however many migrate it at once.
    const std::string version = std::to_string(kSchemaVersion);
    // An older version's row does not stop the insert, but this version's or a newer one does, so
    // a second migration adds no row.
    return session.Do(
        AddColumns(Dialect::Postgres, from) + CreateIndexes() +
            "INSERT INTO schema_version (version) SELECT " + version +
            " WHERE NOT EXISTS (SELECT 1 FROM schema_version WHERE version >= " + version + ");",
        error);
}

int EarlierLineVersion(const std::string& version) {
    // Compares texts instead of parsing, so "" or "01" gives 0 just as this program's own version
    // and newer ones do; the caller has to tell those apart.
    for (int v = 1; v < kSchemaVersion; ++v) {
        if (version == std::to_string(v)) {
            return v;
        }
    }
    return 0;
}

bool LineSchemaVersion(PgSession& session, std::string* version, std::string* error) {
    return session.Value("SELECT max(version) FROM schema_version", {}, version, error);
}

std::string UnknownLineVersion(const std::string& version) {
    return "the server's schema version is " + (version.empty() ? "unset" : version) +
           ", this program knows " + std::to_string(kSchemaVersion);
}

} // namespace quill::records
