#include "records/LineDb.h"

#include "records/Libpq.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quill::records {
namespace {

constexpr std::string_view kMask = "****";

struct UriParts {
    size_t userEnd = std::string_view::npos;    // the '@' ending the user information
    size_t passwordAt = std::string_view::npos; // first character of the password
    size_t queryAt = std::string_view::npos;    // the '?'
};

UriParts Split(std::string_view uri) {
    UriParts p;
    const size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        return p;
    }
    const size_t start = scheme + 3;
    p.queryAt = uri.find('?', start);
    const std::string_view head = uri.substr(0, p.queryAt);
    // The last '@' before the query: a password with an unencoded '@' still ends up masked.
    const size_t at = head.rfind('@');
    if (at != std::string_view::npos && at >= start) {
        p.userEnd = at;
        const size_t colon = head.find(':', start);
        if (colon != std::string_view::npos && colon < at) {
            p.passwordAt = colon + 1;
        }
    }
    return p;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Every password the URI holds, as written and as decoded.
std::vector<std::string> Secrets(std::string_view uri) {
    std::vector<std::string> out;
    const UriParts p = Split(uri);
    if (p.passwordAt != std::string_view::npos && p.userEnd > p.passwordAt) {
        out.emplace_back(uri.substr(p.passwordAt, p.userEnd - p.passwordAt));
    }
    if (p.queryAt != std::string_view::npos) {
        std::string_view query = uri.substr(p.queryAt + 1);
        while (!query.empty()) {
            const size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            if (pair.rfind("password=", 0) == 0 && pair.size() > 9) {
                out.emplace_back(pair.substr(9));
            }
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    const size_t written = out.size();
    for (size_t i = 0; i < written; ++i) {
        out.push_back(PercentDecoded(out[i]));
    }
    return out;
}

// `text` with every password of `uri` in it masked.
std::string Scrub(std::string text, std::string_view uri) {
    for (const std::string& secret : Secrets(uri)) {
        if (secret.empty()) {
            continue;
        }
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kMask.size())) {
            text.replace(at, secret.size(), kMask);
        }
    }
    return text;
}

void Quiet(void* /*context*/, const char* /*message*/) {}

} // namespace

bool IsConnectionUri(std::string_view text) {
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string MaskConnection(std::string_view uri) {
    std::string out(uri);
    const UriParts p = Split(uri);
    if (p.queryAt != std::string_view::npos) {
        std::string query = out.substr(p.queryAt + 1);
        std::string masked;
        size_t from = 0;
        while (from <= query.size()) {
            const size_t amp = query.find('&', from);
            std::string pair =
                query.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
            if (pair.rfind("password=", 0) == 0) {
                pair = "password=" + std::string(kMask);
            }
            masked += (from ? "&" : "") + pair;
            if (amp == std::string::npos) {
                break;
            }
            from = amp + 1;
        }
        out = out.substr(0, p.queryAt + 1) + masked;
    }
    if (p.passwordAt != std::string_view::npos && p.userEnd > p.passwordAt) {
        out.replace(p.passwordAt, p.userEnd - p.passwordAt, kMask);
    }
    return Scrub(out, uri);
}

std::unique_ptr<LineDb> LineDb::Connect(const std::string& uri, std::string* error) {
    // Defaults that the URI may override: a server that is gone must not hold the station for
    // long, neither while connecting nor on a connection that stopped answering.
    const char* const keys[] = {"connect_timeout",
                                "keepalives_idle",
                                "keepalives_interval",
                                "keepalives_count",
                                "tcp_user_timeout",
                                "dbname",
                                nullptr};
    const char* const values[] = {"5", "5", "2", "3", "10000", uri.c_str(), nullptr};
    const Libpq* pq = LoadLibpq(error);
    if (pq == nullptr) {
        return nullptr;
    }
    pg_conn* conn = pq->connectdbParams(keys, values, 1);
    if (conn == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    std::unique_ptr<LineDb> db(new LineDb(*pq, conn, uri));
    if (pq->status(conn) != CONNECTION_OK) {
        *error = db->LastError();
        return nullptr;
    }
    pq->setNoticeProcessor(conn, &Quiet, nullptr);
    if (!db->EnsureSchema(error)) {
        return nullptr;
    }
    return db;
}

LineDb::~LineDb() {
    pq_->finish(conn_);
}

std::string LineDb::LastError() const {
    std::string text = pq_->errorMessage(conn_);
    // libpq's messages may run over several lines; one line each for ours.
    std::string line;
    bool gap = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            gap = true;
            continue;
        }
        if (gap && !line.empty()) {
            line += "; ";
        }
        gap = false;
        line.push_back(c);
    }
    return Scrub(line.empty() ? "unknown error" : line, uri_);
}

bool LineDb::Command(const char* sql, std::string* error) {
    PGresult* r = pq_->exec(conn_, sql);
    const bool ok =
        pq_->resultStatus(r) == PGRES_COMMAND_OK || pq_->resultStatus(r) == PGRES_TUPLES_OK;
    pq_->clear(r);
    if (!ok) {
        *error = LastError();
    }
    return ok;
}

bool LineDb::EnsureSchema(std::string* error) {
    PGresult* r = pq_->exec(conn_, "SELECT to_regclass('runs') IS NOT NULL AND "
                                   "to_regclass('schema_version') IS NOT NULL");
    const bool known = pq_->resultStatus(r) == PGRES_TUPLES_OK && pq_->ntuples(r) == 1;
    const bool present = known && std::string_view(pq_->getvalue(r, 0, 0)) == "t";
    pq_->clear(r);
    if (!known) {
        *error = LastError();
        return false;
    }
    if (!present) {
        // Stations that meet an empty database at once: one creates, the others wait for it.
        const std::string sql = "BEGIN; SELECT pg_advisory_xact_lock(5150417);" +
                                CreateTables(Dialect::Postgres) + CreateIndexes() +
                                "INSERT INTO schema_version (version) SELECT " +
                                std::to_string(kSchemaVersion) +
                                " WHERE NOT EXISTS (SELECT 1 FROM schema_version); COMMIT;";
        if (!Command(sql.c_str(), error)) {
            // Keep the failure's own message: a good ROLLBACK would clear the server's text.
            std::string ignored;
            Command("ROLLBACK", &ignored);
            return false;
        }
    }
    r = pq_->exec(conn_, "SELECT max(version) FROM schema_version");
    const bool read = pq_->resultStatus(r) == PGRES_TUPLES_OK && pq_->ntuples(r) == 1;
    const std::string version = read ? pq_->getvalue(r, 0, 0) : "";
    pq_->clear(r);
    if (!read) {
        *error = LastError();
        return false;
    }
    if (version != std::to_string(kSchemaVersion)) {
        *error = "the server's schema version is " + (version.empty() ? "unset" : version) +
                 ", this program knows " + std::to_string(kSchemaVersion);
        return false;
    }
    return true;
}

bool LineDb::Insert(const Fields& fields, std::string* error, bool* added) {
    if (fields.size() != kFieldCount) {
        *error = "incomplete record";
        return false;
    }
    std::string params;
    std::vector<std::string> texts(kFieldCount);
    std::vector<const char*> values(kFieldCount, nullptr);
    for (size_t i = 0; i < kFieldCount; ++i) {
        params += (i ? ", $" : "$") + std::to_string(i + 1);
        const FieldValue& v = fields[i];
        switch (v.kind) {
        case FieldValue::Kind::Null:
            continue;
        case FieldValue::Kind::Integer:
            texts[i] = std::to_string(v.integer);
            break;
        case FieldValue::Kind::Real: {
            char text[48];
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
                            ") ON CONFLICT (run_id) DO NOTHING RETURNING 1";
    PGresult* r = pq_->execParams(conn_, sql.c_str(), static_cast<int>(kFieldCount), nullptr,
                                  values.data(), nullptr, nullptr, 0);
    const bool ok = pq_->resultStatus(r) == PGRES_TUPLES_OK;
    if (ok && added != nullptr) {
        *added = pq_->ntuples(r) == 1;
    }
    pq_->clear(r);
    if (!ok) {
        *error = LastError();
    }
    return ok;
}

bool LineDb::Query(const Filter& filter, const std::function<void(const Fields&)>& row,
                   std::string* error) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < kFieldCount; ++i) {
        const std::string_view name = kFieldNames[i];
        sql += i ? ", " : "";
        if (name == "time") {
            sql += "to_char(time AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        } else if (name == "meta") {
            sql += "(SELECT coalesce('{' || string_agg(to_json(key)::text || ':' || "
                   "to_json(value)::text, ',') || '}', '{}') FROM jsonb_each_text(meta))";
        } else {
            sql += std::string(name) + "::text";
        }
    }
    Where where;
    if (!HistoryWhere(filter, Dialect::Postgres, &where, error)) {
        return false;
    }
    sql += " FROM runs" + where.sql;
    std::vector<const char*> values;
    for (const std::string& p : where.params) {
        values.push_back(p.c_str());
    }
    PGresult* r = pq_->execParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
    if (pq_->resultStatus(r) != PGRES_TUPLES_OK ||
        pq_->nfields(r) != static_cast<int>(kFieldCount)) {
        pq_->clear(r);
        *error = LastError();
        return false;
    }
    Fields fields(kFieldCount);
    for (int t = 0; t < pq_->ntuples(r); ++t) {
        for (size_t i = 0; i < kFieldCount; ++i) {
            const int at = static_cast<int>(i);
            FieldValue& v = fields[i];
            v = FieldValue{};
            if (pq_->getisnull(r, t, at)) {
                continue;
            }
            const char* text = pq_->getvalue(r, t, at);
            v.kind = kFieldKinds[i];
            if (v.kind == FieldValue::Kind::Integer) {
                v.integer = std::strtoll(text, nullptr, 10);
            } else if (v.kind == FieldValue::Kind::Real) {
                v.real = std::strtod(text, nullptr);
            } else {
                v.text.assign(text, static_cast<size_t>(pq_->getlength(r, t, at)));
            }
        }
        row(fields);
    }
    pq_->clear(r);
    return true;
}

} // namespace quill::records
