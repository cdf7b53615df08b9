/*
 * Fills one table of pointers to libpq's functions, each found by its exported name at run time,
 * so that callers reach the library through that table instead of linking to it.
 */
#include "records/line/Libpq.h"

#include "base/Loader.h"

namespace quill::records {

using base::CallTable;
using base::Loader;

namespace {

// The type of a field comes from libpq's header, but the symbol beside it is plain text that the
// compiler cannot check: a name paired with the wrong field still builds. A new call needs both
// its field in Libpq.h and its line here.
void TakeCalls(Loader& lib, Libpq& c) {
    lib.Take(c.connectStartParams, "PQconnectStartParams");
    lib.Take(c.connectPoll, "PQconnectPoll");
    lib.Take(c.socket, "PQsocket");
    lib.Take(c.setnonblocking, "PQsetnonblocking");
    lib.Take(c.conninfoParse, "PQconninfoParse");
    lib.Take(c.conninfoFree, "PQconninfoFree");
    lib.Take(c.freemem, "PQfreemem");
    lib.Take(c.status, "PQstatus");
    lib.Take(c.errorMessage, "PQerrorMessage");
    lib.Take(c.finish, "PQfinish");
    lib.Take(c.setNoticeProcessor, "PQsetNoticeProcessor");
    lib.Take(c.sendQuery, "PQsendQuery");
    lib.Take(c.sendQueryParams, "PQsendQueryParams");
    lib.Take(c.setSingleRowMode, "PQsetSingleRowMode");
    lib.Take(c.flush, "PQflush");
    lib.Take(c.consumeInput, "PQconsumeInput");
    lib.Take(c.isBusy, "PQisBusy");
    lib.Take(c.getResult, "PQgetResult");
    lib.Take(c.cmdTuples, "PQcmdTuples");
    lib.Take(c.resultStatus, "PQresultStatus");
    lib.Take(c.clear, "PQclear");
    lib.Take(c.ntuples, "PQntuples");
    lib.Take(c.nfields, "PQnfields");
    lib.Take(c.getvalue, "PQgetvalue");
    lib.Take(c.getisnull, "PQgetisnull");
    lib.Take(c.getlength, "PQgetlength");
    lib.Take(c.pass, "PQpass");
    lib.Take(c.escapeIdentifier, "PQescapeIdentifier");
    lib.Take(c.escapeLiteral, "PQescapeLiteral");
    lib.Take(c.encryptPasswordConn, "PQencryptPasswordConn");
}

} // namespace

const Libpq* LoadLibpq(std::string* error) {
    // Built on the first call and kept until the process ends; C++ makes callers that arrive
    // meanwhile wait for it.
    static const CallTable<Libpq> table({"libpq.so.5", "libpq.dll"},
                                        "the PostgreSQL client library", "libpq5", TakeCalls);
    return table.Get(error);
}

} // namespace quill::records
