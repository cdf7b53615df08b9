// The line's PostgreSQL server: one row per run of every station, keyed by run id, so a forward
// that is tried again after a lost acknowledgement never adds a second row. Every wait on the
// server (the connection, each statement) has a time limit and ends at once on a stop.
#pragma once

#include "records/Record.h"
#include "records/Schema.h"
#include "records/Stop.h"
#include "records/line/Connection.h"
#include "records/line/Session.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quill::records {

// The limit of each wait on the server: QUILL_SERVER_TIMEOUT seconds, else this.
inline constexpr int kServerTimeoutDefaultS = 10;
inline constexpr int kServerTimeoutMaxS = 3600;
// The limit in seconds, or 0 with `error` when the variable holds no valid one.
int ServerTimeoutS(std::string* error);

// Whether libpq reads `conn` (either form) as a connection string; `error` (masked) says why not.
// Without libpq the answer is yes: the connection will say why it cannot be made.
bool ValidConnection(const std::string& conn, std::string* error);

class LineDb {
  public:
    // Connects and makes sure the schema is there, the newest: an earlier version's tables gain
    // the columns added since. Without `forWriting`, an earlier version is read as it is (a
    // read-only role can read it). Null with `error` (already masked).
    static std::unique_ptr<LineDb> Connect(const std::string& conn, std::string* error,
                                           Stop stop = {}, bool forWriting = true);
    ~LineDb();
    LineDb(const LineDb&) = delete;
    LineDb& operator=(const LineDb&) = delete;

    // Stores the run unless its run id is already there; either way it is then on the server.
    // `inserted`, when given, tells whether this call added the row.
    bool Insert(const Fields& fields, std::string* error, bool* inserted = nullptr);

    // After a failed Insert: the server refused that row and the connection still serves (as
    // against a wait given up or a connection lost), so the next row may still go.
    bool Usable() const;

    // The runs of every station that match, oldest first. `meta` comes back with the server's
    // key order (jsonb keeps no order).
    bool Query(const Filter& filter, const std::function<void(const Fields&)>& row,
               std::string* error);

  private:
    explicit LineDb(std::unique_ptr<PgSession> session) : session_(std::move(session)) {}
    bool EnsureSchema(bool forWriting, std::string* error);

    std::unique_ptr<PgSession> session_;
    int version_ = kSchemaVersion;
};

} // namespace quill::records
