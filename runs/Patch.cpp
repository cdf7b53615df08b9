#include "runs/Patch.h"

#include "records/Sqlite.h"
#include "records/StationDb.h"
#include "records/StorePath.h"
#include "records/Stores.h"

#include <algorithm>
#include <chrono>

namespace quill::runs {
namespace {

namespace hex = orvel::hex;

constexpr int kBusyMs = 15000; // a gang's other units hold the lock for a moment each

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS counters (recipe TEXT PRIMARY KEY, next INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counter_returns (recipe TEXT NOT NULL, value INTEGER NOT NULL, "
    "PRIMARY KEY (recipe, value));";

// One connection, closed at the end of the scope; every statement of a transaction on it.
class Db {
  public:
    Db(const std::string& path, std::string* error) {
        sql_ = records::LoadSqlite(error);
        if (sql_ == nullptr) {
            return;
        }
        if (sql_->open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                          nullptr) != SQLITE_OK) {
            *error = "cannot open the counters in " + path + ": " +
                     (db_ != nullptr ? sql_->errmsg(db_) : "out of memory");
            return;
        }
        sql_->busy_timeout(db_, kBusyMs);
        ok_ = Exec(kSchema, error);
    }
    ~Db() {
        if (db_ != nullptr) {
            sql_->close(db_);
        }
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    bool Ok() const { return ok_; }

    bool Exec(const char* text, std::string* error) {
        char* message = nullptr;
        if (sql_->exec(db_, text, nullptr, nullptr, &message) == SQLITE_OK) {
            return true;
        }
        *error = std::string("the counters: ") + (message != nullptr ? message : "failed");
        return false;
    }

    // The first column of the first row of `text` with the recipe bound to ?1 and `number` to
    // ?2; `found` false when there is no row.
    bool Value(const char* text, const std::string& recipe, int64_t number, int64_t* out,
               bool* found, std::string* error) {
        sqlite3_stmt* st = nullptr;
        if (sql_->prepare_v2(db_, text, -1, &st, nullptr) != SQLITE_OK) {
            *error = std::string("the counters: ") + sql_->errmsg(db_);
            return false;
        }
        sql_->bind_text(st, 1, recipe.data(), static_cast<int>(recipe.size()), SQLITE_TRANSIENT);
        sql_->bind_int64(st, 2, number);
        const int rc = sql_->step(st);
        *found = rc == SQLITE_ROW;
        if (*found) {
            *out = sql_->column_int64(st, 0);
        }
        sql_->finalize(st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            *error = std::string("the counters: ") + sql_->errmsg(db_);
            return false;
        }
        return true;
    }

    void Rollback() { sql_->exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

  private:
    const records::Sqlite* sql_ = nullptr;
    sqlite3* db_ = nullptr;
    bool ok_ = false;
};

} // namespace

bool Counters::Take(const std::string& recipe, uint64_t start, uint64_t* value,
                    std::string* error) {
    // A station database gets its schema first: a file holding only counters would be no
    // station database to the run's record.
    if (records::KindOf(path_) == records::StoreKind::Station &&
        records::StationDb::Open(path_, error) == nullptr) {
        return false;
    }
    // The settings folder of a tool that never saved its settings may not be there yet.
    if (!records::MakeFolderOf(path_, error)) {
        return false;
    }
    Db db(path_, error);
    if (!db.Ok() || !db.Exec("BEGIN IMMEDIATE", error)) {
        return false;
    }
    int64_t taken = 0;
    bool found = false;
    bool ok = db.Value("DELETE FROM counter_returns WHERE recipe = ?1 AND value = (SELECT "
                       "min(value) FROM counter_returns WHERE recipe = ?1) RETURNING "
                       "value",
                       recipe, 0, &taken, &found, error);
    if (ok && !found) {
        ok = db.Value("INSERT INTO counters (recipe, next) VALUES (?1, ?2 + 1) ON CONFLICT "
                      "(recipe) DO UPDATE SET next = max(next, ?2) + 1 RETURNING next - 1",
                      recipe, static_cast<int64_t>(start), &taken, &found, error) &&
             found;
    }
    if (!ok || !db.Exec("COMMIT", error)) {
        db.Rollback();
        return false;
    }
    *value = static_cast<uint64_t>(taken);
    return true;
}

bool Counters::GiveBack(const std::string& recipe, uint64_t value, std::string* error) {
    Db db(path_, error);
    int64_t ignored = 0;
    bool found = false;
    return db.Ok() && db.Value("INSERT OR IGNORE INTO counter_returns (recipe, value) VALUES "
                               "(?1, ?2) RETURNING value",
                               recipe, static_cast<int64_t>(value), &ignored, &found, error);
}

std::string CounterDatabase(const std::vector<std::string>& stores,
                            const std::string& settingsFile) {
    for (const std::string& store : stores) {
        if (records::KindOf(store) == records::StoreKind::Station) {
            return store;
        }
    }
    const size_t slash = settingsFile.rfind('/');
    return (slash == std::string::npos ? std::string() : settingsFile.substr(0, slash + 1)) +
           "Quillmark-counters.db";
}

std::unique_ptr<hex::Firmware>
PatchedImage(const hex::Firmware& image,
             const std::vector<std::pair<PatchPlace, std::string>>& bytes) {
    auto out = std::make_unique_for_overwrite<hex::Firmware>();
    out->format = image.format;
    out->refusal = image.refusal;
    out->figures = image.figures;
    out->hasEntry = image.hasEntry;
    out->entry = image.entry;
    out->segments = image.segments;
    out->segmentCount = image.segmentCount;
    out->image = image.image;
    out->present = image.present;
    for (const auto& [place, data] : bytes) {
        for (uint32_t i = 0; i < place.length && i < data.size(); ++i) {
            const uint32_t at = place.address + i;
            out->image[at] = static_cast<uint8_t>(data[i]);
            out->present[at / 64] |= uint64_t{1} << (at % 64);
            out->figures.pages |= uint64_t{1} << (at / hex::kPageSize);
        }
    }
    return out;
}

} // namespace quill::runs
