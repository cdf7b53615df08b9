// line-setup: the line's server made ready for its stations from the admin role, unattended and
// as often as wanted: the tables, a station role that may only add and read runs, an auditor role
// that may only read them.
#include "records/LineSetup.h"
#include "cli/CommandContext.h"
#include "records/LineDb.h"

#include <cstdlib>

namespace quill::cli {
namespace {

// Sets up the line's server from one admin connection. The option parsers pass role names through
// TakeRole, which stores a name only if it is valid, and Check makes sure that exactly one
// connection URI was given. RunLineSetup relies on that when it takes the first record as the
// admin's address. It fills both roles with Role, calls SetUpLine once and prints the changes, a
// closing line and last the generated passwords.
bool TakeRole(std::string_view option, std::string& slot, const std::string& v, std::string* e) {
    if (!records::ValidRoleName(v)) {
        *e = std::string(option) + " takes a role name of lower-case letters, digits and '_' (at " +
             "most 63, not starting with a digit), not '" + Printable(v) + "'";
        return false;
    }
    slot = v;
    return true;
}

constexpr OptionDecl kOptions[] = {
    {"--station-role", "", "NAME",
     "the role the stations record with (INSERT and SELECT on runs); default "
     "quill_station",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeRole("--station-role", o.stationRole, v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         // An empty name means the option was not given; the default is filled in by Role at run
         // time and so is never written back as if it had been typed.
         if (!o.stationRole.empty()) {
             a.emplace_back("--station-role");
             a.push_back(o.stationRole);
         }
     }},
    {"--auditor-role", "", "NAME",
     "the role that reads the history (SELECT on runs); default quill_auditor", kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeRole("--auditor-role", o.auditorRole, v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.auditorRole.empty()) {
             a.emplace_back("--auditor-role");
             a.push_back(o.auditorRole);
         }
     }},
};

bool Check(const Options& o, std::string* error) {
    // The count is tested first, because front() on an empty list is undefined. More than one
    // store is refused too, so there is no doubt which server is meant.
    if (o.records.size() != 1 || !records::IsConnectionUri(o.records.front())) {
        *error = "line-setup needs the line's server as the admin role: --record "
                 "postgresql://ADMIN@HOST/DB";
        return false;
    }
    // These two belong to recording a run, so they are refused here and not silently ignored.
    if (!o.outbox.empty() || !o.station.empty()) {
        *error = "line-setup records no run: --outbox and --station do not apply";
        return false;
    }
    return true;
}

// Joins the name given, or the fallback, with a password from the environment. The variable's name
// is kept even when it is unset, so later code can tell where the password was looked for.
records::LineRole Role(const std::string& given, const char* fallback, const char* variable) {
    records::LineRole role;
    role.name = given.empty() ? fallback : given;
    role.passwordSource = variable;
    // std::getenv returns null for an unset variable, and a string must not be built from null;
    // the password then keeps its initial value. A variable set to nothing assigns an empty
    // string.
    if (const char* password = std::getenv(variable); password != nullptr) {
        role.password = password;
    }
    return role;
}

int RunLineSetup(CommandContext& context) {
    Console& out = context.out;
    const Options& o = context.options;
    records::LineSetup setup;
    setup.adminUri = o.records.front();
    setup.station = Role(o.stationRole, "quill_station", "QUILL_STATION_PASSWORD");
    setup.auditor = Role(o.auditorRole, "quill_auditor", "QUILL_AUDITOR_PASSWORD");
    // The messages use this masked form, never adminUri itself, since a connection URI can carry a
    // password.
    const std::string name = records::MaskConnection(setup.adminUri);
    records::LineSetupReport report;
    std::string error;
    // On failure the command ends here, so neither changes nor passwords are printed from a report
    // that may be half filled.
    if (!records::SetUpLine(setup, &report, &error)) {
        out.Error(std::string(kTool) + ": " + Printable(name) +
                  " was not set up (nothing changed): " + Printable(error));
        return kExitRecordFailed;
    }
    for (const std::string& change : report.changes) {
        out.Status(Printable(change));
    }
    // An empty list of changes is how a repeated run is told from a first one; both end with
    // kExitOk, so a script can run the command again without a special case.
    if (report.changes.empty()) {
        out.Status(Printable(name) + " is set up already: the tables, " + setup.station.name +
                   " and " + setup.auditor.name + " are as they should be; nothing changed");
    } else {
        out.Status(Printable(name) + " is set up: " + setup.station.name + " may INSERT and " +
                   "SELECT runs, " + setup.auditor.name + " may SELECT them");
    }
    // Shown this once, on standard output even with --quiet: nothing else keeps them.
    for (const auto& [role, password] : report.generated) {
        std::fprintf(context.io.out, "password of %s (shown only now): %s\n", role.c_str(),
                     password.c_str());
    }
    // The passwords may still sit in the stdio buffer, so they are pushed out before the command
    // returns.
    std::fflush(context.io.out);
    return kExitOk;
}

} // namespace

extern const Command kLineSetupCommand = {
    "line-setup",
    "",
    "set up the line's server as its admin: the tables, a station role that may only add and "
    "read runs, an auditor role that may only read them; again: changes nothing",
    kGroupOutput | kGroupSettings | kGroupRecords,
    kOptions,
    false,
    &Check,
    &RunLineSetup,
};

} // namespace quill::cli
