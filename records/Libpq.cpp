#include "records/Libpq.h"

#include "records/Loader.h"

namespace quill::records {

const Libpq* LoadLibpq(std::string* error) {
    struct Loaded {
        Libpq calls{};
        std::string error;
        bool ok = false;
    };
    static const Loaded loaded = [] {
        Loaded l;
        Loader lib("libpq.so.5");
        if (!lib.Loaded()) {
            l.error = "the PostgreSQL client library cannot be loaded (" + lib.Error() +
                      "; Debian package libpq5)";
            return l;
        }
        Libpq& c = l.calls;
        lib.Take(c.connectdbParams, "PQconnectdbParams");
        lib.Take(c.status, "PQstatus");
        lib.Take(c.errorMessage, "PQerrorMessage");
        lib.Take(c.finish, "PQfinish");
        lib.Take(c.setNoticeProcessor, "PQsetNoticeProcessor");
        lib.Take(c.exec, "PQexec");
        lib.Take(c.execParams, "PQexecParams");
        lib.Take(c.resultStatus, "PQresultStatus");
        lib.Take(c.clear, "PQclear");
        lib.Take(c.ntuples, "PQntuples");
        lib.Take(c.nfields, "PQnfields");
        lib.Take(c.getvalue, "PQgetvalue");
        lib.Take(c.getisnull, "PQgetisnull");
        lib.Take(c.getlength, "PQgetlength");
        l.ok = lib.All();
        if (!l.ok) {
            l.error = "the PostgreSQL client library libpq.so.5 lacks a call this program needs";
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
