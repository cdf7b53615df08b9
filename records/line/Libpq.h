// libpq, loaded the first time a run goes to the line's server: linked directly it would pull
// some twenty libraries (TLS, Kerberos, LDAP) into every start of the tool, tripling the time
// `info` or a plain download spends before its first step.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace quill::records {

struct Libpq {
    decltype(&::PQconnectStartParams) connectStartParams;
    decltype(&::PQconnectPoll) connectPoll;
    decltype(&::PQsocket) socket;
    decltype(&::PQsetnonblocking) setnonblocking;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQstatus) status;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQfinish) finish;
    decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&::PQsendQuery) sendQuery;
    decltype(&::PQsendQueryParams) sendQueryParams;
    decltype(&::PQsetSingleRowMode) setSingleRowMode;
    decltype(&::PQflush) flush;
    decltype(&::PQconsumeInput) consumeInput;
    decltype(&::PQisBusy) isBusy;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQcmdTuples) cmdTuples;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQclear) clear;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQnfields) nfields;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQgetlength) getlength;
    decltype(&::PQpass) pass;
    // line-setup's: names and texts in its statements, and the verifier of a role's password.
    decltype(&::PQescapeIdentifier) escapeIdentifier;
    decltype(&::PQescapeLiteral) escapeLiteral;
    decltype(&::PQencryptPasswordConn) encryptPasswordConn;
};

// The loaded library, or null with `error` when it is not installed.
const Libpq* LoadLibpq(std::string* error);

} // namespace quill::records
