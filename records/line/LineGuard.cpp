/*
 * Builds the SQL that inspects the line's tables in PostgreSQL's catalogs: what others attached to
 * them, what a role was granted, what it can do in effect, and which row policies stand. Nothing
 * here talks to the server; each function returns the text of a statement, and its caller binds
 * the numbered parameters where there are any. The columns and indexes taken as ours come from
 * kRunColumns, so a change there also changes what the inspection accepts.
 */
#include "records/line/LineGuard.h"

#include "records/Record.h"

namespace quill::records {
namespace {

// The line's tables, resolved once (a missing one is NULL and matches nothing).
constexpr const char* kTables = "SELECT t.oid FROM (VALUES (to_regclass('runs')), "
                                "(to_regclass('schema_version')), (to_regclass('line_stations'))) "
                                "t(oid) WHERE t.oid IS NOT NULL";

// The columns each table has when line-setup made it, with their types.
std::string ExpectedColumns() {
    // Rows of table, column and type for a VALUES list. The names are pasted between quotes
    // without escaping, and the type is later cast to regtype, so kRunColumns must hold a bare
    // type name there, with no constraint or default after it.
    std::string values = "('schema_version', 'version', 'integer'), ('line_stations', 'role', "
                         "'name'), ('line_stations', 'station', 'text')";
    for (const RunColumn& c : kRunColumns) {
        values += ", ('runs', '" + std::string(c.name) + "', '" + std::string(c.postgres) + "')";
    }
    return values;
}

// A quoted list for SQL's IN: columns a and b give 'a', 'b'. At least one column must be marked as
// indexed, because PostgreSQL does not accept an empty IN ().
std::string IndexedColumns() {
    std::string names;
    for (const RunColumn& c : kRunColumns) {
        if (c.indexed) {
            names += (names.empty() ? "'" : ", '") + std::string(c.name) + "'";
        }
    }
    return names;
}

} // namespace

std::string CreateStationsTable() {
    // One station for each role and one role for each station. These two single-column keys are
    // the ones ForeignObjectsQuery lets pass on this table. A table that already exists is left as
    // it is, whatever its columns.
    return "CREATE TABLE IF NOT EXISTS line_stations (role name PRIMARY KEY, station text "
           "UNIQUE);";
}

// Gives a single text that lists what was found, or NULL when there is nothing, since string_agg
// over no rows is NULL. $1 holds the names of the policies allowed on `runs`, $2 those of the
// views allowed in the current schema. Pass an empty array for none, not NULL: a comparison with
// NULL is neither true nor false, and the WHERE would drop the very rows to be reported. `runs`
// must exist, as its cast to regclass fails otherwise; the other two tables may be missing.
std::string ForeignObjectsQuery() {
    const std::string tables = std::string("(") + kTables + ")";
    // Ownership is judged against the role that runs the query, so it has to run as the line's
    // admin.
    const std::string me = "(SELECT oid FROM pg_roles WHERE rolname = current_user)";
    const std::string schema = "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())";
    // A role that is neither the admin nor a superuser; what an extension brought is its
    // installer's.
    const auto foreign = [&](const std::string& owner, const std::string& catalog,
                             const std::string& oid) {
        // The arguments are SQL expressions pasted in as they are, for columns of the surrounding
        // query. Deptype 'e' marks an object as a member of an extension.
        return owner + " <> " + me +
               " AND NOT (SELECT rolsuper FROM pg_roles WHERE oid = " + owner +
               ") AND NOT EXISTS (SELECT 1 FROM pg_depend e WHERE e.classid = '" + catalog +
               "'::regclass AND e.objid = " + oid + " AND e.deptype = 'e')";
    };
    // Each branch adds one kind of finding. An index that backs a constraint is left to the
    // constraint branch; another one passes only as a plain btree on one indexed column c of
    // `runs`, without expression or condition, and named runs_c. Columns are joined from the
    // catalog's side, so an extra or differently typed column is reported, but a missing one is
    // not.
    return "WITH expected(rel, col, typ) AS (VALUES " + ExpectedColumns() +
           "), found(what) AS ("
           // Triggers and rules run whatever their maker chose on every insert.
           "SELECT 'trigger ' || quote_ident(tgname) || ' on ' || tgrelid::regclass FROM "
           "pg_trigger WHERE tgrelid IN " +
           tables +
           " AND NOT tgisinternal "
           "UNION ALL SELECT 'rule ' || quote_ident(rulename) || ' on ' || ev_class::regclass "
           "FROM pg_rewrite WHERE ev_class IN " +
           tables +
           " AND rulename <> '_RETURN' "
           "UNION ALL SELECT 'policy ' || quote_ident(polname) || ' on ' || polrelid::regclass "
           "FROM pg_policy WHERE polrelid IN " +
           tables +
           " AND NOT (polrelid = 'runs'::regclass AND polname = ANY ($1::text[])) "
           // Constraints and indexes beyond the primary keys and the indexes of CreateIndexes.
           "UNION ALL SELECT 'constraint ' || quote_ident(conname) || ' on ' || "
           "conrelid::regclass FROM pg_constraint WHERE conrelid IN " +
           tables +
           " AND contype <> 'n' AND NOT (contype = 'p' AND conrelid = 'runs'::regclass AND "
           "conkey = ARRAY[(SELECT attnum FROM pg_attribute WHERE attrelid = 'runs'::regclass "
           "AND attname = 'run_id')]) AND NOT (contype IN ('p', 'u') AND conrelid = "
           "to_regclass('line_stations') AND cardinality(conkey) = 1) "
           "UNION ALL SELECT 'index ' || i.indexrelid::regclass || ' on ' || i.indrelid::regclass "
           "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid IN " +
           tables +
           " AND NOT EXISTS (SELECT 1 FROM pg_constraint k WHERE k.conindid = i.indexrelid AND "
           "k.conrelid = i.indrelid) AND NOT (i.indrelid = 'runs'::regclass AND i.indnatts = 1 "
           "AND i.indexprs IS NULL AND i.indpred IS NULL AND c.relam = (SELECT oid FROM pg_am "
           "WHERE amname = 'btree') AND (SELECT attname FROM pg_attribute WHERE attrelid = "
           "i.indrelid AND attnum = i.indkey[0]) IN (" +
           IndexedColumns() +
           ") AND c.relname = 'runs_' || (SELECT attname FROM pg_attribute WHERE attrelid = "
           "i.indrelid AND attnum = i.indkey[0])) "
           // Columns of another type or beyond ours, and defaults but meta's.
           "UNION ALL SELECT 'column ' || a.attrelid::regclass || '.' || quote_ident(a.attname) "
           "|| ' ' || format_type(a.atttypid, a.atttypmod) FROM pg_attribute a JOIN pg_class c ON "
           "c.oid = a.attrelid LEFT JOIN expected x ON x.rel = c.relname AND x.col = a.attname "
           "WHERE a.attrelid IN " +
           tables +
           " AND a.attnum > 0 AND NOT a.attisdropped AND (x.typ IS NULL OR a.atttypid <> "
           "x.typ::regtype OR a.attgenerated <> '') "
           "UNION ALL SELECT 'default of ' || d.adrelid::regclass || '.' || quote_ident(a.attname) "
           "FROM pg_attrdef d JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = "
           "d.adnum WHERE d.adrelid IN " +
           tables +
           " AND NOT (d.adrelid = 'runs'::regclass AND a.attname = 'meta' AND "
           "pg_get_expr(d.adbin, d.adrelid) = '''{}''::jsonb') "
           // Functions and operators beside the tables: a view made here could call them.
           "UNION ALL SELECT 'function ' || p.oid::regprocedure || ' of ' || "
           "pg_get_userbyid(p.proowner) FROM pg_proc p WHERE p.pronamespace = " +
           schema + " AND " + foreign("p.proowner", "pg_proc", "p.oid") +
           " UNION ALL SELECT 'operator ' || o.oid::regoperator || ' of ' || "
           "pg_get_userbyid(o.oprowner) FROM pg_operator o WHERE o.oprnamespace = " +
           schema + " AND " + foreign("o.oprowner", "pg_operator", "o.oid") +
           // Views of other roles that read the tables run their makers' code for each reader.
           " UNION ALL SELECT DISTINCT 'view ' || r.ev_class::regclass || ' of ' || "
           "pg_get_userbyid(c.relowner) FROM pg_depend d JOIN pg_rewrite r ON d.classid = "
           "'pg_rewrite'::regclass AND r.oid = d.objid JOIN pg_class c ON c.oid = r.ev_class "
           "WHERE d.refobjid IN " +
           tables + " AND r.ev_class NOT IN " + tables + " AND " +
           foreign("c.relowner", "pg_class", "c.oid") + " AND NOT (c.relnamespace = " + schema +
           " AND c.relname = ANY ($2::text[]))"
           ") SELECT string_agg(what, ', ' ORDER BY what) FROM found";
}

// $1 is the table and $2 the grantee's oid. Privileges on the whole table stand bare, those on a
// column carry its name, and a star marks the right to grant further, as in
// INSERT,SELECT(station)*. What the role has through membership or PUBLIC does not appear here;
// EffectiveQuery covers that. NULL when nothing was granted.
std::string GrantedQuery() {
    return "SELECT string_agg(p, ',' ORDER BY p) FROM ("
           "SELECT a.privilege_type || CASE WHEN a.is_grantable THEN '*' ELSE '' END AS p "
           "FROM pg_class c, aclexplode(c.relacl) a WHERE c.oid = $1::regclass AND a.grantee = "
           "$2::oid UNION ALL SELECT a.privilege_type || '(' || quote_ident(t.attname) || ')' || "
           "CASE WHEN a.is_grantable THEN '*' ELSE '' END FROM pg_attribute t, "
           "aclexplode(t.attacl) "
           "a WHERE t.attrelid = $1::regclass AND a.grantee = $2::oid) s";
}

std::string EffectiveQuery() {
    // $1 is the role and $2 the table. A privilege the role lacks becomes NULL, which concat_ws
    // skips, so a role with none gives an empty text and not NULL. The fixed order of the loop
    // keeps the answers comparable.
    std::string sql = "SELECT concat_ws(','";
    for (const char* p :
         {"DELETE", "INSERT", "REFERENCES", "SELECT", "TRIGGER", "TRUNCATE", "UPDATE"}) {
        const std::string name = p;
        // These four can also be granted on single columns. has_any_column_privilege raises an
        // error for the others, so they are asked for the table alone.
        const bool column =
            name == "INSERT" || name == "REFERENCES" || name == "SELECT" || name == "UPDATE";
        sql += ", CASE WHEN has_table_privilege($1, $2::regclass, '" + name + "')" +
               (column ? " OR has_any_column_privilege($1, $2::regclass, '" + name + "')" : "") +
               " THEN '" + name + "' END";
    }
    return sql + ")";
}

// Sums up the row security of `runs` in one text to compare. A policy p for SELECT, permissive,
// for everyone, with the condition true, on a table with row security on but not forced, gives
// p|r|t|public|true|truefalse. An absent expression is skipped by concat_ws, so such a policy has
// fewer parts. Without policies the two flags still follow the bar.
std::string PoliciesQuery() {
    return "SELECT coalesce((SELECT string_agg(concat_ws('|', p.polname, p.polcmd, "
           "p.polpermissive, (SELECT string_agg(coalesce(r.rolname, 'public'), ',' ORDER BY 1) "
           "FROM unnest(p.polroles) o LEFT JOIN pg_roles r ON r.oid = o), "
           "pg_get_expr(p.polqual, p.polrelid), pg_get_expr(p.polwithcheck, p.polrelid)), ';' "
           "ORDER BY p.polname) FROM pg_policy p WHERE p.polrelid = 'runs'::regclass), '') || "
           "'|' || (SELECT relrowsecurity::text || relforcerowsecurity::text FROM pg_class WHERE "
           "oid = 'runs'::regclass)";
}

} // namespace quill::records
