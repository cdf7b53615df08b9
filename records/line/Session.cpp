/*
 * Talks to PostgreSQL through libpq without blocking on the socket, so that a time limit and a
 * stop request can end connecting and queries alike. Open looks up the server, drives the
 * connection step by step and hands over a session that owns it. Do, Rows and Value all go through
 * Run, which sends, waits in WaitSocket and reads every result. Once a wait or a transfer fails,
 * the session is marked broken and Run refuses further work. Messages from libpq are cleaned of
 * passwords before they reach the caller.
 */
#include "records/line/Session.h"

#include "records/line/Connection.h"
#include "records/line/HostLookup.h"
#include "records/line/Libpq.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quill::records {
namespace {

// libpq prints notices to stderr by default; this drops them.
void Quiet(void* /*context*/, const char* /*message*/) {}

} // namespace

std::unique_ptr<PgSession> PgSession::Open(const std::string& uri, const SessionOptions& options,
                                           std::string* error) {
    const Libpq* pq = LoadLibpq(error);
    if (pq == nullptr) {
        return nullptr;
    }
    const int limitS = options.limitS;
    // Defaults that the connection string may override: a server that is gone must not hold the
    // station for long, neither while connecting nor on a connection that stopped answering. The
    // limit itself is ours: libpq's connect_timeout does not hold for a connection made step by
    // step, the only kind a stop can end.
    const std::string conn = ForLibpq(uri);
    const std::string limit = std::to_string(limitS);
    // tcp_user_timeout counts in milliseconds, unlike the other limits here: 10 s gives "10000".
    const std::string userTimeout = std::to_string(limitS * 1000);
    // One limit for the whole connection, the lookup of the server's name included.
    const long long deadline = MonotonicMs() + limitS * 1000LL;
    HostAddresses hosts;
    if (!LookUpHosts(*pq, conn, deadline, limitS, options.stop, &hosts, error)) {
        *error = ScrubSecrets(*error, uri);
        return nullptr;
    }
    std::vector<const char*> keys = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                                     "keepalives_count", "tcp_user_timeout", "dbname"};
    std::vector<const char*> values = {limit.c_str(),       "5",         "2", "3",
                                       userTimeout.c_str(), conn.c_str()};
    // After the connection string, so that a role's name and password given here replace it.
    if (options.user != nullptr) {
        keys.push_back("user");
        values.push_back(options.user);
        keys.push_back("password");
        values.push_back(options.password != nullptr ? options.password : "");
    }
    hosts.AddTo(keys, values);
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The 1 makes libpq expand dbname as a whole connection string at its place in the list. Where
    // a key occurs twice the later one wins, so the order of these arrays decides what overrides
    // what.
    pg_conn* raw = pq->connectStartParams(keys.data(), values.data(), 1);
    if (raw == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    // From here the session owns the connection, and each early return below closes it through the
    // destructor. A connection that failed to start has to be closed too, so this comes before the
    // status check.
    std::unique_ptr<PgSession> session(new PgSession(*pq, raw, uri, options.stop, limitS));
    // Registered before the first LastError, so that no message can carry the password.
    if (options.password != nullptr) {
        session->Secret(options.password);
    }
    if (pq->status(raw) == CONNECTION_BAD) {
        *error = session->LastError();
        return nullptr;
    }
    // A connection just started waits to write first.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            *error = session->LastError();
            return nullptr;
        }
        if (!session->WaitSocket(state == PGRES_POLLING_READING ? base::SocketWait::kRead
                                                                : base::SocketWait::kWrite,
                                 deadline, error)) {
            return nullptr;
        }
        state = pq->connectPoll(raw);
    }
    // Without this, sending a long query could block inside libpq, past the deadline and deaf to a
    // stop.
    if (pq->setnonblocking(raw, 1) != 0) {
        *error = session->LastError();
        return nullptr;
    }
    pq->setNoticeProcessor(raw, &Quiet, nullptr);
    return session;
}

PgSession::~PgSession() {
    pq_->finish(conn_);
}

void PgSession::Secret(const std::string& secret) {
    if (!secret.empty()) {
        secrets_.push_back(secret);
    }
}

// Works on a copy of the secrets, because the password libpq itself found is added for this one
// message only.
std::string PgSession::LastError() const {
    std::vector<std::string> secrets = secrets_;
    // The password libpq used, from the connection string or its password file.
    if (const char* used = pq_->pass(conn_); used != nullptr && *used != '\0') {
        secrets.emplace_back(used);
    }
    return ScrubQuoted(ScrubSecrets(OneLine(pq_->errorMessage(conn_)), uri_), secrets);
}

// broken_ is asked as well, since libpq may still call a connection fine after a query on it was
// abandoned halfway.
bool PgSession::Usable() const {
    return !broken_ && pq_->status(conn_) == CONNECTION_OK;
}

// Sleeps in slices of at most kStopCheckMs, so a stop is noticed soon even when the deadline is
// far off. A slice that runs out or is interrupted by a signal just starts the next round; every
// failure marks the session broken, as an answer may still be on its way.
bool PgSession::WaitSocket(base::SocketWait what, long long deadlineMs, std::string* error) {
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
        // Asked for afresh, because libpq may move to another socket while it is connecting.
        const int socket = pq_->socket(conn_);
        if (socket < 0) {
            broken_ = true;
            *error = LastError();
            return false;
        }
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

bool PgSession::Run(const std::string& sql, const std::vector<const char*>* params,
                    const std::function<void(pg_result*)>& take, std::string* error,
                    bool rowByRow) {
    if (broken_) {
        *error = "the connection to the server was given up";
        return false;
    }
    // Null params use the simple protocol, which allows several statements in one text, such as
    // "BEGIN; SELECT ...". Any list, even an empty one, uses the extended protocol, which takes a
    // single statement.
    const int sent =
        params == nullptr
            ? pq_->sendQuery(conn_, sql.c_str())
            : pq_->sendQueryParams(conn_, sql.c_str(), static_cast<int>(params->size()), nullptr,
                                   params->data(), nullptr, nullptr, 0);
    // libpq accepts single-row mode only straight after sending, before any result is fetched.
    if (sent == 0 || (rowByRow && pq_->setSingleRowMode(conn_) == 0)) {
        *error = LastError();
        return false;
    }
    long long deadline = MonotonicMs() + limitS_ * 1000LL;
    for (;;) {
        const int flushed = pq_->flush(conn_);
        if (flushed == 0) {
            break;
        }
        if (flushed < 0) {
            broken_ = true;
            *error = LastError();
            return false;
        }
        // Waits for reading too: a server that is itself stuck sending to us would not take the
        // rest of the query until its data is read.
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
    // Fetches results until libpq gives null, even after an error, because the connection takes no
    // new query before that. Only the first error is kept, and later results are not passed to
    // take.
    for (;;) {
        // getResult would block while libpq is busy, so input is awaited here under the deadline
        // first.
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
        PGresult* r = pq_->getResult(conn_);
        if (r == nullptr) {
            break;
        }
        const ExecStatusType status = pq_->resultStatus(r);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_SINGLE_TUPLE) {
            if (ok) {
                take(r);
            }
            if (status == PGRES_SINGLE_TUPLE) {
                // In row-by-row mode each row renews the limit, so a long answer may take longer
                // in all as long as rows keep coming.
                deadline = MonotonicMs() + limitS_ * 1000LL;
            }
        } else if (ok) {
            // An SQL error does not mark the session broken, which is why a ROLLBACK can still be
            // sent after it.
            ok = false;
            *error = LastError();
        }
        pq_->clear(r);
    }
    return ok;
}

bool PgSession::Do(const std::string& sql, std::string* error) {
    return Run(
        sql, nullptr, [](PGresult*) {}, error);
}

bool PgSession::Rows(const std::string& sql, const std::vector<std::string>& params,
                     std::vector<std::vector<std::string>>* rows, std::string* error) {
    // These pointers lead into params, which must stay unchanged until Run returns.
    std::vector<const char*> texts;
    for (const std::string& p : params) {
        texts.push_back(p.c_str());
    }
    rows->clear();
    return Run(
        sql, &texts,
        [&](PGresult* r) {
            for (int t = 0; t < pq_->ntuples(r); ++t) {
                auto& row = rows->emplace_back();
                for (int f = 0; f < pq_->nfields(r); ++f) {
                    // NULL and an empty text look the same to the caller; a query that must tell
                    // them apart has to select that as a column of its own.
                    row.emplace_back(pq_->getisnull(r, t, f) ? "" : pq_->getvalue(r, t, f));
                }
            }
        },
        error);
}

bool PgSession::Value(const std::string& sql, const std::vector<std::string>& params,
                      std::string* value, std::string* error) {
    std::vector<std::vector<std::string>> rows;
    if (!Rows(sql, params, &rows, error)) {
        return false;
    }
    // No row, a NULL and an empty text all give "". On failure the value is left as it was.
    value->assign(!rows.empty() && !rows[0].empty() ? rows[0][0] : "");
    return true;
}

bool PgSession::Verifier(const std::string& role, const std::string& password,
                         std::string* verifier, std::string* error) {
    // With no algorithm named, libpq uses the server's password_encryption setting. The role is
    // needed because an md5 verifier is salted with its name.
    char* made = pq_->encryptPasswordConn(conn_, password.c_str(), role.c_str(), nullptr);
    if (made == nullptr) {
        *error = LastError();
        return false;
    }
    verifier->assign(made);
    pq_->freemem(made);
    return true;
}

// The result includes its quotes: O'Neil as a literal becomes 'O''Neil'. Even an empty text gives
// two quotes, so an empty result means that libpq could not escape it.
std::string PgSession::Escaped(const std::string& text, bool identifier) const {
    char* e = identifier ? pq_->escapeIdentifier(conn_, text.c_str(), text.size())
                         : pq_->escapeLiteral(conn_, text.c_str(), text.size());
    std::string out = e ? e : "";
    pq_->freemem(e);
    return out;
}

} // namespace quill::records
