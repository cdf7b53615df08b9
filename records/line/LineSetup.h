// The line's server made ready for its stations, from the admin role: the tables owned by the
// admin, a role of each station's own that may only add and read that station's runs (row-level
// security), an auditor role that may only read them all. A line of one role shared by every
// station keeps it until its stations have roles of their own. Tables of schema version 1 are
// migrated in place. Everything the tables carry must be the admin's: an object another role made
// on them (a trigger, a policy, a view, a function beside them) is refused with its name.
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
    // With `stationName`: that station's own role (named `station.name`, else StationRoleName).
    // Without: the role shared by every station of a one-role line.
    LineRole station;
    std::optional<std::string> stationName;
    LineRole auditor;
    bool takeRole = false;         // strip other powers of an existing role instead of refusing
    bool retireSharedRole = false; // the shared station role loses every right on the line
};

// The role of station `station` when none is named: "quill_st_" and the name in lower case, every
// character but letters, digits and '_' as '_', at most 63; empty when nothing of it is left.
std::string StationRoleName(const std::string& station);

struct LineSetupReport {
    std::vector<std::string> changes; // what was done, one line each, without a secret
    // Passwords made for roles created now: shown to the admin once, stored nowhere.
    std::vector<std::pair<std::string, std::string>> generated;
    // The role every station still shares (a one-role line), or empty.
    std::string sharedRole;
};

// True for a role name the setup accepts: a letter or '_', then letters, digits, '_', at most
// 63 characters (PostgreSQL's limit), so it is never quoted or folded differently by hand.
bool ValidRoleName(const std::string& name);

// Sets up the line's database in one transaction. False with `error` (no secret in it); nothing
// is changed then.
bool SetUpLine(const LineSetup& setup, LineSetupReport* report, std::string* error);

} // namespace quill::records
