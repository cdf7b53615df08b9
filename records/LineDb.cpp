/*
 * Stores and reads runs on a PostgreSQL server through libpq's non-blocking calls, so that a time
 * limit or a stop can end a wait. Connect looks up the host, polls the handshake to its end and
 * brings the schema into order before it hands out the object. Each statement after that goes
 * through Run, which sends, flushes and drains the results and waits only in WaitSocket. A wait
 * that is given up sets broken_, after which Run refuses all work and the caller has to connect
 * anew. version_ carries the schema found at connect time into Query.
 */
#include "records/LineDb.h"

#include "records/HostLookup.h"
#include "records/Libpq.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace quill::records {
namespace {

// libpq prints notices to stderr unless a processor of ours takes them; this one drops them.
void Quiet(void* /*context*/, const char* /*message*/) {}

} // namespace

// Digits only: a sign, a space or a unit makes the value invalid. Unset and empty both mean the
// default, while the result 0 is kept for the error.
int ServerTimeoutS(std::string* error) {
    const char* text = std::getenv("QUILL_SERVER_TIMEOUT");
    if (text == nullptr || *text == '\0') {
        return kServerTimeoutDefaultS;
    }
    int seconds = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The size is tested before the next digit is added, so the number cannot overflow however
        // long the text is. "99999" stops at its fifth digit because 9999 is already above 3600;
        // "36000" has no digit left when it passes the maximum and is caught by the range check
        // below.
        if (*c < '0' || *c > '9' || seconds > kServerTimeoutMaxS) {
            seconds = 0;
            break;
        }
        seconds = seconds * 10 + (*c - '0');
    }
    if (seconds < 1 || seconds > kServerTimeoutMaxS) {
        *error = "QUILL_SERVER_TIMEOUT must be a whole number of seconds from 1 to " +
                 std::to_string(kServerTimeoutMaxS);
        return 0;
    }
    return seconds;
}

bool ValidConnection(const std::string& conn, std::string* error) {
    std::string ignored;
    const Libpq* pq = LoadLibpq(&ignored);
    if (pq == nullptr) {
        return true;
    }
    char* why = nullptr;
    // This only parses and opens no connection. libpq leaves `why` null when it ran out of memory,
    // hence the fallback text below.
    PQconninfoOption* options = pq->conninfoParse(ForLibpq(conn).c_str(), &why);
    if (options != nullptr) {
        pq->conninfoFree(options);
        return true;
    }
    std::string text = why != nullptr ? why : "out of memory";
    if (why != nullptr) {
        pq->freemem(why);
    }
    // libpq ends its messages with a newline, which is cut so that the text can stand inside a
    // line.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    *error = ScrubSecrets(text, conn);
    return false;
}

std::unique_ptr<LineDb> LineDb::Connect(const std::string& uri, std::string* error, Stop stop,
                                        bool forWriting) {
    const int limitS = ServerTimeoutS(error);
    if (limitS == 0) {
        return nullptr;
    }
    const Libpq* pq = LoadLibpq(error);
    if (pq == nullptr) {
        return nullptr;
    }
    // Defaults that the connection string may override: a server that is gone must not hold the
    // station for long, neither while connecting nor on a connection that stopped answering. The
    // limit itself is ours: libpq's connect_timeout does not hold for a connection made step by
    // step, the only kind a stop can end.
    const std::string conn = ForLibpq(uri);
    const std::string limit = std::to_string(limitS);
    // tcp_user_timeout counts milliseconds, unlike connect_timeout: a limit of 10 gives "10" and
    // "10000". The largest limit gives 3600000, which still fits an int.
    const std::string userTimeout = std::to_string(limitS * 1000);
    // One limit for the whole connection, the lookup of the server's name included.
    const long long deadline = MonotonicMs() + limitS * 1000LL;
    HostAddresses hosts;
    if (!LookUpHosts(*pq, conn, deadline, limitS, stop, &hosts, error)) {
        *error = ScrubSecrets(*error, uri);
        return nullptr;
    }
    // libpq keeps the last value of a repeated keyword, so the defaults stand before dbname, whose
    // connection string is expanded and overrides them. Both vectors must keep the same length and
    // order, and they hold bare pointers into strings that live to the end of this function.
    std::vector<const char*> keys = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                                     "keepalives_count", "tcp_user_timeout", "dbname"};
    // An idle connection is probed after 5 s, then every 2 s, and dropped after 3 unanswered
    // probes, so about 11 s after the server fell silent.
    std::vector<const char*> values = {limit.c_str(),       "5",         "2", "3",
                                       userTimeout.c_str(), conn.c_str()};
    // Has to come before the terminating nulls, at which libpq stops reading.
    hosts.AddTo(keys, values);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets dbname hold a whole connection string instead of a mere database name. The
    // call returns before the connection is made, and null means only that no memory was left.
    pg_conn* raw = pq->connectStartParams(keys.data(), values.data(), 1);
    if (raw == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    // The object owns `raw` from here on, so each later return closes the connection through the
    // destructor. The constructor is private, which rules out make_unique.
    std::unique_ptr<LineDb> db(new LineDb(*pq, raw, uri, stop, limitS));
    if (pq->status(raw) == CONNECTION_BAD) {
        *error = db->LastError();
        return nullptr;
    }
    // A connection just started waits to write first.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            *error = db->LastError();
            return nullptr;
        }
        // connectPoll may be called again only once the socket is ready in the way the last state
        // asked for. The deadline is the one the name lookup already drew on, so a slow lookup
        // leaves less time here.
        if (!db->WaitSocket(state == PGRES_POLLING_READING ? base::SocketWait::kRead
                                                           : base::SocketWait::kWrite,
                            deadline, error)) {
            return nullptr;
        }
        state = pq->connectPoll(raw);
    }
    // From now on a send that does not fit the socket's buffer returns at once, and Run flushes
    // the rest under its own deadline.
    if (pq->setnonblocking(raw, 1) != 0) {
        *error = db->LastError();
        return nullptr;
    }
    pq->setNoticeProcessor(raw, &Quiet, nullptr);
    if (!db->EnsureSchema(forWriting, error)) {
        return nullptr;
    }
    return db;
}

// Each way out that returns false sets broken_, since a late reply could otherwise be taken for
// the answer to the next statement.
bool LineDb::WaitSocket(base::SocketWait what, long long deadlineMs, std::string* error) {
    for (;;) {
        if (stop_.Requested()) {
            broken_ = true;
            *error = "the wait for the server was stopped";
            return false;
        }
        const long long left = deadlineMs - MonotonicMs();
        if (left <= 0) {
            broken_ = true;
            *error = "the server did not answer within " + std::to_string(limitS_) + " s";
            return false;
        }
        // Asked for anew and not kept, because libpq may change the socket during the handshake,
        // for instance when it goes on to the next host.
        const int socket = pq_->socket(conn_);
        if (socket < 0) {
            broken_ = true;
            *error = LastError();
            return false;
        }
        // The wait is cut into slices of at most kStopCheckMs so that a stop is noticed soon. A
        // slice that ends with nothing (0) or with EINTR goes round again, and the min also keeps
        // the cast to int in range.
        const int rc = base::WaitSocket(socket, what,
                                        static_cast<int>(std::min<long long>(left, kStopCheckMs)));
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            broken_ = true;
            *error = std::strerror(errno);
            return false;
        }
    }
}

bool LineDb::Run(const std::string& sql, const std::vector<const char*>* params,
                 const std::function<void(pg_result*)>& take, std::string* error, bool rowByRow) {
    if (broken_) {
        *error = "the connection to the server was given up";
        return false;
    }
    // Without params the simple protocol is used, which takes several statements separated by
    // semicolons; the form with params takes one. There the null types leave the server to infer
    // them, the values go as null-terminated text and the last 0 asks for results as text.
    const int sent =
        params == nullptr
            ? pq_->sendQuery(conn_, sql.c_str())
            : pq_->sendQueryParams(conn_, sql.c_str(), static_cast<int>(params->size()), nullptr,
                                   params->data(), nullptr, nullptr, 0);
    // Single-row mode can be chosen only right after the send, before a result is read.
    if (sent == 0 || (rowByRow && pq_->setSingleRowMode(conn_) == 0)) {
        *error = LastError();
        return false;
    }
    long long deadline = MonotonicMs() + limitS_ * 1000LL;
    for (;;) {
        // flush returns 1 while data is still queued. Input is read meanwhile too: a server
        // blocked on writing to us would stop reading, and neither side would move.
        const int flushed = pq_->flush(conn_);
        if (flushed == 0) {
            break;
        }
        if (flushed < 0) {
            broken_ = true;
            *error = LastError();
            return false;
        }
        if (!WaitSocket(base::SocketWait::kEither, deadline, error)) {
            return false;
        }
        if (pq_->consumeInput(conn_) == 0) {
            broken_ = true;
            *error = LastError();
            return false;
        }
    }
    bool ok = true;
    for (;;) {
        // getResult would block while isBusy holds, out of reach of the deadline and the stop, so
        // the input is gathered first.
        while (pq_->isBusy(conn_) != 0) {
            if (!WaitSocket(base::SocketWait::kRead, deadline, error)) {
                return false;
            }
            if (pq_->consumeInput(conn_) == 0) {
                broken_ = true;
                *error = LastError();
                return false;
            }
        }
        // Results are drained until null even after a failure, because libpq takes no new
        // statement before that.
        PGresult* r = pq_->getResult(conn_);
        if (r == nullptr) {
            break;
        }
        const ExecStatusType status = pq_->resultStatus(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_SINGLE_TUPLE) {
            // Row by row, `take` may have seen many rows before a later result fails, so a false
            // return does not mean that nothing was handed out.
            if (ok) {
                take(r);
            }
            // The limit starts again after `take` has returned, so the time the caller spends on a
            // row is not held against the server.
            if (status == PGRES_SINGLE_TUPLE) {
                deadline = MonotonicMs() + limitS_ * 1000LL;
            }
        } else if (ok) {
            ok = false;
            *error = LastError();
        }
        pq_->clear(r);
    }
    return ok;
}

bool LineDb::Usable() const {
    // broken_ has to be asked as well: libpq may still report a good connection after a wait that
    // was given up.
    return !broken_ && pq_->status(conn_) == CONNECTION_OK;
}

LineDb::~LineDb() {
    pq_->finish(conn_);
}

std::string LineDb::LastError() const {
    return ScrubSecrets(OneLine(pq_->errorMessage(conn_)), uri_);
}

// Creates the tables if either is missing, then decides by the version: 1 is migrated for a writer
// and kept for a reader, this program's own is accepted, and any other is refused.
bool LineDb::EnsureSchema(bool forWriting, std::string* error) {
    // The server ends a statement of ours a little after we stopped waiting for it, so one held
    // up by a lock does not linger there.
    const std::string sql = "SET statement_timeout = " + std::to_string(limitS_ * 1000 + 5000) +
                            "; SELECT to_regclass('runs') IS NOT NULL AND "
                            "to_regclass('schema_version') IS NOT NULL";
    // A limit of 10 s gives a server timeout of 15000 ms. The SET yields a result without rows,
    // which readPresent passes over; `known` tells whether the SELECT's single row came at all.
    bool known = false;
    bool present = false;
    const auto readPresent = [&](PGresult* r) {
        if (pq_->resultStatus(r) == PGRES_TUPLES_OK && pq_->ntuples(r) == 1) {
            known = true;
            present = std::string_view(pq_->getvalue(r, 0, 0)) == "t";
        }
    };
    if (!Run(sql, nullptr, readPresent, error)) {
        return false;
    }
    if (!known) {
        *error = "the server's tables cannot be read";
        return false;
    }
    if (!present) {
        // Stations that meet an empty database at once: one creates, the others wait for it.
        const std::string create = "BEGIN; SELECT pg_advisory_xact_lock(5150417);" +
                                   CreateTables(Dialect::Postgres) + CreateIndexes() +
                                   "INSERT INTO schema_version (version) SELECT " +
                                   std::to_string(kSchemaVersion) +
                                   " WHERE NOT EXISTS (SELECT 1 FROM schema_version); COMMIT;";
        // A statement that fails ends the script before its COMMIT and leaves the transaction open
        // and aborted, so the ROLLBACK is needed before the connection can serve again. After a
        // wait that was given up, Run returns at once and sends nothing.
        if (!Run(
                create, nullptr, [](PGresult*) {}, error)) {
            // Keep the failure's own message: a good ROLLBACK would clear the server's text.
            std::string ignored;
            Run(
                "ROLLBACK", nullptr, [](PGresult*) {}, &ignored);
            return false;
        }
    }
    std::string version;
    if (!ReadVersion(&version, error)) {
        return false;
    }
    // Compared as text, so an unset version, read as "", equals no number.
    const auto is = [&](int v) { return version == std::to_string(v); };
    const bool earlier = is(1);
    if (earlier && forWriting) {
        // A line set up by line-setup belongs to its admin: only the admin can alter it, and the
        // server's "must be owner" would not say so.
        bool mayAlter = true;
        if (!Run(
                "SELECT pg_has_role(c.relowner, 'USAGE') AND "
                "has_table_privilege('schema_version', 'INSERT') FROM pg_class c WHERE c.oid = "
                "'runs'::regclass",
                nullptr,
                [&](PGresult* r) {
                    // Without a row the answer stays yes, and the migration itself then reports
                    // what is wrong.
                    mayAlter = pq_->ntuples(r) != 1 || pq_->getvalue(r, 0, 0)[0] == 't';
                },
                error)) {
            return false;
        }
        if (!mayAlter) {
            *error =
                "the server's schema is version 1 and only its admin may bring it to version " +
                std::to_string(kSchemaVersion) +
                ": run 'quillmark-cli line-setup --record postgresql://ADMIN@HOST/DB' as the "
                "admin";
            return false;
        }
        // In place, under the same lock as the creation: stations that meet the earlier schema
        // at once migrate it once. Columns are added, none changed: nothing stored is lost.
        const std::string migrate = "BEGIN; SELECT pg_advisory_xact_lock(5150417);" +
                                    MigrateLineFromVersion1() + " COMMIT;";
        if (!Run(
                migrate, nullptr, [](PGresult*) {}, error)) {
            std::string ignored;
            Run(
                "ROLLBACK", nullptr, [](PGresult*) {}, &ignored);
            *error = "the server's schema (version 1) cannot be brought to version " +
                     std::to_string(kSchemaVersion) + ": " + *error;
            return false;
        }
        // Read back and not assumed, so the check below judges what the server really holds.
        if (!ReadVersion(&version, error)) {
            return false;
        }
    } else if (earlier) {
        // Query goes by version_ and puts NULL where this schema lacks a column. The return skips
        // the check below, which accepts only the current version.
        version_ = 1;
        return true;
    }
    if (!is(kSchemaVersion)) {
        *error = "the server's schema version is " + (version.empty() ? "unset" : version) +
                 ", this program knows " + std::to_string(kSchemaVersion);
        return false;
    }
    return true;
}

bool LineDb::ReadVersion(std::string* version, std::string* error) {
    bool read = false;
    version->clear();
    if (!Run(
            "SELECT max(version) FROM schema_version", nullptr,
            [&](PGresult* r) {
                // max gives one row even for an empty table; its NULL reads as "", which
                // EnsureSchema reports as unset.
                if (pq_->resultStatus(r) == PGRES_TUPLES_OK && pq_->ntuples(r) == 1) {
                    read = true;
                    *version = pq_->getvalue(r, 0, 0);
                }
            },
            error)) {
        return false;
    }
    if (!read) {
        *error = "the server's schema version cannot be read";
        return false;
    }
    return true;
}

// Values go by position: fields[i] is sent as parameter i + 1 and has to match the i-th name in
// ColumnList. Three fields would give "$1, $2, $3".
bool LineDb::Insert(const Fields& fields, std::string* error, bool* inserted) {
    if (fields.size() != kFieldCount) {
        *error = "incomplete record";
        return false;
    }
    std::string params;
    // Sized up front and not resized afterwards: `values` points into these strings, and moving
    // them would leave the pointers dangling.
    std::vector<std::string> texts(kFieldCount);
    std::vector<const char*> values(kFieldCount, nullptr);
    for (size_t i = 0; i < kFieldCount; ++i) {
        params += (i ? ", $" : "$") + std::to_string(i + 1);
        const FieldValue& v = fields[i];
        switch (v.kind) {
        case FieldValue::Kind::Null:
            // Goes on with the next field and leaves values[i] null, which libpq sends as SQL
            // NULL.
            continue;
        case FieldValue::Kind::Integer:
            texts[i] = std::to_string(v.integer);
            break;
        case FieldValue::Kind::Boolean:
            texts[i] = v.integer != 0 ? "true" : "false";
            break;
        case FieldValue::Kind::Real: {
            char text[48];
            // Three decimals: 12.34567 is sent as 12.346.
            std::snprintf(text, sizeof text, "%.3f", v.real);
            texts[i] = text;
            break;
        }
        default:
            texts[i] = v.text;
            break;
        }
        values[i] = texts[i].c_str();
    }
    // One statement in its own transaction: committed or not, never half.
    const std::string sql = "INSERT INTO runs (" + ColumnList() + ") VALUES (" + params +
                            ") ON CONFLICT (run_id) DO NOTHING";
    bool added = false;
    // cmdTuples is the count of rows as text: "1" for a new run, "0" when the run id was there and
    // the conflict clause skipped it. Both count as success.
    const bool ok = Run(
        sql, &values, [&](PGresult* r) { added = std::string_view(pq_->cmdTuples(r)) == "1"; },
        error);
    if (inserted != nullptr) {
        *inserted = ok && added;
    }
    return ok;
}

bool LineDb::Query(const Filter& filter, const std::function<void(const Fields&)>& row,
                   std::string* error) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < kFieldCount; ++i) {
        const std::string_view name = kFieldNames[i];
        sql += i ? ", " : "";
        // The rows are read back by position, so a column the schema lacks is held by NULL and not
        // left out.
        if (kRunColumns[i].since > version_) {
            sql += "NULL"; // an earlier schema, read as it is
        } else if (name == "time") {
            sql += "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        } else if (name == "meta") {
            // string_agg gives NULL for a meta without keys, and coalesce turns that into '{}'.
            sql += "(SELECT coalesce('{' || string_agg(to_json(key)::text || ':' || "
                   "to_json(value)::text, ',') || '}', '{}') FROM jsonb_each_text(meta))";
        } else {
            sql += std::string(name) + "::text";
        }
    }
    Where where;
    // Before schema version 2 no run names its unit: each is its own, in time order already.
    Filter ordered = filter;
    ordered.byUnit = filter.byUnit && version_ >= 2;
    if (!HistoryWhere(ordered, Dialect::Postgres, &where, error)) {
        return false;
    }
    sql += " FROM runs" + where.sql;
    std::vector<const char*> values;
    // `values` only points into where.params, which must therefore stay unchanged until Run
    // returns.
    for (const std::string& p : where.params) {
        values.push_back(p.c_str());
    }
    bool shaped = true;
    const auto take = [&](PGresult* r) {
        const ExecStatusType status = pq_->resultStatus(r);
        // A result of another shape is noted and passed over while Run drains the rest; the error
        // is set once Run is done.
        if ((status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE) ||
            pq_->nfields(r) != static_cast<int>(kFieldCount)) {
            shaped = false;
            return;
        }
        // One object serves all rows of a result, so `row` has to copy what it wants to keep.
        Fields fields(kFieldCount);
        for (int t = 0; t < pq_->ntuples(r); ++t) {
            for (size_t i = 0; i < kFieldCount; ++i) {
                const int at = static_cast<int>(i);
                FieldValue& v = fields[i];
                // Clears what the previous row left, so that a NULL does not show an old value.
                v = FieldValue{};
                if (pq_->getisnull(r, t, at)) {
                    continue;
                }
                const char* text = pq_->getvalue(r, t, at);
                v.kind = kFieldKinds[i];
                if (v.kind == FieldValue::Kind::Integer) {
                    v.integer = std::strtoll(text, nullptr, 10);
                } else if (v.kind == FieldValue::Kind::Boolean) {
                    v.integer = text[0] == 't' ? 1 : 0;
                } else if (v.kind == FieldValue::Kind::Real) {
                    v.real = std::strtod(text, nullptr);
                } else {
                    v.text.assign(text, static_cast<size_t>(pq_->getlength(r, t, at)));
                }
            }
            row(fields);
        }
    };
    if (!Run(sql, &values, take, error, true)) {
        return false;
    }
    if (!shaped) {
        *error = "the server's runs table has other columns";
        return false;
    }
    return true;
}

} // namespace quill::records
