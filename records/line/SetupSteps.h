// The steps of line-setup, in the order SetUpLine takes them within its one transaction: the
// tables and the stations' roles (LineSetup.cpp), what the admin did not make, the report's views
// and what each role may do in effect (SetupGuard.cpp), the roles, their rights and policies
// (SetupRoles.cpp).
#pragma once

#include "records/line/LineDb.h"
#include "records/line/LineSetup.h"
#include "records/line/Session.h"

#include <string>
#include <vector>

namespace quill::records::setup {

// The admin's session: each wait as long as a station's (QUILL_SERVER_TIMEOUT, checked before
// the first), so a server that stopped answering never holds line-setup.
inline SessionOptions AdminSession(const char* user = nullptr, const char* password = nullptr) {
    SessionOptions options;
    std::string ignored;
    options.limitS = ServerTimeoutS(&ignored);
    if (options.limitS == 0) {
        options.limitS = kServerTimeoutDefaultS;
    }
    options.user = user;
    options.password = password;
    return options;
}

// A role the line gives rights to, and what it may do.
enum class Part { Shared, Station, Auditor };

struct LineUser {
    LineRole role;
    Part part;
    std::string station; // Part::Station: the one station whose runs it adds and reads
};

// The privileges each part holds, as the server lists them (sorted): a station adds runs and reads
// back its own (row-level security); the shared role of a one-role line as before; the auditor
// reads everything. Nobody else, PUBLIC included, holds any.
struct Wanted {
    std::string runs, schemaVersion, views;
};
Wanted WantedFor(Part part);

// "SELECT,UPDATE(result)" -> "SELECT, UPDATE(result)"
std::string Listed(const std::string& privileges);

class Setup {
  public:
    Setup(PgSession& admin, const LineSetup& setup, LineSetupReport& report)
        : admin_(admin), setup_(setup), report_(report) {}

    bool Tables(std::string* error);
    bool Users(std::string* error);
    bool Foreign(std::string* error);
    bool Views(std::string* error);
    bool Roles(std::string* error);
    bool Policies(std::string* error);
    bool Verify(std::string* error);
    std::string SharedRole() const;

  private:
    std::string PolicyNames() const;
    bool Retire(const std::string& role, std::string* error);
    bool Role(const LineRole& role, std::string* error);
    bool Create(const LineRole& role, std::string* error);
    bool Grants(const std::string& grantee, const std::string& table, const std::string& wanted,
                std::string* error);
    bool Migrate(int from, std::string* error);
    bool SamePassword(const LineRole& role);
    bool NoCreate(const LineRole& role, std::string* error);
    std::string Schema();

    PgSession& admin_;
    const LineSetup& setup_;
    LineSetupReport& report_;
    std::vector<LineUser> users_; // every role the line grants rights to, the auditor last
};

} // namespace quill::records::setup
