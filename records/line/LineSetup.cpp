#include "records/line/LineSetup.h"

#include "base/Loader.h"
#include "base/Random.h"
#include "records/line/Connection.h"
#include "records/line/HostLookup.h"
#include "records/line/Libpq.h"
#include "records/line/LineDb.h"
#include "records/line/LineGuard.h"
#include "records/Report.h"
#include "records/Schema.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace quill::records {

using base::CallTable;
using base::Loader;
namespace {

// The calls only the setup needs, loaded beside the records' own table.
struct SetupCalls {
    decltype(&::PQescapeIdentifier) escapeIdentifier;
    decltype(&::PQescapeLiteral) escapeLiteral;
    decltype(&::PQencryptPasswordConn) encryptPasswordConn;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQpass) pass;
    // An administrator's one-off command waits as libpq does, within connect_timeout.
    decltype(&::PQconnectdbParams) connectdbParams;
    decltype(&::PQexec) exec;
    decltype(&::PQexecParams) execParams;
};

const SetupCalls* LoadSetupCalls(std::string* error) {
    static const CallTable<SetupCalls> table(
        {"libpq.so.5", "libpq.dll"}, "the PostgreSQL client library", "libpq5",
        [](Loader& lib, SetupCalls& c) {
            lib.Take(c.escapeIdentifier, "PQescapeIdentifier");
            lib.Take(c.escapeLiteral, "PQescapeLiteral");
            lib.Take(c.encryptPasswordConn, "PQencryptPasswordConn");
            lib.Take(c.freemem, "PQfreemem");
            lib.Take(c.pass, "PQpass");
            lib.Take(c.connectdbParams, "PQconnectdbParams");
            lib.Take(c.exec, "PQexec");
            lib.Take(c.execParams, "PQexecParams");
        });
    return table.Get(error);
}

// The same lock the stations take to create the schema: neither meets the other half-done.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(5150417)";

// How long an administrator's command waits for the server, in seconds.
constexpr int kWaitS = 10;

// One connection, with its messages scrubbed of every secret it was given.
class Session {
  public:
    Session(const Libpq& pq, const SetupCalls& calls, pg_conn* conn, std::string uri)
        : pq_(pq), calls_(calls), conn_(conn), uri_(std::move(uri)) {}
    ~Session() { pq_.finish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static std::unique_ptr<Session> Open(const std::string& uri, const char* user,
                                         const char* password, std::string* error) {
        const Libpq* pq = LoadLibpq(error);
        const SetupCalls* calls = pq ? LoadSetupCalls(error) : nullptr;
        if (calls == nullptr) {
            return nullptr;
        }
        // Its host names too are looked up within the time it waits for the server.
        HostAddresses hosts;
        if (!LookUpHosts(*pq, ForLibpq(uri), MonotonicMs() + kWaitS * 1000LL, kWaitS, {}, &hosts,
                         error)) {
            *error = ScrubSecrets(*error, uri);
            return nullptr;
        }
        // The URI first, so that a role's name and password given here replace the admin's.
        const std::string wait = std::to_string(kWaitS);
        std::vector<const char*> keys = {"connect_timeout", "dbname"};
        std::vector<const char*> values = {wait.c_str(), uri.c_str()};
        if (user != nullptr) {
            keys.push_back("user");
            values.push_back(user);
            keys.push_back("password");
            values.push_back(password);
        }
        hosts.AddTo(keys, values);
        keys.push_back(nullptr);
        values.push_back(nullptr);
        pg_conn* conn = calls->connectdbParams(keys.data(), values.data(), 1);
        if (conn == nullptr) {
            *error = "out of memory";
            return nullptr;
        }
        auto session = std::make_unique<Session>(*pq, *calls, conn, uri);
        if (password != nullptr) {
            session->Secret(password);
        }
        if (const char* used = calls->pass(conn); used != nullptr) {
            session->Secret(used);
        }
        if (pq->status(conn) != CONNECTION_OK) {
            *error = session->LastError();
            return nullptr;
        }
        pq->setNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        return session;
    }

    void Secret(const std::string& secret) {
        if (!secret.empty()) {
            secrets_.push_back(secret);
        }
    }

    std::string LastError() const {
        return ScrubQuoted(ScrubSecrets(OneLine(pq_.errorMessage(conn_)), uri_), secrets_);
    }

    bool Do(const std::string& sql, std::string* error) {
        PGresult* r = calls_.exec(conn_, sql.c_str());
        const ExecStatusType s = pq_.resultStatus(r);
        pq_.clear(r);
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            *error = LastError();
            return false;
        }
        return true;
    }

    // The first column of the first row ("" for NULL or no row).
    bool Value(const std::string& sql, const std::vector<std::string>& params, std::string* value,
               std::string* error) {
        std::vector<const char*> texts;
        for (const std::string& p : params) {
            texts.push_back(p.c_str());
        }
        PGresult* r = calls_.execParams(conn_, sql.c_str(), static_cast<int>(texts.size()), nullptr,
                                        texts.data(), nullptr, nullptr, 0);
        const bool ok = pq_.resultStatus(r) == PGRES_TUPLES_OK;
        if (ok) {
            value->assign(pq_.ntuples(r) > 0 && !pq_.getisnull(r, 0, 0) ? pq_.getvalue(r, 0, 0)
                                                                        : "");
        } else {
            *error = LastError();
        }
        pq_.clear(r);
        return ok;
    }

    // Every row of `sql`, each column as text ("" for NULL).
    bool Rows(const std::string& sql, const std::vector<std::string>& params,
              std::vector<std::vector<std::string>>* rows, std::string* error) {
        std::vector<const char*> texts;
        for (const std::string& p : params) {
            texts.push_back(p.c_str());
        }
        PGresult* r = calls_.execParams(conn_, sql.c_str(), static_cast<int>(texts.size()), nullptr,
                                        texts.data(), nullptr, nullptr, 0);
        const bool ok = pq_.resultStatus(r) == PGRES_TUPLES_OK;
        rows->clear();
        if (ok) {
            for (int t = 0; t < pq_.ntuples(r); ++t) {
                auto& row = rows->emplace_back();
                for (int f = 0; f < pq_.nfields(r); ++f) {
                    row.emplace_back(pq_.getisnull(r, t, f) ? "" : pq_.getvalue(r, t, f));
                }
            }
        } else {
            *error = LastError();
        }
        pq_.clear(r);
        return ok;
    }

    std::string Identifier(const std::string& name) { return Escaped(name, true); }
    std::string Literal(const std::string& text) { return Escaped(text, false); }

    // The server's verifier of `password` (SCRAM under its default settings), made here: the
    // password itself never reaches the server, its log or its statistics.
    bool Verifier(const std::string& role, const std::string& password, std::string* verifier,
                  std::string* error) {
        char* made = calls_.encryptPasswordConn(conn_, password.c_str(), role.c_str(), nullptr);
        if (made == nullptr) {
            *error = LastError();
            return false;
        }
        verifier->assign(made);
        calls_.freemem(made);
        return true;
    }

  private:
    std::string Escaped(const std::string& text, bool identifier) {
        char* e = identifier ? calls_.escapeIdentifier(conn_, text.c_str(), text.size())
                             : calls_.escapeLiteral(conn_, text.c_str(), text.size());
        std::string out = e ? e : "";
        calls_.freemem(e);
        return out;
    }

    const Libpq& pq_;
    const SetupCalls& calls_;
    pg_conn* conn_;
    std::string uri_; // every credential in it is scrubbed from messages too
    std::vector<std::string> secrets_;
};

// 24 letters and digits from the system's random source: about 143 bits.
bool GeneratePassword(std::string* password, std::string* error) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof kAlphabet - 1; // 62
    password->clear();
    while (password->size() < 24) {
        unsigned char bytes[32];
        if (!base::RandomBytes(bytes, sizeof bytes)) {
            *error = "no random bytes for a password";
            return false;
        }
        for (size_t i = 0; i < sizeof bytes && password->size() < 24; ++i) {
            if (bytes[i] < 248) { // 4 x 62: every character equally likely
                password->push_back(kAlphabet[bytes[i] % kCount]);
            }
        }
    }
    return true;
}

// A role the line gives rights to, and what it may do.
enum class Part { Shared, Station, Auditor };

struct LineUser {
    LineRole role;
    Part part;
    std::string station; // Part::Station: the one station whose runs it adds and reads
};

// The privileges each part holds, as the server lists them (sorted): a station adds runs and reads
// back its own (row-level security); the shared role of a one-role line as before; the auditor
// reads everything. Nobody else, PUBLIC included, holds any.
struct Wanted {
    std::string runs, schemaVersion, views;
};

Wanted WantedFor(Part part) {
    switch (part) {
    case Part::Station:
        return {"INSERT,SELECT", "SELECT", ""};
    case Part::Shared:
        return {"INSERT,SELECT", "SELECT", "SELECT"};
    case Part::Auditor:
        break;
    }
    return {"SELECT", "SELECT", "SELECT"};
}

// "SELECT,UPDATE(result)" -> "SELECT, UPDATE(result)"
std::string Listed(const std::string& privileges) {
    std::string out;
    for (const char c : privileges) {
        out += c == ',' ? std::string(", ") : std::string(1, c);
    }
    return out;
}

class Setup {
  public:
    Setup(Session& admin, const LineSetup& setup, LineSetupReport& report)
        : admin_(admin), setup_(setup), report_(report) {}

    bool Tables(std::string* error) {
        std::string present;
        if (!admin_.Value("SELECT (to_regclass('runs') IS NOT NULL)::int + "
                          "(to_regclass('schema_version') IS NOT NULL)::int",
                          {}, &present, error)) {
            return false;
        }
        if (present == "0") {
            const std::string sql = CreateTables(Dialect::Postgres) + CreateIndexes() +
                                    "INSERT INTO schema_version (version) VALUES (" +
                                    std::to_string(kSchemaVersion) + ");";
            if (!admin_.Do(sql, error)) {
                return false;
            }
            report_.changes.push_back("created the tables runs and schema_version");
        } else if (present == "1") {
            *error = "the database holds only one of the tables runs and schema_version; set it "
                     "right by hand first";
            return false;
        }
        std::string version;
        if (!admin_.Value("SELECT max(version) FROM schema_version", {}, &version, error)) {
            return false;
        }
        const bool earlier = version == "1";
        if (!earlier && version != std::to_string(kSchemaVersion)) {
            *error = "the server's schema version is " + (version.empty() ? "unset" : version) +
                     ", this program knows " + std::to_string(kSchemaVersion);
            return false;
        }
        // A schema made by a station (the old way) belongs to that station: whoever owns the
        // table may change or drop every run in it.
        for (const char* table : {"runs", "schema_version"}) {
            std::string owner;
            if (!admin_.Value(std::string("SELECT pg_get_userbyid(relowner) = current_user FROM "
                                          "pg_class WHERE oid = '") +
                                  table + "'::regclass",
                              {}, &owner, error)) {
                return false;
            }
            if (owner != "t") {
                if (!admin_.Do(std::string("ALTER TABLE ") + table + " OWNER TO CURRENT_USER",
                               error)) {
                    *error = "the table " + std::string(table) +
                             " belongs to another role and cannot be taken over: " + *error;
                    return false;
                }
                report_.changes.push_back("the table " + std::string(table) +
                                          " now belongs to the admin role");
            }
        }
        return !earlier || Migrate(error);
    }

    // Which role records for which station: made beside the runs, the admin's like them. Its
    // rows decide the roles below; the role asked for now joins them.
    bool Users(std::string* error) {
        std::string owner;
        if (!admin_.Value("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = "
                          "to_regclass('line_stations')",
                          {}, &owner, error)) {
            return false;
        }
        std::string me;
        if (!admin_.Value("SELECT current_user", {}, &me, error)) {
            return false;
        }
        if (owner.empty()) {
            if (!admin_.Do(CreateStationsTable(), error)) {
                return false;
            }
            report_.changes.push_back("made the table line_stations (which role records for which "
                                      "station)");
        } else if (owner != me) {
            *error = "the table line_stations belongs to the role " + owner +
                     ", not to the admin; drop it by hand after a look";
            return false;
        }
        std::vector<std::vector<std::string>> rows;
        if (!admin_.Rows("SELECT role, coalesce(station, ''), (station IS NULL)::int FROM "
                         "line_stations ORDER BY role",
                         {}, &rows, error)) {
            return false;
        }
        bool ownRoles = false;
        for (const auto& row : rows) {
            ownRoles = ownRoles || row[2] == "0";
        }
        const LineRole& asked = setup_.station;
        if (setup_.stationName) {
            for (const auto& row : rows) {
                if (row[0] == asked.name && (row[2] == "1" || row[1] != *setup_.stationName)) {
                    *error = "the role " + asked.name + " records " +
                             (row[2] == "1" ? std::string("for every station")
                                            : "for the station " + row[1]) +
                             " already; name another with --station-role";
                    return false;
                }
                if (row[2] == "0" && row[1] == *setup_.stationName && row[0] != asked.name) {
                    *error = "the station " + *setup_.stationName + " records as the role " +
                             row[0] + " already";
                    return false;
                }
            }
        }
        if (setup_.retireSharedRole && !ownRoles && !setup_.stationName) {
            *error = "--retire-shared-role: no station has a role of its own yet; give each one "
                     "with --station NAME first";
            return false;
        }
        for (const auto& row : rows) {
            if (row[0] == asked.name && (setup_.stationName || !ownRoles)) {
                continue; // joins below, as asked
            }
            LineRole other;
            other.name = row[0];
            if (row[0] == asked.name) {
                other = asked;
            }
            if (row[2] == "1" && setup_.retireSharedRole) {
                if (!Retire(other.name, error)) {
                    return false;
                }
                continue;
            }
            users_.push_back({other, row[2] == "1" ? Part::Shared : Part::Station, row[1]});
        }
        if (setup_.stationName) {
            users_.push_back({asked, Part::Station, *setup_.stationName});
        } else if (!ownRoles && !setup_.retireSharedRole) {
            // A line of one role: it keeps working as it did until its stations have their own.
            users_.push_back({asked, Part::Shared, ""});
        } else if (std::none_of(users_.begin(), users_.end(),
                                [&](const LineUser& u) { return u.role.name == asked.name; }) &&
                   asked.password) {
            *error = asked.passwordSource +
                     " is for the station named with --station: this line's stations have roles "
                     "of their own";
            return false;
        }
        for (const LineUser& user : users_) {
            if (user.role.name == setup_.auditor.name) {
                *error = "the role " + user.role.name +
                         " records runs: the auditor needs a role "
                         "of its own";
                return false;
            }
        }
        users_.push_back({setup_.auditor, Part::Auditor, ""});
        for (const LineUser& user : users_) {
            if (user.part == Part::Auditor) {
                continue;
            }
            std::string present;
            if (!admin_.Value("SELECT count(*) FROM line_stations WHERE role = $1 AND station "
                              "IS NOT DISTINCT FROM nullif($2, '')",
                              {user.role.name, user.station}, &present, error)) {
                return false;
            }
            if (present == "0") {
                if (!admin_.Value("INSERT INTO line_stations (role, station) VALUES ($1, "
                                  "nullif($2, '')) RETURNING 1",
                                  {user.role.name, user.station}, &present, error)) {
                    return false;
                }
                report_.changes.push_back(
                    user.part == Part::Shared
                        ? "the role " + user.role.name + " records for every station"
                        : "the role " + user.role.name + " records for the station " +
                              user.station + " only");
            }
        }
        return true;
    }

    // Everything of the line's tables is the admin's: what another role made on them is named and
    // refused, since it would run as whoever writes or reads the runs; the report's views it made
    // are dropped and made again below, after saying so.
    bool Foreign(std::string* error) {
        std::string views = "{";
        for (const ReportView& view : ReportViews()) {
            views += (views.size() > 1 ? "," : "") + std::string(view.name);
        }
        std::string found;
        if (!admin_.Value(ForeignObjectsQuery(), {PolicyNames(), views + "}"}, &found, error)) {
            return false;
        }
        if (!found.empty()) {
            *error = "the line's tables carry objects the admin did not make: " + found +
                     "; a role that could create them may have planted them: look at each, drop "
                     "it by hand and run line-setup again";
            return false;
        }
        return true;
    }

    // The report's figures as views, the admin's like the tables: made from their statements
    // each time and compared as the server renders them, so no name or comment is trusted.
    bool Views(std::string* error) {
        for (const ReportView& view : ReportViews()) {
            const std::string name(view.name);
            std::vector<std::vector<std::string>> before;
            if (!admin_.Rows("SELECT c.relkind, pg_get_userbyid(c.relowner), (c.relowner = "
                             "(SELECT oid FROM pg_roles WHERE rolname = current_user))::int, "
                             "coalesce(pg_get_viewdef(c.oid), '') FROM pg_class c WHERE c.oid = "
                             "to_regclass($1)",
                             {name}, &before, error)) {
                return false;
            }
            if (!before.empty() && before[0][0] != "v") {
                *error = name + " is not a view of the report (it is of kind '" + before[0][0] +
                         "', the role " + before[0][1] + "'s); drop it by hand after a look";
                return false;
            }
            if (!before.empty() && before[0][2] != "1") {
                if (!admin_.Do("DROP VIEW " + name + " CASCADE", error)) {
                    *error = "the view " + name + " belongs to the role " + before[0][1] +
                             " and cannot be dropped: " + *error;
                    return false;
                }
                report_.changes.push_back("the view " + name + " was the role " + before[0][1] +
                                          "'s: dropped (with the views that read it) and made "
                                          "again");
                before.clear();
            }
            std::string after;
            if (!admin_.Do(std::string(view.sql), error) ||
                !admin_.Value("SELECT pg_get_viewdef(to_regclass($1))", {name}, &after, error)) {
                *error = "the view " + name + " cannot be made: " + *error;
                return false;
            }
            if (before.empty() || before[0][3] != after) {
                report_.changes.push_back((before.empty() ? "made the view " : "remade the view ") +
                                          name);
            }
        }
        return true;
    }

    bool Roles(std::string* error) {
        for (const LineUser& user : users_) {
            const Wanted wanted = WantedFor(user.part);
            if (!Role(user.role, error)) {
                return false;
            }
            for (const ReportView& view : ReportViews()) {
                if (!Grants(user.role.name, std::string(view.name), wanted.views, error)) {
                    return false;
                }
            }
            if (!Grants(user.role.name, "runs", wanted.runs, error) ||
                !Grants(user.role.name, "schema_version", wanted.schemaVersion, error) ||
                !Grants(user.role.name, "line_stations", "", error) ||
                !NoCreate(user.role, error)) {
                return false;
            }
        }
        for (const char* table : {"runs", "schema_version", "line_stations"}) {
            if (!Grants("", table, "", error)) {
                return false;
            }
        }
        for (const ReportView& view : ReportViews()) {
            if (!Grants("", std::string(view.name), "", error)) {
                return false;
            }
        }
        return true;
    }

    // Row-level security on runs: a station's role adds and reads its own station's runs only,
    // the shared role of a one-role line every run, the auditor reads them all. The admin owns the
    // table and is not held by them.
    bool Policies(std::string* error) {
        std::string before, after;
        if (!admin_.Value(PoliciesQuery(), {}, &before, error)) {
            return false;
        }
        std::string sql =
            "ALTER TABLE runs ENABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY;";
        for (const LineUser& user : users_) {
            const std::string id = admin_.Identifier(user.role.name);
            sql += "DROP POLICY IF EXISTS " + id + " ON runs; CREATE POLICY " + id + " ON runs ";
            if (user.part == Part::Auditor) {
                sql += "FOR SELECT TO " + id + " USING (true);";
            } else if (user.part == Part::Shared) {
                sql += "FOR ALL TO " + id + " USING (true) WITH CHECK (true);";
            } else {
                const std::string station = admin_.Literal(user.station);
                sql += "FOR ALL TO " + id + " USING (station = " + station +
                       ") WITH CHECK (station = " + station + ");";
            }
        }
        if (!admin_.Do(sql, error) || !admin_.Value(PoliciesQuery(), {}, &after, error)) {
            return false;
        }
        if (before != after) {
            report_.changes.push_back("row-level security on runs: each station's role adds and "
                                      "reads only its own station's runs");
        }
        return true;
    }

    // What each role may do in effect, through PUBLIC and any membership too, is what it should.
    bool Verify(std::string* error) {
        for (const LineUser& user : users_) {
            const Wanted wanted = WantedFor(user.part);
            std::vector<std::pair<std::string, std::string>> tables = {
                {"runs", wanted.runs},
                {"schema_version", wanted.schemaVersion},
                {"line_stations", ""}};
            for (const ReportView& view : ReportViews()) {
                tables.emplace_back(std::string(view.name), wanted.views);
            }
            for (const auto& [table, want] : tables) {
                std::string may;
                if (!admin_.Value(EffectiveQuery(), {user.role.name, table}, &may, error)) {
                    return false;
                }
                if (may != want) {
                    *error = "the role " + user.role.name + " may still " + Listed(may) + " on " +
                             table + " (it should " + (want.empty() ? "not use it" : Listed(want)) +
                             "); revoke the rest by hand";
                    return false;
                }
            }
        }
        return true;
    }

    // Whether the line still has a role every station shares.
    std::string SharedRole() const {
        for (const LineUser& user : users_) {
            if (user.part == Part::Shared) {
                return user.role.name;
            }
        }
        return {};
    }

  private:
    std::string PolicyNames() const {
        std::string names = "{";
        for (const LineUser& user : users_) {
            names += (names.size() > 1 ? "," : "") + user.role.name;
        }
        return names + "}";
    }

    // The shared role of a one-role line loses every right on the line (the role itself stays:
    // another database may know it).
    bool Retire(const std::string& role, std::string* error) {
        const std::string id = admin_.Identifier(role);
        std::string sql = "DELETE FROM line_stations WHERE role = " + admin_.Literal(role) +
                          "; DROP POLICY IF EXISTS " + id +
                          " ON runs; REVOKE ALL ON runs, "
                          "schema_version, line_stations FROM " +
                          id + ";";
        for (const ReportView& view : ReportViews()) {
            sql += "REVOKE ALL ON " + std::string(view.name) + " FROM " + id + ";";
        }
        if (!admin_.Do(sql, error)) {
            return false;
        }
        report_.changes.push_back("the role " + role +
                                  " may no longer record or read runs; drop "
                                  "it with DROP ROLE once no database needs it");
        return true;
    }

    // Logs in, and has no power beyond what the line grants it: one it has otherwise (superuser,
    // creating roles, another role's rights through a membership) is refused, or with --take-role
    // taken away.
    bool Role(const LineRole& role, std::string* error) {
        const std::string id = admin_.Identifier(role.name);
        std::vector<std::vector<std::string>> found;
        if (!admin_.Rows("SELECT rolcanlogin::int, concat_ws(', ', CASE WHEN rolsuper THEN "
                         "'superuser' END, CASE WHEN rolcreatedb THEN 'CREATEDB' END, CASE WHEN "
                         "rolcreaterole THEN 'CREATEROLE' END, CASE WHEN rolreplication THEN "
                         "'REPLICATION' END, CASE WHEN rolbypassrls THEN 'BYPASSRLS' END), "
                         "(SELECT string_agg(quote_ident(g.rolname), ', ') FROM pg_auth_members m "
                         "JOIN pg_roles g ON g.oid = m.roleid WHERE m.member = r.oid), (SELECT "
                         "string_agg(quote_ident(g.rolname), ', ') FROM pg_auth_members m JOIN "
                         "pg_roles g ON g.oid = m.member WHERE m.roleid = r.oid), (SELECT "
                         "datdba = r.oid FROM pg_database WHERE datname = current_database()) OR "
                         "(SELECT nspowner = r.oid FROM pg_namespace WHERE nspname = "
                         "current_schema()) FROM pg_roles r WHERE rolname = $1",
                         {role.name}, &found, error)) {
            return false;
        }
        if (found.empty()) {
            return Create(role, error);
        }
        const std::vector<std::string>& r = found[0];
        if (r[4] == "t") {
            *error = "the role " + role.name +
                     " owns the database or its schema: it cannot be "
                     "one of the line's roles; name another";
            return false;
        }
        std::string powers = r[1];
        if (!r[2].empty()) {
            powers += (powers.empty() ? "" : ", ") + std::string("member of ") + r[2];
        }
        if (!r[3].empty()) {
            powers += (powers.empty() ? "" : ", ") + std::string("its members ") + r[3];
        }
        if (!powers.empty() && !setup_.takeRole) {
            *error = "the role " + role.name + " has other powers (" + powers +
                     "): give --take-role to take them away, or name another role";
            return false;
        }
        if (!powers.empty() || r[0] != "1") {
            std::string sql = "ALTER ROLE " + id +
                              " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
                              "NOBYPASSRLS;";
            if (!r[2].empty()) {
                sql += "REVOKE " + r[2] + " FROM " + id + ";";
            }
            if (!r[3].empty()) {
                sql += "REVOKE " + id + " FROM " + r[3] + ";";
            }
            if (!admin_.Do(sql, error)) {
                return false;
            }
            report_.changes.push_back("the role " + role.name + " may log in and has no other " +
                                      "power" +
                                      (powers.empty() ? "" : " (it had: " + powers + ")"));
        }
        if (role.password && !SamePassword(role)) {
            std::string verifier;
            admin_.Secret(*role.password);
            if (!admin_.Verifier(role.name, *role.password, &verifier, error) ||
                !admin_.Do("ALTER ROLE " + id + " PASSWORD " + admin_.Literal(verifier), error)) {
                return false;
            }
            report_.changes.push_back("the password of " + role.name + " is set from " +
                                      role.passwordSource);
        }
        return true;
    }

    bool Create(const LineRole& role, std::string* error) {
        std::string password;
        if (role.password) {
            password = *role.password;
        } else if (!GeneratePassword(&password, error)) {
            return false;
        } else {
            report_.generated.emplace_back(role.name, password);
        }
        admin_.Secret(password);
        std::string verifier;
        if (!admin_.Verifier(role.name, password, &verifier, error) ||
            !admin_.Do("CREATE ROLE " + admin_.Identifier(role.name) + " LOGIN PASSWORD " +
                           admin_.Literal(verifier),
                       error)) {
            return false;
        }
        report_.changes.push_back(
            "created the role " + role.name + " (password " +
            (role.password ? "from " + role.passwordSource : std::string("generated")) + ")");
        return true;
    }

    // Exactly `wanted` for `grantee` ("" for PUBLIC) on `table`: a column's grant or a grant
    // option is as much too much as a table's.
    bool Grants(const std::string& grantee, const std::string& table, const std::string& wanted,
                std::string* error) {
        std::string oid = "0";
        if (!grantee.empty() &&
            !admin_.Value("SELECT oid FROM pg_roles WHERE rolname = $1", {grantee}, &oid, error)) {
            return false;
        }
        std::string have;
        if (!admin_.Value(GrantedQuery(), {table, oid}, &have, error)) {
            return false;
        }
        if (have == wanted) {
            return true;
        }
        const std::string id = grantee.empty() ? "PUBLIC" : admin_.Identifier(grantee);
        // Revoking a table's privileges revokes its columns' too.
        std::string sql = "REVOKE ALL ON " + table + " FROM " + id;
        if (!wanted.empty()) {
            sql += "; GRANT " + Listed(wanted) + " ON " + table + " TO " + id;
        }
        if (!admin_.Do(sql, error)) {
            return false;
        }
        const std::string who = grantee.empty() ? "PUBLIC" : "the role " + grantee;
        report_.changes.push_back(
            who +
            (wanted.empty() ? " may not use " + table : " may " + Listed(wanted) + " on " + table) +
            (have.empty() ? "" : " (it had " + Listed(have) + ")"));
        return true;
    }

    // The stations' runs table of schema version 1 brought to this one in place, as the owner
    // (the stations may not alter it): columns added after the old ones, none changed, so every
    // run stays as it was and reads as a station's own migration would leave it.
    bool Migrate(std::string* error) {
        if (!admin_.Do(MigrateLineFromVersion1(), error)) {
            *error = "the schema (version 1) cannot be brought to version " +
                     std::to_string(kSchemaVersion) + ": " + *error;
            return false;
        }
        std::string added;
        for (const RunColumn& c : kRunColumns) {
            if (c.since > 1) {
                added += (added.empty() ? "" : ", ") + std::string(c.name);
            }
        }
        report_.changes.push_back("brought the schema from version 1 to version " +
                                  std::to_string(kSchemaVersion) + ": runs gained the columns " +
                                  added + "; every run is kept as it was");
        return true;
    }

    // Whether the role already logs in with the password asked for (the server keeps only a
    // salted verifier, so asking it is the one way to know).
    bool SamePassword(const LineRole& role) {
        std::string ignored;
        return Session::Open(setup_.adminUri, role.name.c_str(), role.password->c_str(),
                             &ignored) != nullptr;
    }

    // A role that may create tables beside `runs` could shadow it for the others.
    bool NoCreate(const LineRole& role, std::string* error) {
        const std::string check = "SELECT has_schema_privilege($1, current_schema(), 'CREATE')";
        std::string can;
        if (!admin_.Value(check, {role.name}, &can, error)) {
            return false;
        }
        if (can != "t") {
            return true;
        }
        const std::string id = admin_.Identifier(role.name);
        if (!admin_.Do("REVOKE CREATE ON SCHEMA " + Schema() + " FROM " + id, error) ||
            !admin_.Value(check, {role.name}, &can, error)) {
            return false;
        }
        if (can == "t" &&
            (!admin_.Do("REVOKE CREATE ON SCHEMA " + Schema() + " FROM PUBLIC", error) ||
             !admin_.Value(check, {role.name}, &can, error))) {
            return false;
        }
        if (can == "t") {
            *error = "the role " + role.name + " may still create tables in the schema " +
                     Schema() + "; revoke it by hand";
            return false;
        }
        report_.changes.push_back("the role " + role.name + " may not create tables");
        return true;
    }

    std::string Schema() {
        std::string name, ignored;
        admin_.Value("SELECT quote_ident(current_schema())", {}, &name, &ignored);
        return name.empty() ? "public" : name;
    }

    Session& admin_;
    const LineSetup& setup_;
    LineSetupReport& report_;
    std::vector<LineUser> users_; // every role the line grants rights to, the auditor last
};

} // namespace

bool ValidRoleName(const std::string& name) {
    if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

std::string StationRoleName(const std::string& station) {
    std::string name = "quill_st_";
    bool any = false;
    for (const char c : station) {
        if (name.size() == 63) {
            break;
        }
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const bool plain = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
        name.push_back(plain ? lower : '_');
        any = any || plain;
    }
    return any ? name : std::string();
}

bool SetUpLine(const LineSetup& setup, LineSetupReport* report, std::string* error) {
    *report = {};
    if (setup.stationName && (setup.stationName->empty() || setup.stationName->size() > 200 ||
                              setup.stationName->find('\0') != std::string::npos)) {
        *error = "--station needs a station name of 1 to 200 characters";
        return false;
    }
    for (const LineRole* role : {&setup.station, &setup.auditor}) {
        if (!ValidRoleName(role->name)) {
            *error = "the role name '" + role->name +
                     "' is not lower-case letters, digits and '_' (at most 63)";
            return false;
        }
        if (role->password && (role->password->empty() || role->password->size() > 1000)) {
            *error = role->passwordSource + " needs 1 to 1000 characters";
            return false;
        }
    }
    if (setup.station.name == setup.auditor.name) {
        *error = "the station and the auditor need roles of their own";
        return false;
    }
    auto admin = Session::Open(setup.adminUri, nullptr, nullptr, error);
    if (!admin) {
        return false;
    }
    std::string current;
    if (!admin->Value("SELECT current_user", {}, &current, error)) {
        return false;
    }
    if (current == setup.station.name || current == setup.auditor.name) {
        *error = "connect as the admin role, not as " + current;
        return false;
    }
    Setup steps(*admin, setup, *report);
    const bool ok = admin->Do(std::string("BEGIN; ") + kLock, error) && steps.Tables(error) &&
                    steps.Users(error) && steps.Foreign(error) && steps.Views(error) &&
                    steps.Roles(error) && steps.Policies(error) && steps.Verify(error) &&
                    admin->Do("COMMIT", error);
    if (!ok) {
        std::string ignored;
        admin->Do("ROLLBACK", &ignored);
        report->generated.clear();
        report->changes.clear();
        return false;
    }
    report->sharedRole = steps.SharedRole();
    return true;
}

} // namespace quill::records
