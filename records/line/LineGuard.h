// What line-setup asks the server to know that the line's tables are the admin's alone: no
// name or comment is trusted, only owners and definitions as the catalog holds them.
#pragma once

#include <string>

namespace quill::records {

// The table of which role records for which station (station NULL: the role every station of a
// one-role line shares), made with the other tables and owned by the admin.
inline constexpr const char* kStationsTable = "line_stations";
std::string CreateStationsTable();

// One row, one column: every object on or beside the line's tables that the admin did not make,
// as "trigger flip on runs, function public.f() of st1, ...", or NULL. $1: the policies on runs
// that are the admin's own (a text array); $2: the report's views (remade, so not listed).
std::string ForeignObjectsQuery();

// One row, one column: the privileges grantee $2 (an oid; 0 for PUBLIC) holds on table $1, its
// column grants as "UPDATE(result)" and grant options marked '*', sorted and joined by ','.
std::string GrantedQuery();

// One row, one column: what role $1 may do on table $2 in effect (through PUBLIC and memberships
// too), as the privilege names joined by ',' in a fixed order; a column grant counts.
std::string EffectiveQuery();

// One row, one column: the policies on runs and whether row-level security is on, as one text
// that changes whenever any of them changes.
std::string PoliciesQuery();

} // namespace quill::records
