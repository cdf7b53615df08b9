// One connection to the line's server, for the stations and line-setup alike: every wait on it
// (the lookup of its names, the connection, each statement) has a time limit and ends at once on
// a stop, and its messages are scrubbed of every secret it was given.
#pragma once

#include "base/Net.h"
#include "records/Stop.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace quill::records {

struct Libpq;

struct SessionOptions {
    int limitS = 10; // each wait: the connection, then each statement
    Stop stop;
    // A role's name and password that take the place of those of the connection string.
    const char* user = nullptr;
    const char* password = nullptr;
};

class PgSession {
  public:
    // Null with `error` (already masked).
    static std::unique_ptr<PgSession> Open(const std::string& conn, const SessionOptions& options,
                                           std::string* error);
    ~PgSession();
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    // Sends `sql` (with `params`, or as a script of several statements when null) and hands each
    // good result to `take`; false with the first failure's words, or when the limit passed.
    // `rowByRow`: each row its own result as it arrives, so a million rows are never held at
    // once; the limit then applies to the wait for each row.
    bool Run(const std::string& sql, const std::vector<const char*>* params,
             const std::function<void(pg_result*)>& take, std::string* error,
             bool rowByRow = false);
    // A script whose results are not needed.
    bool Do(const std::string& sql, std::string* error);
    // The first column of the first row of one statement ("" for NULL or no row).
    bool Value(const std::string& sql, const std::vector<std::string>& params, std::string* value,
               std::string* error);
    // Every row of one statement, each column as text ("" for NULL).
    bool Rows(const std::string& sql, const std::vector<std::string>& params,
              std::vector<std::vector<std::string>>* rows, std::string* error);

    std::string Identifier(const std::string& name) const { return Escaped(name, true); }
    std::string Literal(const std::string& text) const { return Escaped(text, false); }
    // The server's verifier of `password` (SCRAM under its default settings), made here: the
    // password itself never reaches the server, its log or its statistics.
    bool Verifier(const std::string& role, const std::string& password, std::string* verifier,
                  std::string* error);

    // One more text to scrub from every message.
    void Secret(const std::string& secret);

    // After a failed statement: the server refused it and the connection still serves (as
    // against a wait given up or a connection lost).
    bool Usable() const;
    int LimitS() const { return limitS_; }
    const Libpq& Pq() const { return *pq_; }

  private:
    PgSession(const Libpq& pq, pg_conn* conn, std::string uri, Stop stop, int limitS)
        : pq_(&pq), conn_(conn), uri_(std::move(uri)), stop_(stop), limitS_(limitS) {}
    // Waits until the connection's socket is ready for `events`, within the limit.
    bool WaitSocket(base::SocketWait what, long long deadlineMs, std::string* error);
    std::string Escaped(const std::string& text, bool identifier) const;
    std::string LastError() const;

    const Libpq* pq_;
    pg_conn* conn_;
    std::string uri_; // every credential in it is scrubbed from messages too
    Stop stop_;
    int limitS_;
    bool broken_ = false; // a wait was given up: what the server says next belongs to it
    std::vector<std::string> secrets_;
};

} // namespace quill::records
