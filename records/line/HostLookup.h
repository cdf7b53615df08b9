// The line server's host names looked up within the station's limit. libpq looks a name up before
// its first wait that a limit or a stop can end, so a name server that does not answer would hold
// a run as long as the resolver's own retries last (up to half a minute), Ctrl-C included.
// Looked up here, in a thread that may be left behind, the addresses go to libpq as `hostaddr`
// beside the names, which it still uses for the certificate, the password file and messages.
#pragma once

#include "records/Stop.h"

#include <string>
#include <vector>

namespace quill::records {

struct Libpq;

// What to give libpq after the connection string, so that it reads no name server itself.
struct HostAddresses {
    bool given = false; // false: nothing to look up (addresses, sockets, a service file)
    std::string host, hostaddr, port;

    // Adds them to libpq's keywords and values, after the connection string so that they take
    // the place of what it says; the strings stay this object's.
    void AddTo(std::vector<const char*>& keys, std::vector<const char*>& values) const;
};

// Looks up every host name of `conn` (libpq's form) by `deadlineMs` (steady clock), ending on a
// stop. False with `error` when a name has no address or the limit or a stop came first.
bool LookUpHosts(const Libpq& pq, const std::string& conn, long long deadlineMs, int limitS,
                 Stop stop, HostAddresses* out, std::string* error);

} // namespace quill::records
