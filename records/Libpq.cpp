/*
 * Binds libpq functions at run time into one shared table of function pointers, so that callers
 * reach PostgreSQL through the table and handle a null table with an error text.
 */
#include "records/Libpq.h"

#include "records/Loader.h"

namespace quill::records {

namespace {

// The compiler cannot check that a string names the function its field is typed for, so each pair
// must be kept matching by hand.
void TakeCalls(Loader& lib, Libpq& c) {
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
}

} // namespace

const Libpq* LoadLibpq(std::string* error) {
    static const CallTable<Libpq> table("libpq.so.5", "the PostgreSQL client library", "libpq5",
                                        TakeCalls);
    return table.Get(error);
}

} // namespace quill::records
