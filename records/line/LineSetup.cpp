/*
 * Checks what was asked for, then brings the line's database to that state in one transaction on
 * the admin's connection. The steps run in a fixed order: the tables come first, then the list of
 * roles, which is worked out from line_stations and the request and kept in users_ for what
 * follows. Each step returns false with the error set, which ends the chain and rolls everything
 * back. What was changed is gathered in the report along the way and emptied again on failure.
 */
#include "records/line/LineSetup.h"

#include "records/Schema.h"
#include "records/line/LineGuard.h"
#include "records/line/LineSchema.h"
#include "records/line/SetupSteps.h"

#include <algorithm>

namespace quill::records {
namespace setup {

// Creates or accepts the tables, checks their version, takes ownership and only then migrates,
// because PostgreSQL lets only a table's owner (or a superuser) add columns to it. Tables created
// just now pass through the same version and owner checks.
bool Setup::Tables(std::string* error) {
    int present = 0;
    if (!LineTablesPresent(admin_, &present, error)) {
        return false;
    }
    if (present == 0) {
        if (!CreateLineTables(admin_, error)) {
            return false;
        }
        report_.changes.push_back("created the tables runs and schema_version");
    } else if (present == 1) {
        *error = "the database holds only one of the tables runs and schema_version; set it "
                 "right by hand first";
        return false;
    }
    std::string version;
    if (!LineSchemaVersion(admin_, &version, error)) {
        return false;
    }
    const int earlier = EarlierLineVersion(version);
    // EarlierLineVersion gives 0 for this program's version as well as for unknown ones, so the
    // text decides: equal goes on, while a newer or unset version is refused before anything is
    // altered.
    if (earlier == 0 && version != std::to_string(kSchemaVersion)) {
        *error = UnknownLineVersion(version);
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
        // The comparison comes back as PostgreSQL's text for a boolean, "t" or "f". A table the
        // admin owns already is left alone and adds no line to the report.
        if (owner != "t") {
            if (!admin_.Do(std::string("ALTER TABLE ") + table + " OWNER TO CURRENT_USER", error)) {
                *error = "the table " + std::string(table) +
                         " belongs to another role and cannot be taken over: " + *error;
                return false;
            }
            report_.changes.push_back("the table " + std::string(table) +
                                      " now belongs to the admin role");
        }
    }
    return earlier == 0 || Migrate(earlier, error);
}

// Which role records for which station: made beside the runs, the admin's like them. Its
// rows decide the roles below; the role asked for now joins them.
bool Setup::Users(std::string* error) {
    // An absent table makes to_regclass NULL, so no row matches and Value gives an empty text; an
    // empty owner therefore means that the table has still to be made.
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
    // Rows turns NULL into an empty text, so the third column carries the difference: "1" marks a
    // role shared by every station, "0" a role of one station.
    if (!admin_.Rows("SELECT role, coalesce(station, ''), (station IS NULL)::int FROM "
                     "line_stations ORDER BY role",
                     {}, &rows, error)) {
        return false;
    }
    // One row that names a station is enough to count the line as one whose stations have their
    // own roles, even while a shared role is still listed.
    bool ownRoles = false;
    for (const auto& row : rows) {
        ownRoles = ownRoles || row[2] == "0";
    }
    const LineRole& asked = setup_.station;
    // A role records for one station and a station has one role. Asking for role a at station A is
    // refused if the table holds (a, B), (a, NULL) or (b, A); the row (a, A) passes, so the same
    // request can be repeated.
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
                *error = "the station " + *setup_.stationName + " records as the role " + row[0] +
                         " already";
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
        // The asked role is added once, after this loop. With a station named, a row that gets
        // here under that name is already for that station, as the checks above refused the
        // others.
        if (row[0] == asked.name && (setup_.stationName || !ownRoles)) {
            continue; // joins below, as asked
        }
        LineRole other;
        other.name = row[0];
        if (row[0] == asked.name) {
            // On a line with roles per station and no station named, a listed role may still be
            // the asked one; it then takes the whole request, password included, instead of just
            // its name.
            other = asked;
        }
        // A retired role does not enter users_, so SharedRole and PolicyNames no longer see it.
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
    // This has to run before the auditor joins users_ below, or the auditor would clash with
    // itself.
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
        // nullif turns the empty station of a shared role back into NULL, and IS NOT DISTINCT FROM
        // matches NULL with NULL where "=" would not. Without it a second run would take the
        // shared role's row for missing.
        if (!admin_.Value("SELECT count(*) FROM line_stations WHERE role = $1 AND station "
                          "IS NOT DISTINCT FROM nullif($2, '')",
                          {user.role.name, user.station}, &present, error)) {
            return false;
        }
        if (present == "0") {
            // Goes through Value because Do takes no parameters; the returned 1 is not looked at.
            if (!admin_.Value("INSERT INTO line_stations (role, station) VALUES ($1, "
                              "nullif($2, '')) RETURNING 1",
                              {user.role.name, user.station}, &present, error)) {
                return false;
            }
            report_.changes.push_back(
                user.part == Part::Shared
                    ? "the role " + user.role.name + " records for every station"
                    : "the role " + user.role.name + " records for the station " + user.station +
                          " only");
        }
    }
    return true;
}

// Whether the line still has a role every station shares.
std::string Setup::SharedRole() const {
    // Reads the list that Users filled, so it says nothing useful before that step; an empty text
    // means no role is shared.
    for (const LineUser& user : users_) {
        if (user.part == Part::Shared) {
            return user.role.name;
        }
    }
    return {};
}

// Writes the roles of users_, the auditor among them once Users has run, as a PostgreSQL array
// text such as {quill_st_a,quill_st_b,audit}. The size is above 1 as soon as a name follows the
// brace, which is when a comma is due.
std::string Setup::PolicyNames() const {
    std::string names = "{";
    for (const LineUser& user : users_) {
        names += (names.size() > 1 ? "," : "") + user.role.name;
    }
    return names + "}";
}

// The stations' runs table of an earlier schema version brought to this one in place, as the
// owner (the stations may not alter it): columns added after the old ones, none changed, so every
// run stays as it was and reads as a station's own migration would leave it.
bool Setup::Migrate(int from, std::string* error) {
    if (!MigrateLineTables(admin_, from, error)) {
        *error = "the schema (version " + std::to_string(from) + ") cannot be brought to version " +
                 std::to_string(kSchemaVersion) + ": " + *error;
        return false;
    }
    std::string added;
    for (const RunColumn& c : kRunColumns) {
        // Coming from version 1, the report names the columns with since 2 or higher; the others
        // were in the table already.
        if (c.since > from) {
            added += (added.empty() ? "" : ", ") + std::string(c.name);
        }
    }
    report_.changes.push_back("brought the schema from version " + std::to_string(from) +
                              " to version " + std::to_string(kSchemaVersion) +
                              ": runs gained the columns " + added +
                              "; every run is kept as it was");
    return true;
}

} // namespace setup

// Accepts "st_1" and "_x"; refuses "", "1st", "St" and "st-1". Capitals are out because PostgreSQL
// folds an unquoted name to lower case, so the same name would mean two roles depending on the
// quotes.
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
    // A name such as "--" leaves only underscores, which would tell no station from another, so it
    // counts as nothing left.
    return any ? name : std::string();
}

bool SetUpLine(const LineSetup& setup, LineSetupReport* report, std::string* error) {
    *report = {};
    // Session parameters are passed as C strings, so a name with a NUL inside would be cut short
    // there and could match another station.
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
        // No password at all is fine here; one that is given but empty is refused.
        if (role->password && (role->password->empty() || role->password->size() > 1000)) {
            *error = role->passwordSource + " needs 1 to 1000 characters";
            return false;
        }
    }
    if (setup.station.name == setup.auditor.name) {
        *error = "the station and the auditor need roles of their own";
        return false;
    }
    if (ServerTimeoutS(error) == 0) {
        return false;
    }
    auto admin = PgSession::Open(setup.adminUri, setup::AdminSession(), error);
    if (!admin) {
        return false;
    }
    std::string current;
    if (!admin->Value("SELECT current_user", {}, &current, error)) {
        return false;
    }
    // Tables hands the tables to the connected role, so a station or auditor connecting here would
    // end up owning the runs it is meant to be limited on.
    if (current == setup.station.name || current == setup.auditor.name) {
        *error = "connect as the admin role, not as " + current;
        return false;
    }
    setup::Setup steps(*admin, setup, *report);
    // The lock belongs to the transaction and is held until COMMIT or ROLLBACK, so a second setup
    // waits here. The order matters: Users needs the tables, and the later steps come after users_
    // is filled. Verify stands before COMMIT so that its refusal still undoes everything.
    const bool ok = admin->Do(std::string("BEGIN; ") + kLineSchemaLock, error) &&
                    steps.Tables(error) && steps.Users(error) && steps.Foreign(error) &&
                    steps.Views(error) && steps.Roles(error) && steps.Policies(error) &&
                    steps.Verify(error) && admin->Do("COMMIT", error);
    if (!ok) {
        // The rollback's own message goes to a separate text, so the caller keeps the error of the
        // step that failed.
        std::string ignored;
        admin->Do("ROLLBACK", &ignored);
        // Passwords generated in this run belong to roles the rollback has undone, and must not be
        // shown as if they worked.
        report->generated.clear();
        report->changes.clear();
        return false;
    }
    report->sharedRole = steps.SharedRole();
    return true;
}

} // namespace quill::records
