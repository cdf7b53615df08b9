// The line's PostgreSQL server: one row per run of every station, keyed by run id, so a forward
// that is tried again after a lost acknowledgement never adds a second row.
#pragma once

#include "records/Record.h"
#include "records/StationDb.h"

#include <memory>
#include <string>
#include <string_view>

struct pg_conn;

namespace quill::records {

struct Libpq;

// True for "postgresql://..." and "postgres://...".
bool IsConnectionUri(std::string_view text);

// The connection string for messages: the password (in the authority or as a parameter)
// replaced by "****".
std::string MaskConnection(std::string_view uri);

class LineDb {
  public:
    // Connects and makes sure the schema is there. Null with `error` (already masked).
    static std::unique_ptr<LineDb> Connect(const std::string& uri, std::string* error);
    ~LineDb();
    LineDb(const LineDb&) = delete;
    LineDb& operator=(const LineDb&) = delete;

    // Stores the run unless its run id is already there; either way it is then on the server.
    // `added`, when given, tells which of the two it was.
    bool Insert(const Fields& fields, std::string* error, bool* added = nullptr);

    // The runs of every station that match, oldest first. `meta` comes back with the server's
    // key order (jsonb keeps no order).
    bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
               std::string* error);

  private:
    LineDb(const Libpq& pq, pg_conn* conn, std::string uri)
        : pq_(&pq), conn_(conn), uri_(std::move(uri)) {}
    bool EnsureSchema(std::string* error);
    bool Command(const char* sql, std::string* error);
    std::string LastError() const;

    const Libpq* pq_;
    pg_conn* conn_;
    std::string uri_;
};

} // namespace quill::records
