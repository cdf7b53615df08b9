#include "records/Sqlite.h"

#include "records/Loader.h"

namespace quill::records {

const Sqlite* LoadSqlite(std::string* error) {
    struct Loaded {
        Sqlite calls{};
        std::string error;
        bool ok = false;
    };
    static const Loaded loaded = [] {
        Loaded l;
        Loader lib("libsqlite3.so.0");
        if (!lib.Loaded()) {
            l.error = "the SQLite library cannot be loaded (" + lib.Error() +
                      "; Debian package libsqlite3-0)";
            return l;
        }
        Sqlite& c = l.calls;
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
        l.ok = lib.All();
        if (!l.ok) {
            l.error = "the SQLite library libsqlite3.so.0 lacks a call this program needs";
        }
        return l;
    }();
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.calls;
}

} // namespace quill::records
