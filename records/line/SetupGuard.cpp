#include "records/line/LineGuard.h"
#include "records/line/SetupSteps.h"
#include "records/report/Report.h"

namespace quill::records::setup {

// Everything of the line's tables is the admin's: what another role made on them is named and
// refused, since it would run as whoever writes or reads the runs; the report's views it made
// are dropped and made again below, after saying so.
bool Setup::Foreign(std::string* error) {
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
bool Setup::Views(std::string* error) {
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

// What each role may do in effect, through PUBLIC and any membership too, is what it should.
bool Setup::Verify(std::string* error) {
    for (const LineUser& user : users_) {
        const Wanted wanted = WantedFor(user.part);
        std::vector<std::pair<std::string, std::string>> tables = {
            {"runs", wanted.runs}, {"schema_version", wanted.schemaVersion}, {"line_stations", ""}};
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

} // namespace quill::records::setup
