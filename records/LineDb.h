// The line's PostgreSQL server: one row per run of every station, keyed by run id, so a forward
// that is tried again after a lost acknowledgement never adds a second row. Every wait on the
// server (the connection, each statement) has a time limit and ends at once on a stop.
#pragma once

#include "base/Net.h"
#include "records/Connection.h"
#include "records/Record.h"
#include "records/StationDb.h"
#include "records/Stop.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct pg_conn;
struct pg_result;

namespace quill::records {

struct Libpq;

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
    LineDb(const Libpq& pq, pg_conn* conn, std::string uri, Stop stop, int limitS)
        : pq_(&pq), conn_(conn), uri_(std::move(uri)), stop_(stop), limitS_(limitS) {}
    bool EnsureSchema(bool forWriting, std::string* error);
    bool ReadVersion(std::string* version, std::string* error);
    // Sends `sql` (with `params`, or as a script of several statements when null) and hands each
    // good result to `take`; false with the first failure's words, or when the limit passed.
    // `rowByRow`: each row its own result as it arrives, so a million rows are never held at
    // once; the limit then applies to the wait for each row.
    bool Run(const std::string& sql, const std::vector<const char*>* params,
             const std::function<void(pg_result*)>& take, std::string* error,
             bool rowByRow = false);
    // Waits until the connection's socket is ready for `events`, within the limit.
    bool WaitSocket(base::SocketWait what, long long deadlineMs, std::string* error);
    std::string LastError() const;

    const Libpq* pq_;
    pg_conn* conn_;
    std::string uri_;
    Stop stop_;
    int limitS_;
    bool broken_ = false; // a wait was given up: what the server says next belongs to it
    int version_ = kSchemaVersion;
};

} // namespace quill::records
