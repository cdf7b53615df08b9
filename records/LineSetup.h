// The line's server made ready for its stations, from the admin role: the tables owned by the
// admin, a station role that may only add and read runs, an auditor role that may only read them.
// Tables of schema version 1 are migrated in place: the stations cannot alter the admin's tables.
// Idempotent: a second run finds everything in place and changes nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::records {

struct LineRole {
    std::string name;
    // The password to give it; empty: keep the one it has, or generate one for a new role.
    std::optional<std::string> password;
    std::string passwordSource; // the variable it came from: named in the report, never the value
};

struct LineSetup {
    std::string adminUri; // postgresql://ADMIN@HOST/DB
    LineRole station;
    LineRole auditor;
};

struct LineSetupReport {
    std::vector<std::string> changes; // what was done, one line each, without a secret
    // Passwords made for roles created now: shown to the admin once, stored nowhere.
    std::vector<std::pair<std::string, std::string>> generated;
};

// True for a role name the setup accepts: a letter or '_', then letters, digits, '_', at most
// 63 characters (PostgreSQL's limit), so it is never quoted or folded differently by hand.
bool ValidRoleName(const std::string& name);

// Sets up the line's database in one transaction. False with `error` (no secret in it); nothing
// is changed then.
bool SetUpLine(const LineSetup& setup, LineSetupReport* report, std::string* error);

} // namespace quill::records
