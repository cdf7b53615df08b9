/*
 * Prepares a PostgreSQL database for the stations as its administrator: the tables, the report's
 * views and two login roles with fixed rights. SetUpLine checks its input, opens a Session as the
 * admin and runs the steps of Setup in one transaction, so a failure at one step undoes them all.
 * Each step first asks the server how things stand, changes what differs and notes it in the
 * report, so a repeated run has little or nothing to do. Session owns the connection and masks
 * passwords in its error messages. Tables and views must exist before rights on them are granted.
 */
#include "records/LineSetup.h"

#include "base/Loader.h"
#include "base/Random.h"
#include "records/Connection.h"
#include "records/HostLookup.h"
#include "records/Libpq.h"
#include "records/LineDb.h"
#include "records/Report.h"
#include "records/Schema.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace quill::records {

using base::CallTable;
using base::Loader;
namespace {

// The calls only the setup needs, loaded beside the records' own table.
struct SetupCalls {
    // The types come from libpq's own header, so a call through a pointer is checked like a direct
    // one.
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

// The static table is built on the first call and serves the later ones too.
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
    // Takes over conn, which the destructor finishes; pq and calls are only referenced and must
    // outlive the session.
    Session(const Libpq& pq, const SetupCalls& calls, pg_conn* conn, std::string uri)
        : pq_(pq), calls_(calls), conn_(conn), uri_(std::move(uri)) {}
    ~Session() { pq_.finish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A null user keeps the credentials of the uri. Otherwise user and password replace them,
    // while the server and the database stay those of the uri. On failure the result is null and
    // no connection is left open.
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
        // connect_timeout stands before dbname, so one given in the uri overrides the 10 s here.
        std::vector<const char*> keys = {"connect_timeout", "dbname"};
        std::vector<const char*> values = {wait.c_str(), uri.c_str()};
        if (user != nullptr) {
            keys.push_back("user");
            values.push_back(user);
            keys.push_back("password");
            values.push_back(password);
        }
        // Added before the nulls, which end both lists for libpq.
        hosts.AddTo(keys, values);
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // Blocks until the connection stands or has failed. A failed attempt still returns an
        // object, which holds the message and must be finished; null means only that no memory was
        // left.
        pg_conn* conn = calls->connectdbParams(keys.data(), values.data(), 1);
        if (conn == nullptr) {
            *error = "out of memory";
            return nullptr;
        }
        auto session = std::make_unique<Session>(*pq, *calls, conn, uri);
        // The secrets are registered before the status is looked at, because the message of a
        // failed login goes through LastError too.
        if (password != nullptr) {
            session->Secret(password);
        }
        // The password may have come from a password file or the environment and not from the uri,
        // so libpq is asked which one it used.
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
        // An empty secret would be found at every position, and the loop in LastError would insert
        // asterisks without end.
        if (!secret.empty()) {
            secrets_.push_back(secret);
        }
    }

    std::string LastError() const {
        std::string line = ScrubSecrets(OneLine(pq_.errorMessage(conn_)), uri_);
        for (const std::string& secret : secrets_) {
            // The search goes on behind the four asterisks just written, so a secret made of
            // asterisks cannot keep the loop running. With the secret "abc", "x abc y" becomes "x
            // **** y".
            for (size_t at = line.find(secret); at != std::string::npos;
                 at = line.find(secret, at + 4)) {
                line.replace(at, secret.size(), "****");
            }
        }
        return line;
    }

    bool Do(const std::string& sql, std::string* error) {
        // exec runs several statements separated by semicolons, stops at the first that fails and
        // returns the last result, so one status covers the whole text. A null result reads as a
        // fatal error, and clear accepts null.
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
        // The pointers lead into params, which outlives the call. Unlike Do, this takes a single
        // statement, with the texts as $1, $2 and so on.
        std::vector<const char*> texts;
        for (const std::string& p : params) {
            texts.push_back(p.c_str());
        }
        PGresult* r = calls_.execParams(conn_, sql.c_str(), static_cast<int>(texts.size()), nullptr,
                                        texts.data(), nullptr, nullptr, 0);
        const bool ok = pq_.resultStatus(r) == PGRES_TUPLES_OK;
        // `value` is written only on success. The "" for no row is an answer that callers use:
        // Role takes it to mean that the role does not exist.
        if (ok) {
            value->assign(pq_.ntuples(r) > 0 && !pq_.getisnull(r, 0, 0) ? pq_.getvalue(r, 0, 0)
                                                                        : "");
        } else {
            *error = LastError();
        }
        pq_.clear(r);
        return ok;
    }

    // Both results carry their own quotes and go into the SQL as they are. They are needed where
    // the server takes no $1, as in CREATE ROLE or COMMENT.
    std::string Identifier(const std::string& name) { return Escaped(name, true); }
    std::string Literal(const std::string& text) { return Escaped(text, false); }

    // The server's verifier of `password` (SCRAM under its default settings), made here: the
    // password itself never reaches the server, its log or its statistics.
    bool Verifier(const std::string& role, const std::string& password, std::string* verifier,
                  std::string* error) {
        // With a null algorithm libpq asks the server for its password_encryption setting, so this
        // is a round trip and fails inside an aborted transaction.
        char* made = calls_.encryptPasswordConn(conn_, password.c_str(), role.c_str(), nullptr);
        if (made == nullptr) {
            *error = LastError();
            return false;
        }
        verifier->assign(made);
        // libpq allocated the text, so it is copied first and then released by libpq's own call.
        calls_.freemem(made);
        return true;
    }

  private:
    std::string Escaped(const std::string& text, bool identifier) {
        char* e = identifier ? calls_.escapeIdentifier(conn_, text.c_str(), text.size())
                             : calls_.escapeLiteral(conn_, text.c_str(), text.size());
        // An empty result means that the escape failed; a good one has at least its quotes.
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
    // A round draws 32 bytes for at most 24 characters, so the few that are dropped below seldom
    // call for a second round.
    while (password->size() < 24) {
        unsigned char bytes[32];
        if (!base::RandomBytes(bytes, sizeof bytes)) {
            *error = "no random bytes for a password";
            return false;
        }
        for (size_t i = 0; i < sizeof bytes && password->size() < 24; ++i) {
            // The bytes 248 to 255 would favour the first eight letters: 250 % 62 is 2, which
            // would be a fifth way to reach 'C' beside 2, 64, 126 and 188.
            if (bytes[i] < 248) { // 4 x 62: every character equally likely
                password->push_back(kAlphabet[bytes[i] % kCount]);
            }
        }
    }
    return true;
}

// The lists are compared as plain text with what the server reports, so they must be in upper
// case, in alphabetical order and joined by bare commas. "SELECT,INSERT" would not match and would
// be granted anew at each setup.
struct Wanted {
    const LineRole* role;
    std::string runs;          // the privileges on runs, as the server lists them, sorted
    std::string schemaVersion; // the same on schema_version
    std::string views;         // the same on each of the report's views
};

// What a view made here carries as its comment: a hash of its statement, so a second setup finds
// it unchanged and a newer program's statement replaces it.
std::string ViewMark(std::string_view sql) {
    // The mark is stored on the server and compared at the next setup, so it may depend on nothing
    // but the statement. Changing the way it is computed would have every view remade once.
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const char c : sql) {
        // The cast keeps bytes above 127 positive; where char is signed, the sign would spread
        // over the upper bits and the hash would differ between platforms. Unsigned overflow
        // wraps, as this hash needs.
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char text[48];
    // 22 characters of text, 16 hex digits and the null take 39 of the 48 bytes.
    std::snprintf(text, sizeof text, "quillmark report view %016llx",
                  static_cast<unsigned long long>(hash));
    return text;
}

// The steps begin no transaction of their own and count on the one SetUpLine opened, with the lock
// held. Once a step has returned false, only the ROLLBACK is left to do.
class Setup {
  public:
    Setup(Session& admin, const LineSetup& setup, LineSetupReport& report)
        : admin_(admin), setup_(setup), report_(report) {}

    bool Tables(std::string* error) {
        std::string present;
        // The two tests add up: "0" for neither table, "1" for one of them, "2" for both. The
        // tables are created only when both are missing.
        if (!admin_.Value("SELECT (to_regclass('runs') IS NOT NULL)::int + "
                          "(to_regclass('schema_version') IS NOT NULL)::int",
                          {}, &present, error)) {
            return false;
        }
        if (present == "0") {
            // The version row goes in without a test for an earlier one, since the lock is held
            // and neither table was there.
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
        // Read after a creation too, so a fresh database passes the same check as an old one. An
        // empty table gives "", reported as unset.
        if (!admin_.Value("SELECT max(version) FROM schema_version", {}, &version, error)) {
            return false;
        }
        // Version 1 is the one earlier schema that can be brought forward; another is refused
        // here, before the owner of a table is changed.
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
            // "t" is the server's text for true. Tables created above already belong to the admin
            // and are passed over.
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
        // The migration waits until the loop above is done, because altering a table takes its
        // owner's rights.
        return !earlier || Migrate(error);
    }

    // The report's figures as views, owned by the admin like the tables: a station cannot change
    // what the line's dashboard shows.
    bool Views(std::string* error) {
        for (const ReportView& view : ReportViews()) {
            const std::string mark = ViewMark(view.sql);
            std::string have;
            // The answer is "" both for a view that does not exist and for one without a comment,
            // and either is made below.
            if (!admin_.Value("SELECT obj_description(to_regclass($1), 'pg_class')",
                              {std::string(view.name)}, &have, error)) {
                return false;
            }
            if (have == mark) {
                continue;
            }
            // The statement and its comment go out together, so the mark cannot end up on a view
            // whose statement failed.
            if (!admin_.Do(std::string(view.sql) + "; COMMENT ON VIEW " + std::string(view.name) +
                               " IS " + admin_.Literal(mark),
                           error)) {
                *error = "the view " + std::string(view.name) + " cannot be made: " + *error;
                return false;
            }
            report_.changes.push_back((have.empty() ? "made the view " : "remade the view ") +
                                      std::string(view.name));
        }
        return true;
    }

    // The order matters: the role exists first, then loses extra powers and memberships, and only
    // then are its rights set and its right to create tables checked. An existing role for which
    // no password is given keeps the one it has.
    bool Role(const Wanted& wanted, std::string* error) {
        const LineRole& role = *wanted.role;
        const std::string id = admin_.Identifier(role.name);
        std::string attributes;
        // Six digits in the order listed, or "" when there is no such role. "100000" may log in
        // and nothing more; "110000" is a superuser as well and gets the ALTER below.
        if (!admin_.Value("SELECT concat(rolcanlogin::int, rolsuper::int, rolcreatedb::int, "
                          "rolcreaterole::int, rolreplication::int, rolbypassrls::int) "
                          "FROM pg_roles WHERE rolname = $1",
                          {role.name}, &attributes, error)) {
            return false;
        }
        if (attributes.empty()) {
            std::string password;
            if (role.password) {
                password = *role.password;
            } else if (!GeneratePassword(&password, error)) {
                return false;
            } else {
                // Handed back in clear through the report, because the server gets only a
                // verifier, from which the password cannot be read again.
                report_.generated.emplace_back(role.name, password);
            }
            // Registered before the statements below, so that LastError masks it in their errors.
            admin_.Secret(password);
            std::string verifier;
            if (!admin_.Verifier(role.name, password, &verifier, error) ||
                !admin_.Do("CREATE ROLE " + id + " LOGIN PASSWORD " + admin_.Literal(verifier),
                           error)) {
                return false;
            }
            report_.changes.push_back(
                "created the role " + role.name + " (password " +
                (role.password ? "from " + role.passwordSource : std::string("generated")) + ")");
        } else {
            if (attributes != "100000") {
                if (!admin_.Do("ALTER ROLE " + id +
                                   " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
                                   "NOBYPASSRLS",
                               error)) {
                    return false;
                }
                report_.changes.push_back("the role " + role.name +
                                          " may log in and has no other power");
            }
            if (role.password) {
                // Set only when it differs, so that a repeated setup does not report a change that
                // was none.
                if (!SamePassword(role)) {
                    std::string verifier;
                    admin_.Secret(*role.password);
                    if (!admin_.Verifier(role.name, *role.password, &verifier, error) ||
                        !admin_.Do("ALTER ROLE " + id + " PASSWORD " + admin_.Literal(verifier),
                                   error)) {
                        return false;
                    }
                    report_.changes.push_back("the password of " + role.name + " is set from " +
                                              role.passwordSource);
                }
            }
        }
        // Another role's rights, inherited through a membership, would widen the role's own.
        std::string member;
        // quote_ident makes each name ready for the REVOKE below, which takes the list as it is,
        // for example line_ops, "Night Shift". Revoking the direct memberships also cuts off what
        // was inherited through them.
        if (!admin_.Value("SELECT string_agg(quote_ident(g.rolname), ', ') FROM pg_auth_members m "
                          "JOIN pg_roles g ON g.oid = m.roleid JOIN pg_roles r ON r.oid = "
                          "m.member WHERE r.rolname = $1",
                          {role.name}, &member, error)) {
            return false;
        }
        if (!member.empty()) {
            if (!admin_.Do("REVOKE " + member + " FROM " + id, error)) {
                return false;
            }
            report_.changes.push_back("the role " + role.name + " is no longer a member of " +
                                      member);
        }
        // Gone through at each setup, since a view made just now may not carry the role's rights
        // yet.
        for (const ReportView& view : ReportViews()) {
            if (!Grants(role, std::string(view.name), wanted.views, error)) {
                return false;
            }
        }
        return Grants(role, "runs", wanted.runs, error) &&
               Grants(role, "schema_version", wanted.schemaVersion, error) && NoCreate(role, error);
    }

  private:
    // The stations' runs table of schema version 1 brought to this one in place, as the owner
    // (the stations may not alter it): columns added after the old ones, none changed, so every
    // run stays as it was and reads as a station's own migration would leave it.
    bool Migrate(std::string* error) {
        // Runs without a BEGIN and COMMIT of its own, unlike the stations' migration: a COMMIT
        // here would end SetUpLine's transaction and release the lock halfway.
        if (!admin_.Do(MigrateLineFromVersion1(), error)) {
            *error = "the schema (version 1) cannot be brought to version " +
                     std::to_string(kSchemaVersion) + ": " + *error;
            return false;
        }
        std::string added;
        for (const RunColumn& c : kRunColumns) {
            // The names for the report are the columns that came after version 1.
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
        // Logs in as the role over a second connection, outside the admin's transaction. Any
        // failure counts as a different password, and the price is only that the same one is set
        // once more. A role that gained LOGIN just above fails too, since that ALTER is not
        // committed yet.
        std::string ignored;
        return Session::Open(setup_.adminUri, role.name.c_str(), role.password->c_str(),
                             &ignored) != nullptr;
    }

    bool Grants(const LineRole& role, const std::string& table, const std::string& wanted,
                std::string* error) {
        std::string have;
        // aclexplode turns the table's privilege list into rows, and string_agg sorts and joins
        // those granted to this role, for example "INSERT,SELECT". A table without such a list
        // gives "".
        if (!admin_.Value("SELECT string_agg(a.privilege_type, ',' ORDER BY a.privilege_type) "
                          "FROM pg_class c, aclexplode(c.relacl) a WHERE c.oid = $1::regclass "
                          "AND a.grantee = (SELECT oid FROM pg_roles WHERE rolname = $2)",
                          {table, role.name}, &have, error)) {
            return false;
        }
        if (have == wanted) {
            return true;
        }
        const std::string id = admin_.Identifier(role.name);
        std::string grant;
        // Splits at the commas and joins again with ", ". For "INSERT,SELECT" the comma is at 6,
        // which gives INSERT and moves `at` to 7; no comma follows, so the rest is SELECT and `at`
        // becomes 13, the end.
        for (size_t at = 0; at < wanted.size();) {
            const size_t comma = wanted.find(',', at);
            grant += (grant.empty() ? "" : ", ") + wanted.substr(at, comma - at);
            at = comma == std::string::npos ? wanted.size() : comma + 1;
        }
        // The REVOKE comes first so that rights beyond the wanted ones go too, as the DELETE in
        // "DELETE,SELECT". Other sessions see no gap between the two, because nothing shows before
        // the COMMIT.
        if (!admin_.Do("REVOKE ALL ON " + table + " FROM " + id + "; GRANT " + grant + " ON " +
                           table + " TO " + id,
                       error)) {
            return false;
        }
        report_.changes.push_back("the role " + role.name + " may " + grant + " on " + table +
                                  (have.empty() ? "" : " (it had " + have + ")"));
        return true;
    }

    // A role that may create tables beside `runs` could shadow it for the others.
    bool NoCreate(const LineRole& role, std::string* error) {
        // The server counts each way the role may hold the right: its own grant, one to PUBLIC, a
        // membership or superuser power. Role has removed the last two by now, which leaves the
        // first two to the REVOKEs below.
        const std::string check = "SELECT has_schema_privilege($1, current_schema(), 'CREATE')";
        std::string can;
        if (!admin_.Value(check, {role.name}, &can, error)) {
            return false;
        }
        if (can != "t") {
            return true;
        }
        const std::string id = admin_.Identifier(role.name);
        // Asked again after each REVOKE, because revoking a grant succeeds even when the role
        // still holds the right in another way.
        if (!admin_.Do("REVOKE CREATE ON SCHEMA " + Schema() + " FROM " + id, error) ||
            !admin_.Value(check, {role.name}, &can, error)) {
            return false;
        }
        // PUBLIC stands for every role, so this reaches beyond the two roles of the setup and is
        // done only when the role's own REVOKE was not enough.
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
        // The name comes back quoted where it needs to be and goes into the SQL as it is.
        // current_schema() is NULL when no schema of the search path exists, and "public" is then
        // used.
        admin_.Value("SELECT quote_ident(current_schema())", {}, &name, &ignored);
        return name.empty() ? "public" : name;
    }

    Session& admin_;
    const LineSetup& setup_;
    LineSetupReport& report_;
};

} // namespace

bool ValidRoleName(const std::string& name) {
    // PostgreSQL cuts names to 63 bytes, so a longer one would be created under its cut form and
    // not be found by its full name at the next setup. The test for empty comes before name[0] is
    // read.
    if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (const char c : name) {
        // Lower case only, so that the name means the same with and without quotes in SQL: line_2
        // passes, Line and line-2 do not.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

bool SetUpLine(const LineSetup& setup, LineSetupReport* report, std::string* error) {
    *report = {};
    // All of this is checked before a connection is opened, so wrong input touches nothing on the
    // server.
    for (const LineRole* role : {&setup.station, &setup.auditor}) {
        if (!ValidRoleName(role->name)) {
            *error = "the role name '" + role->name +
                     "' is not lower-case letters, digits and '_' (at most 63)";
            return false;
        }
        // A password that is not given is fine, and a new role then gets a generated one; one that
        // is given but empty is an error.
        if (role->password && (role->password->empty() || role->password->size() > 1000)) {
            *error = role->passwordSource + " needs 1 to 1000 characters";
            return false;
        }
    }
    // With one name for both, the auditor's step would take away the INSERT that the station's
    // step had just granted.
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
    // Otherwise Role would strip the admin of its own powers in the middle of the setup, and the
    // tables would belong to a station or the auditor.
    if (current == setup.station.name || current == setup.auditor.name) {
        *error = "connect as the admin role, not as " + current;
        return false;
    }
    Setup steps(*admin, setup, *report);
    // The chain stops at the first failure, so COMMIT is reached only when each step succeeded.
    // PostgreSQL rolls back created tables, roles and grants like rows. The station may read
    // schema_version because it checks the version whenever it connects; the auditor gets no
    // INSERT.
    const bool ok = admin->Do(std::string("BEGIN; ") + kLock, error) && steps.Tables(error) &&
                    steps.Views(error) &&
                    steps.Role({&setup.station, "INSERT,SELECT", "SELECT", "SELECT"}, error) &&
                    steps.Role({&setup.auditor, "SELECT", "SELECT", "SELECT"}, error) &&
                    admin->Do("COMMIT", error);
    if (!ok) {
        // `error` keeps the words of the step that failed, and those of the ROLLBACK are dropped.
        std::string ignored;
        admin->Do("ROLLBACK", &ignored);
        // After the rollback the listed changes did not take place and the generated passwords
        // open no role, so the caller gets neither.
        report->generated.clear();
        report->changes.clear();
    }
    return ok;
}

} // namespace quill::records
