// The PostgreSQL servers of the tests: the one the CTest fixture started for all of them, or a
// test's own that it may stop and start again. Both come from scripts/pg-test-server.sh.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

namespace quill::records::test {

inline bool PostgresInstalled() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        if (fs::exists(entry.path() / "bin" / "initdb")) {
            return true;
        }
    }
    return false;
}

inline std::string ServerDir(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/quill-pg-" + name;
}

inline std::optional<std::string> ReadUri(const std::string& name) {
    std::ifstream in(ServerDir(name) + "/uri");
    std::string uri;
    if (!std::getline(in, uri) || uri.empty()) {
        return std::nullopt;
    }
    return uri;
}

inline int Script(const std::string& action, const std::string& name) {
    const std::string command =
        std::string("'") + QUILL_PG_SCRIPT + "' " + action + " " + name + " >/dev/null";
    return std::system(command.c_str());
}

// Skips the test when PostgreSQL is not installed; fails it when it is and the server is not up.
#define QUILL_SHARED_SERVER(uri)                                                                   \
    if (!::quill::records::test::PostgresInstalled()) {                                            \
        GTEST_SKIP() << "PostgreSQL is not installed";                                             \
    }                                                                                              \
    const std::optional<std::string> uri##Found = ::quill::records::test::ReadUri(QUILL_PG_NAME);  \
    ASSERT_TRUE(uri##Found) << "the fixture's PostgreSQL server is not running";                   \
    const std::string uri = *uri##Found

class OwnServer {
  public:
    explicit OwnServer(std::string name) : name_(std::move(name)) {
        ok_ = Script("start", name_) == 0;
        if (ok_) {
            uri_ = ReadUri(name_).value_or("");
        }
    }
    ~OwnServer() { Script("stop", name_); }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    bool Ok() const { return ok_ && !uri_.empty(); }
    const std::string& Uri() const { return uri_; }
    bool Pause() const { return Script("pause", name_) == 0; }
    bool Resume() const { return Script("resume", name_) == 0; }

  private:
    std::string name_;
    std::string uri_;
    bool ok_ = false;
};

// The first column of the first row of `sql`, or "error: ..." for a failure.
inline std::string Scalar(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    std::string out;
    if (PQstatus(conn) != CONNECTION_OK) {
        out = std::string("error: ") + PQerrorMessage(conn);
    } else {
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
            out = PQgetvalue(r, 0, 0);
        } else {
            out = std::string("error: ") + PQerrorMessage(conn);
        }
        PQclear(r);
    }
    PQfinish(conn);
    return out;
}

// Runs `sql` (statements without results); "" or the server's error.
inline std::string Exec(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    std::string out;
    if (PQstatus(conn) != CONNECTION_OK) {
        out = std::string("error: ") + PQerrorMessage(conn);
    } else {
        PGresult* r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
            out = std::string("error: ") + PQerrorMessage(conn);
        }
        PQclear(r);
    }
    PQfinish(conn);
    return out;
}

// "postgresql://user:password@host:port/db?..." with another user, password (none when empty)
// and database: the same server as another role.
inline std::string As(const std::string& uri, const std::string& user, const std::string& password,
                      const std::string& db) {
    static const std::regex parts("postgresql://[^@]*@([^/]*)/[^?]*(.*)");
    std::smatch m;
    if (!std::regex_match(uri, m, parts)) {
        return "bad uri";
    }
    return "postgresql://" + user + (password.empty() ? "" : ":" + password) + "@" + m[1].str() +
           "/" + db + m[2].str();
}

// The line server's schema as version 1 of the program made it, its statements word for word.
inline constexpr const char* kLineSchemaV1 =
    "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL);CREATE TABLE IF "
    "NOT EXISTS runs (time timestamptz NOT NULL, tool text, program text, library text, "
    "command text, backend text, hex_file text, hex_sha256 text, imported_bytes bigint, "
    "pages bigint, highest_address bigint, checksum text, nad bigint, variant text, "
    "dongle text, result text NOT NULL, exit_code bigint, failed_step text, message "
    "text, run_id uuid PRIMARY KEY, station text NOT NULL, dongle_serial text, "
    "dongle_port text, duration_s double precision, attempt bigint NOT NULL, meta jsonb "
    "NOT NULL DEFAULT '{}');"
    "CREATE INDEX IF NOT EXISTS runs_time ON runs (time);CREATE INDEX IF NOT EXISTS "
    "runs_hex_sha256 ON runs (hex_sha256);CREATE INDEX IF NOT EXISTS runs_result ON runs "
    "(result);CREATE INDEX IF NOT EXISTS runs_station ON runs (station);CREATE INDEX IF "
    "NOT EXISTS runs_dongle_serial ON runs (dongle_serial);"
    "INSERT INTO schema_version (version) VALUES (1);";

// A database of its own on the server of `uri` ("postgresql://...:port/postgres?..."), made new
// and dropped again when the test ends.
class OwnDatabase {
  public:
    OwnDatabase(std::string serverUri, const std::string& name)
        : server_(std::move(serverUri)), name_(name) {
        const size_t at = server_.find("/postgres");
        uri_ = server_.substr(0, at) + "/" + name_ +
               (at == std::string::npos ? "" : server_.substr(at + 9));
        Exec(server_, "DROP DATABASE IF EXISTS " + name_);
        error_ = Exec(server_, "CREATE DATABASE " + name_);
    }
    ~OwnDatabase() { Exec(server_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
    OwnDatabase(const OwnDatabase&) = delete;
    OwnDatabase& operator=(const OwnDatabase&) = delete;

    const std::string& Error() const { return error_; }
    const std::string& Uri() const { return uri_; }

  private:
    std::string server_;
    std::string name_;
    std::string uri_;
    std::string error_;
};

} // namespace quill::records::test
