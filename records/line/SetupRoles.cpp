/*
 * Brings the line's database roles to the rights wanted for their part and notes each change for
 * the report. Roles takes every entry of users_ through Role (which hands a new one to Create),
 * Grants and NoCreate, then clears PUBLIC; Policies limits which rows of runs a role reaches.
 * Role, Grants and NoCreate ask the server for the present state first and leave alone what
 * already fits, so a repeated run stays quiet. A failure returns false with its words in *error
 * and ends the step. users_ must be filled beforehand, or Roles and Policies have no role to work
 * on.
 */
#include "base/Random.h"
#include "records/line/LineGuard.h"
#include "records/line/SetupSteps.h"
#include "records/report/Report.h"

namespace quill::records::setup {
namespace {

// 24 letters and digits from the system's random source: about 143 bits.
bool GeneratePassword(std::string* password, std::string* error) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // sizeof also counts the terminating zero, which must not become a character of the password.
    constexpr unsigned kCount = sizeof kAlphabet - 1; // 62
    password->clear();
    // One block of 32 bytes is enough unless more than 8 of them are rejected below; then another
    // is drawn and the password goes on from where it stopped.
    while (password->size() < 24) {
        unsigned char bytes[32];
        if (!base::RandomBytes(bytes, sizeof bytes)) {
            *error = "no random bytes for a password";
            return false;
        }
        for (size_t i = 0; i < sizeof bytes && password->size() < 24; ++i) {
            // Bytes 248 to 255 are dropped: modulo 62 they would fall on A to H again and give
            // those eight letters five chances in 256 against four for the others.
            if (bytes[i] < 248) { // 4 x 62: every character equally likely
                password->push_back(kAlphabet[bytes[i] % kCount]);
            }
        }
    }
    return true;
}

} // namespace

// The lists are compared as text with what the server reports, in Grants and in Verify, so they
// must stay sorted and without spaces: "SELECT,INSERT" would count as a difference on every run. A
// station gets no views because a view by default reads with its owner's rights, and the owner of
// runs is not held by the row policies.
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

bool Setup::Roles(std::string* error) {
    for (const LineUser& user : users_) {
        const Wanted wanted = WantedFor(user.part);
        // The role has to exist before Grants, which looks up its oid and names it in GRANT.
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
            !Grants(user.role.name, "line_stations", "", error) || !NoCreate(user.role, error)) {
            return false;
        }
    }
    // Every role also has what PUBLIC has, so a grant left there would give a station what its own
    // grants withhold.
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
bool Setup::Policies(std::string* error) {
    // The policies are dropped and made again on each run; the server's listing before and after
    // tells whether anything really changed.
    std::string before, after;
    if (!admin_.Value(PoliciesQuery(), {}, &before, error)) {
        return false;
    }
    // Once enabled, a role without a policy sees no rows at all. NO FORCE keeps the table's owner
    // exempt.
    std::string sql = "ALTER TABLE runs ENABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY;";
    for (const LineUser& user : users_) {
        const std::string id = admin_.Identifier(user.role.name);
        // A policy is named after its role. It is dropped first because CREATE POLICY cannot
        // replace one, and an old one of that name may carry another condition.
        sql += "DROP POLICY IF EXISTS " + id + " ON runs; CREATE POLICY " + id + " ON runs ";
        if (user.part == Part::Auditor) {
            sql += "FOR SELECT TO " + id + " USING (true);";
        } else if (user.part == Part::Shared) {
            sql += "FOR ALL TO " + id + " USING (true) WITH CHECK (true);";
        } else {
            const std::string station = admin_.Literal(user.station);
            // USING filters the rows the role can read, WITH CHECK the rows it can add: for
            // station L2 both become station = 'L2', so a run recorded under another station's
            // name is refused.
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

// The shared role of a one-role line loses every right on the line (the role itself stays:
// another database may know it).
bool Setup::Retire(const std::string& role, std::string* error) {
    // The role and the report's views must exist by now, since REVOKE fails on a missing one and
    // the whole script with it.
    const std::string id = admin_.Identifier(role);
    // In line_stations the role's name is a value, hence Literal; everywhere else in the script it
    // is an identifier, hence id.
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
bool Setup::Role(const LineRole& role, std::string* error) {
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
    // A role made by CREATE ROLE has no extra powers or memberships, so none of the checks below
    // apply to it.
    if (found.empty()) {
        return Create(role, error);
    }
    // In order: may log in ("1"), its own powers, the roles it is a member of, its members, and
    // whether it owns the database or the schema ("t", a boolean not cast to int). NULL arrives as
    // "", so an empty list means none.
    const std::vector<std::string>& r = found[0];
    // An owner can give itself back whatever is revoked, so --take-role would not help here.
    if (r[4] == "t") {
        *error = "the role " + role.name +
                 " owns the database or its schema: it cannot be "
                 "one of the line's roles; name another";
        return false;
    }
    // Collects one text for the messages, such as "CREATEDB, member of ops"; empty means there is
    // nothing to take away.
    std::string powers = r[1];
    if (!r[2].empty()) {
        powers += (powers.empty() ? "" : ", ") + std::string("member of ") + r[2];
    }
    // Members count as well: they can use the rights of this role and so act as the station.
    if (!r[3].empty()) {
        powers += (powers.empty() ? "" : ", ") + std::string("its members ") + r[3];
    }
    if (!powers.empty() && !setup_.takeRole) {
        *error = "the role " + role.name + " has other powers (" + powers +
                 "): give --take-role to take them away, or name another role";
        return false;
    }
    // A role that merely lacks LOGIN comes here with empty powers and is changed without
    // --take-role.
    if (!powers.empty() || r[0] != "1") {
        std::string sql = "ALTER ROLE " + id +
                          " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION "
                          "NOBYPASSRLS;";
        // r[2] and r[3] were put through quote_ident and joined with commas by the server, so they
        // fit into the statement as they are; Identifier would quote the whole list as one name.
        if (!r[2].empty()) {
            sql += "REVOKE " + r[2] + " FROM " + id + ";";
        }
        // The other direction: here the role is taken from its members.
        if (!r[3].empty()) {
            sql += "REVOKE " + id + " FROM " + r[3] + ";";
        }
        if (!admin_.Do(sql, error)) {
            return false;
        }
        report_.changes.push_back("the role " + role.name + " may log in and has no other " +
                                  "power" + (powers.empty() ? "" : " (it had: " + powers + ")"));
    }
    // Without a password in the setup an existing role keeps its own. The test comes first so that
    // an unchanged password is neither set nor reported again.
    if (role.password && !SamePassword(role)) {
        std::string verifier;
        // Must come before the first call that could fail with the password in its message.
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

// Makes a role that is not there yet, with the password of the setup or a generated one. The
// server receives just the verifier, so a generated password can be read nowhere but in
// report_.generated.
bool Setup::Create(const LineRole& role, std::string* error) {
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
bool Setup::Grants(const std::string& grantee, const std::string& table, const std::string& wanted,
                   std::string* error) {
    // The server's access lists write PUBLIC as grantee 0, so no lookup is needed for it.
    std::string oid = "0";
    if (!grantee.empty() &&
        !admin_.Value("SELECT oid FROM pg_roles WHERE rolname = $1", {grantee}, &oid, error)) {
        return false;
    }
    std::string have;
    if (!admin_.Value(GrantedQuery(), {table, oid}, &have, error)) {
        return false;
    }
    // Compared as text: "INSERT,SELECT,UPDATE" against a wanted "INSERT,SELECT" differs, so
    // everything is revoked and the two are granted anew.
    if (have == wanted) {
        return true;
    }
    // The grantee is quoted, but `table` goes in as it stands: callers pass fixed table names or
    // names from ReportViews().
    const std::string id = grantee.empty() ? "PUBLIC" : admin_.Identifier(grantee);
    // Revoking a table's privileges revokes its columns' too.
    std::string sql = "REVOKE ALL ON " + table + " FROM " + id;
    // With nothing wanted the revoke stands alone, as GRANT with an empty list is a syntax error.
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

// Whether the role already logs in with the password asked for (the server keeps only a
// salted verifier, so asking it is the one way to know).
bool Setup::SamePassword(const LineRole& role) {
    // Needs role.password to be set, which Role checks first. Any failure to connect, a role that
    // may not log in yet included, counts as another password, and Role then sets it again. The
    // trial session closes at once.
    std::string ignored;
    return PgSession::Open(setup_.adminUri, AdminSession(role.name.c_str(), role.password->c_str()),
                           &ignored) != nullptr;
}

// A role that may create tables beside `runs` could shadow it for the others.
bool Setup::NoCreate(const LineRole& role, std::string* error) {
    // This counts rights that come through PUBLIC or a membership too, so it is asked again after
    // each revoke.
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
    // The right may come from PUBLIC. Revoking it there touches every role of the database, so it
    // is done just when the role's own revoke was not enough.
    if (can == "t" && (!admin_.Do("REVOKE CREATE ON SCHEMA " + Schema() + " FROM PUBLIC", error) ||
                       !admin_.Value(check, {role.name}, &can, error))) {
        return false;
    }
    if (can == "t") {
        *error = "the role " + role.name + " may still create tables in the schema " + Schema() +
                 "; revoke it by hand";
        return false;
    }
    report_.changes.push_back("the role " + role.name + " may not create tables");
    return true;
}

// The name comes back already quoted for use in a statement. A failed query, or no current schema
// (NULL), gives "public".
std::string Setup::Schema() {
    std::string name, ignored;
    admin_.Value("SELECT quote_ident(current_schema())", {}, &name, &ignored);
    return name.empty() ? "public" : name;
}

} // namespace quill::records::setup
