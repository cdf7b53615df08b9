// What the station database's two halves (its runs in StationDb.cpp, its outbox in Outbox.cpp)
// share: SQLite's calls once the library is loaded, a prepared statement, the error's words.
#pragma once

#include "records/Sqlite.h"

#include <string>

namespace quill::records::station {

// Only reached once a database was opened, so the library is loaded.
inline const Sqlite& Sql() {
    std::string ignored;
    return *LoadSqlite(&ignored);
}

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        rc_ = Sql().prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    ~Statement() { Sql().finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    sqlite3_stmt* operator*() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_ERROR;
};

inline std::string Message(sqlite3* db) {
    return db ? Sql().errmsg(db) : "out of memory";
}

} // namespace quill::records::station
