// line-setup: the line's server made ready for its stations from the admin role, unattended and
// as often as wanted: the tables, a role of each station's own (--station NAME) that may only add
// and read that station's runs, an auditor role that may only read them all.
#include "records/line/LineSetup.h"
#include "cli/CommandContext.h"
#include "records/line/LineDb.h"

#include <cstdlib>

namespace quill::cli {
namespace {

// Shared parse step of both role options. The slot is written only after the name passes, so a
// refused value leaves whatever the option held before, and the message shows the value through
// Printable.
bool TakeRole(std::string_view option, std::string& slot, const std::string& v, std::string* e) {
    if (!records::ValidRoleName(v)) {
        *e = std::string(option) + " takes a role name of lower-case letters, digits and '_' (at " +
             "most 63, not starting with a digit), not '" + Printable(v) + "'";
        return false;
    }
    slot = v;
    return true;
}

// Each row pairs a lambda that parses a value into Options with one that writes the same field
// back as arguments. The two must agree: a field parsed but not written would be lost when the
// options are turned back into a command line.
constexpr OptionDecl kOptions[] = {
    {"--station-role", "", "NAME",
     "with --station: that station's role (default quill_st_ and the name); without: the role "
     "every station of a one-role line shares (default quill_station)",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeRole("--station-role", o.stationRole, v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         // An empty string stands for "not given", so the default name is never written out here;
         // RunLineSetup works it out, because it depends on --station.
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
    {"--take-role", "", "",
     "an existing role with other powers (superuser, CREATEROLE, memberships, ...) loses them "
     "instead of being refused",
     kGroupOwn, [](Options& o, const std::string&, std::string*) { return o.takeRole = true; },
     [](const Options& o, std::vector<std::string>& a) {
         // The flag carries no value: its parser assigns true and returns that same true as
         // success, so the bare name is enough to restore it.
         if (o.takeRole) {
             a.emplace_back("--take-role");
         }
     }},
    {"--retire-shared-role", "", "",
     "once each station has a role of its own: the role every station shared may no longer "
     "record or read runs",
     kGroupOwn,
     [](Options& o, const std::string&, std::string*) { return o.retireSharedRole = true; },
     [](const Options& o, std::vector<std::string>& a) {
         if (o.retireSharedRole) {
             a.emplace_back("--retire-shared-role");
         }
     }},
};

// RunLineSetup takes records.front() and the connection's form on trust, so it depends on this
// having returned true first.
bool Check(const Options& o, std::string* error) {
    // The count is tested before front() is called, which would be undefined on an empty list. Two
    // --record options are refused just as none is, since one run sets up one server.
    if (o.records.size() != 1 || !records::IsConnectionUri(o.records.front())) {
        *error = "line-setup needs the line's server as the admin role: --record "
                 "postgresql://ADMIN@HOST/DB";
        return false;
    }
    if (!o.outbox.empty()) {
        *error = "line-setup records no run: --outbox does not apply";
        return false;
    }
    return true;
}

// Builds one role from an option and an environment variable. The variable's name is kept in
// passwordSource even when it is unset.
records::LineRole Role(const std::string& given, const char* fallback, const char* variable) {
    records::LineRole role;
    role.name = given.empty() ? fallback : given;
    role.passwordSource = variable;
    // getenv returns null for an unset variable, and a std::string must not be built from null. A
    // variable set to nothing is still assigned, while an unset one leaves the password as
    // LineRole initialises it.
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
    // The station role is settled in this order: --station-role if given, else a name derived from
    // --station, else the shared quill_station.
    std::string stationRole = o.stationRole.empty() ? "quill_station" : o.stationRole;
    if (!o.station.empty()) {
        // Set only when --station is given. Below, whether it holds a value tells a station's own
        // role from the shared one and so picks the wording of the messages.
        setup.stationName = o.station;
        if (o.stationRole.empty()) {
            stationRole = records::StationRoleName(o.station);
            // A station name can yield no role name at all; that ends as a usage error before
            // SetUpLine is called, rather than falling back to the shared role.
            if (stationRole.empty()) {
                out.Error(std::string(kTool) + ": the station '" + Printable(o.station) +
                          "' gives no role name: name one with --station-role");
                return kExitUsage;
            }
        }
    }
    // The name is already resolved, so the fallback merely repeats it; for the auditor below, Role
    // itself chooses the default. Each role reads its own password variable.
    setup.station = Role(stationRole, stationRole.c_str(), "QUILL_STATION_PASSWORD");
    setup.takeRole = o.takeRole;
    setup.retireSharedRole = o.retireSharedRole;
    setup.auditor = Role(o.auditorRole, "quill_auditor", "QUILL_AUDITOR_PASSWORD");
    // Messages use this masked form and not adminUri, which may carry the admin's password.
    const std::string name = records::MaskConnection(setup.adminUri);
    records::LineSetupReport report;
    std::string error;
    // On failure the function leaves before any change or generated password is printed, so what
    // follows describes only a completed setup.
    if (!records::SetUpLine(setup, &report, &error)) {
        out.Error(std::string(kTool) + ": " + Printable(name) +
                  " was not set up (nothing changed): " + Printable(error));
        return kExitRecordFailed;
    }
    for (const std::string& change : report.changes) {
        out.Status(Printable(change));
    }
    // With --station-role r1 --station A this reads "r1 (station A)"; without --station it is the
    // role name alone.
    const std::string who =
        setup.stationName ? setup.station.name + " (station " + Printable(*setup.stationName) + ")"
                          : setup.station.name;
    // An empty change list is how a repeated run shows itself. The station role is then mentioned
    // only if a station was named or a shared role is reported, as otherwise there is none to
    // vouch for.
    if (report.changes.empty()) {
        out.Status(Printable(name) + " is set up already: the tables, " +
                   (report.sharedRole.empty() && !setup.stationName ? std::string() : who + ", ") +
                   setup.auditor.name + " are as they should be; nothing changed");
    } else {
        // Three cases: a named station is told of its own runs, a reported shared role of runs in
        // general, and with neither only the auditor is mentioned.
        out.Status(Printable(name) + " is set up: " +
                   (setup.stationName ? who + " may INSERT and SELECT its own runs, "
                    : report.sharedRole.empty()
                        ? std::string()
                        : report.sharedRole + " may INSERT and SELECT runs, ") +
                   setup.auditor.name + " may SELECT them all");
    }
    if (!report.sharedRole.empty()) {
        // A one-role line keeps working; this is how it moves to a role per station.
        out.Status("note: every station records as " + report.sharedRole +
                   ", so any station may add runs under another's name; give each its own role "
                   "with 'quillmark-cli line-setup --record " +
                   Printable(name) +
                   " --station NAME' (its password from "
                   "QUILL_STATION_PASSWORD, or generated), record with it on that station, then "
                   "run 'line-setup --retire-shared-role'");
    }
    // Shown this once, on standard output even with --quiet: nothing else keeps them.
    for (const auto& [role, password] : report.generated) {
        std::fprintf(context.io.out, "password of %s (shown only now): %s\n", role.c_str(),
                     password.c_str());
    }
    // stdio may still be holding the passwords in its buffer; flushing hands them over before the
    // command reports success.
    std::fflush(context.io.out);
    return kExitOk;
}

} // namespace

// A const at namespace scope is private to its source file by default; extern gives it a name
// other files can link to. The values are positional, so they must follow the order of Command's
// members.
extern const Command kLineSetupCommand = {
    "line-setup",
    "",
    "set up the line's server as its admin: the tables, a role of each station's own that "
    "may only add and read its own runs, an auditor role that may only read them; again: changes "
    "nothing",
    kGroupOutput | kGroupSettings | kGroupRecords,
    kOptions,
    false,
    &Check,
    &RunLineSetup,
};

} // namespace quill::cli
