/*
 * Finds SQLite's functions in a shared library at run time and hands them out as a struct of
 * function pointers. LoadSqlite gives one static table the library's file names and TakeCalls,
 * which pairs members with exported names.
 */
#include "records/Sqlite.h"

#include "base/Loader.h"

namespace quill::records {

using base::CallTable;
using base::Loader;

namespace {

// Each string must be the name the library exports. The member's type comes from the declaration
// in sqlite3.h, so calls through it are type-checked like direct ones.
void TakeCalls(Loader& lib, Sqlite& c) {
    lib.Take(c.open_v2, "sqlite3_open_v2");
    lib.Take(c.close, "sqlite3_close");
    lib.Take(c.busy_timeout, "sqlite3_busy_timeout");
    lib.Take(c.errmsg, "sqlite3_errmsg");
    lib.Take(c.errcode, "sqlite3_errcode");
    lib.Take(c.exec, "sqlite3_exec");
    lib.Take(c.prepare_v2, "sqlite3_prepare_v2");
    lib.Take(c.finalize, "sqlite3_finalize");
    lib.Take(c.step, "sqlite3_step");
    lib.Take(c.bind_null, "sqlite3_bind_null");
    lib.Take(c.bind_int64, "sqlite3_bind_int64");
    lib.Take(c.bind_double, "sqlite3_bind_double");
    lib.Take(c.bind_text, "sqlite3_bind_text");
    lib.Take(c.column_type, "sqlite3_column_type");
    lib.Take(c.column_int, "sqlite3_column_int");
    lib.Take(c.column_int64, "sqlite3_column_int64");
    lib.Take(c.column_double, "sqlite3_column_double");
    lib.Take(c.column_text, "sqlite3_column_text");
    lib.Take(c.column_bytes, "sqlite3_column_bytes");
}

} // namespace

const Sqlite* LoadSqlite(std::string* error) {
    static const CallTable<Sqlite> table({"libsqlite3.so.0", "sqlite3.dll"}, "the SQLite library",
                                         "libsqlite3-0", TakeCalls);
    return table.Get(error);
}

} // namespace quill::records
