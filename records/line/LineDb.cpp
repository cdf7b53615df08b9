/*
 * Opens the line's PostgreSQL database, brings its schema to a version this program can use, and
 * moves runs in and out of it. Connect settles the time limit first, then opens the session, then
 * checks the schema, and hands out an object only when all three succeed. Insert turns a record
 * into text parameters, and Query turns text columns back into records. The schema check and Query
 * share the version found on the server, which decides the columns that can be asked for.
 */
#include "records/line/LineDb.h"

#include "records/line/Libpq.h"
#include "records/line/LineSchema.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace quill::records {

int ServerTimeoutS(std::string* error) {
    const char* text = std::getenv("QUILL_SERVER_TIMEOUT");
    if (text == nullptr || *text == '\0') {
        return kServerTimeoutDefaultS;
    }
    int seconds = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The size is tested before the next digit is added, so the number cannot overflow: from
        // 3600 at most it grows to 36009, and the range check below refuses that. A sign, a blank
        // or a letter resets it to 0, which is refused as well.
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
    // The loader's message is dropped on purpose, since a missing library is not the string's
    // fault.
    std::string ignored;
    const Libpq* pq = LoadLibpq(&ignored);
    if (pq == nullptr) {
        return true;
    }
    char* why = nullptr;
    PQconninfoOption* options = pq->conninfoParse(ForLibpq(conn).c_str(), &why);
    if (options != nullptr) {
        pq->conninfoFree(options);
        return true;
    }
    // libpq leaves the message null when it had no memory for one. The text is copied here because
    // the original is freed next.
    std::string text = why != nullptr ? why : "out of memory";
    if (why != nullptr) {
        pq->freemem(why);
    }
    // libpq ends its messages with a newline, which would break the line a caller puts this text
    // in.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    *error = ScrubSecrets(text, conn);
    return false;
}

std::unique_ptr<LineDb> LineDb::Connect(const std::string& uri, std::string* error, Stop stop,
                                        bool forWriting) {
    SessionOptions options;
    options.limitS = ServerTimeoutS(error);
    if (options.limitS == 0) {
        return nullptr;
    }
    options.stop = stop;
    std::unique_ptr<PgSession> session = PgSession::Open(uri, options, error);
    if (!session) {
        return nullptr;
    }
    // The constructor is private, out of reach of make_unique. From here the object owns the
    // session, so a failed schema check below closes it as well.
    std::unique_ptr<LineDb> db(new LineDb(std::move(session)));
    if (!db->EnsureSchema(forWriting, error)) {
        return nullptr;
    }
    return db;
}

bool LineDb::Usable() const {
    return session_->Usable();
}

LineDb::~LineDb() = default;

bool LineDb::EnsureSchema(bool forWriting, std::string* error) {
    PgSession& db = *session_;
    // The server ends a statement of ours a little after we stopped waiting for it, so one held
    // up by a lock does not linger there.
    int present = 0;
    // In milliseconds: a limit of 10 s gives 15000, five seconds beyond our own wait. The largest
    // limit, 3600 s, gives 3605000, well within an int.
    if (!db.Do("SET statement_timeout = " + std::to_string(db.LimitS() * 1000 + 5000), error) ||
        !LineTablesPresent(db, &present, error)) {
        return false;
    }
    if (present != 2) {
        // Stations that meet an empty database at once: one creates, the others wait for it.
        if (!db.Do(std::string("BEGIN; ") + kLineSchemaLock, error) ||
            !CreateLineTables(db, error) || !db.Do("COMMIT", error)) {
            // Keep the failure's own message: a good ROLLBACK would clear the server's text.
            std::string ignored;
            db.Do("ROLLBACK", &ignored);
            return false;
        }
    }
    std::string version;
    if (!LineSchemaVersion(db, &version, error)) {
        return false;
    }
    // 0 means that the version is not a known earlier one: it is either the newest or unknown, and
    // the comparison at the end tells which. An earlier version is migrated for a writer and kept
    // as it is for a reader.
    const int earlier = EarlierLineVersion(version);
    if (earlier != 0 && forWriting) {
        // A line set up by line-setup belongs to its admin: only the admin can alter it, and the
        // server's "must be owner" would not say so.
        std::string mayAlter;
        // PostgreSQL lets a table be altered by its owner or by a role that has the owner's
        // privileges, hence the question about the role and not just the name. The answer comes
        // back as the text "t" or "f".
        if (!db.Value("SELECT pg_has_role(c.relowner, 'USAGE') AND "
                      "has_table_privilege('schema_version', 'INSERT') FROM pg_class c WHERE "
                      "c.oid = 'runs'::regclass",
                      {}, &mayAlter, error)) {
            return false;
        }
        if (mayAlter == "f") {
            *error = "the server's schema is version " + std::to_string(earlier) +
                     " and only its admin may bring it to version " +
                     std::to_string(kSchemaVersion) +
                     ": run 'quillmark-cli line-setup --record postgresql://ADMIN@HOST/DB' as the "
                     "admin";
            return false;
        }
        // In place, under the same lock as the creation: stations that meet the earlier schema
        // at once migrate it once. Columns are added, none changed: nothing stored is lost.
        if (!db.Do(std::string("BEGIN; ") + kLineSchemaLock, error) ||
            !MigrateLineTables(db, earlier, error) || !db.Do("COMMIT", error)) {
            std::string ignored;
            db.Do("ROLLBACK", &ignored);
            *error = "the server's schema (version " + std::to_string(earlier) +
                     ") cannot be brought to version " + std::to_string(kSchemaVersion) + ": " +
                     *error;
            return false;
        }
        // Read again rather than assumed, so that the check below judges what the server holds
        // after the commit.
        if (!LineSchemaVersion(db, &version, error)) {
            return false;
        }
    } else if (earlier != 0) {
        // Query reads this to put NULL in place of the columns that came later.
        version_ = earlier;
        return true;
    }
    if (version != std::to_string(kSchemaVersion)) {
        *error = UnknownLineVersion(version);
        return false;
    }
    return true;
}

bool LineDb::Insert(const Fields& fields, std::string* error, bool* inserted) {
    const Libpq& pq = session_->Pq();
    if (fields.size() != kFieldCount) {
        *error = "incomplete record";
        return false;
    }
    std::string params;
    // Sized once and never grown: `values` keeps pointers into these strings, and a reallocation
    // would leave them dangling.
    std::vector<std::string> texts(kFieldCount);
    std::vector<const char*> values(kFieldCount, nullptr);
    for (size_t i = 0; i < kFieldCount; ++i) {
        params += (i ? ", $" : "$") + std::to_string(i + 1);
        const FieldValue& v = fields[i];
        switch (v.kind) {
        case FieldValue::Kind::Null:
            // Goes on to the next field, past the assignment after the switch, so the pointer
            // stays null, which libpq sends as SQL NULL.
            continue;
        case FieldValue::Kind::Integer:
            texts[i] = std::to_string(v.integer);
            break;
        case FieldValue::Kind::Boolean:
            texts[i] = v.integer != 0 ? "true" : "false";
            break;
        case FieldValue::Kind::Real: {
            char text[48];
            // Three decimals are kept: 1.23456 is sent as 1.235.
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
    // The server counts "1" for a row it added and "0" when the run id was already there. Both are
    // a success; `added` alone tells them apart.
    const bool ok = session_->Run(
        sql, &values, [&](PGresult* r) { added = std::string_view(pq.cmdTuples(r)) == "1"; },
        error);
    if (inserted != nullptr) {
        *inserted = ok && added;
    }
    return ok;
}

bool LineDb::Query(const Filter& filter, const std::function<void(const Fields&)>& row,
                   std::string* error) {
    const Libpq& pq = session_->Pq();
    std::string sql = "SELECT ";
    for (size_t i = 0; i < kFieldCount; ++i) {
        const std::string_view name = kFieldNames[i];
        sql += i ? ", " : "";
        // Column i of the result must be field i, so a column the server lacks still takes its
        // place as NULL. The tables of names, kinds and columns are read with the same index and
        // have to keep the same order.
        if (kRunColumns[i].since > version_) {
            sql += "NULL"; // an earlier schema, read as it is
        } else if (name == "time") {
            // Converted to UTC and spelled out, so that the session's time zone and date style do
            // not change the text.
            sql += "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        } else if (name == "meta") {
            // Written out pair by pair because jsonb's own text has blanks after colons and
            // commas. Values come back as strings: {"a": 3} is read as {"a":"3"}. With no pairs
            // the aggregate is NULL, and the outer coalesce makes it {}.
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
    for (const std::string& p : where.params) {
        // These point into `where.params`, which must stay unchanged until Run returns.
        values.push_back(p.c_str());
    }
    bool shaped = true;
    const auto take = [&](PGresult* r) {
        const ExecStatusType status = pq.resultStatus(r);
        // Takes a whole result as well as one row at a time. In libpq's single-row mode a result
        // without rows ends the series, and the loop below simply passes over it.
        if ((status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE) ||
            pq.nfields(r) != static_cast<int>(kFieldCount)) {
            // The callback has no way to return a failure, so it leaves a mark that is looked at
            // after Run. Rows already handed over by then are not taken back.
            shaped = false;
            return;
        }
        Fields fields(kFieldCount);
        for (int t = 0; t < pq.ntuples(r); ++t) {
            for (size_t i = 0; i < kFieldCount; ++i) {
                const int at = static_cast<int>(i);
                FieldValue& v = fields[i];
                // The vector is used again for each row; without this reset a NULL would show the
                // value of the row before. For the same reason `row` must copy what it wants to
                // keep.
                v = FieldValue{};
                if (pq.getisnull(r, t, at)) {
                    continue;
                }
                const char* text = pq.getvalue(r, t, at);
                v.kind = kFieldKinds[i];
                if (v.kind == FieldValue::Kind::Integer) {
                    v.integer = std::strtoll(text, nullptr, 10);
                } else if (v.kind == FieldValue::Kind::Boolean) {
                    // The first letter is enough for both of PostgreSQL's spellings, "t" and
                    // "true".
                    v.integer = text[0] == 't' ? 1 : 0;
                } else if (v.kind == FieldValue::Kind::Real) {
                    v.real = std::strtod(text, nullptr);
                } else {
                    v.text.assign(text, static_cast<size_t>(pq.getlength(r, t, at)));
                }
            }
            row(fields);
        }
    };
    if (!session_->Run(sql, &values, take, error, true)) {
        return false;
    }
    if (!shaped) {
        *error = "the server's runs table has other columns";
        return false;
    }
    return true;
}

} // namespace quill::records
