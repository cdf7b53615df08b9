// The station's SQLite database: many processes writing at once lose no row, the filters of
// `history` find what they should, and a store that cannot be used says which one.
#include "records/StationDb.h"
#include "records/Stores.h"

#include "SampleRun.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::records {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder, made before the test body and removed after it, so the
// stores of one test are not seen by another. The tests build their stores through Path, make runs
// with Run and read them back with All, which lets them compare what went in with what comes out.
class StationDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name together keep the folders of test processes running
        // side by side apart.
        dir_ = fs::temp_directory_path() /
               ("quill_records_" + std::to_string(::getpid()) + "_" + test->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload does not throw when a file cannot be removed, so cleaning up
        // does not turn a passing test into a failing one.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Two calls with the same arguments are still two runs, as SampleRun gives each record a new
    // run id. The port comes from the serial: "B2" gives "1-B", and no serial gives no port and
    // the "sim" backend.
    static RunRecord Run(const std::string& time, const std::string& result, const std::string& sha,
                         std::optional<std::string> serial, const std::string& station) {
        return test::SampleRun(time, result, sha, std::move(serial), station);
    }

    // Collects the rows in the order Query hands them over, so callers can check the order as
    // well. A failed query is recorded but does not end the test, and the rows gathered so far are
    // returned. Callers that index into the result check its size first.
    std::vector<Fields> All(StationDb& db, const Filter& filter = {}) {
        std::vector<Fields> rows;
        std::string error;
        EXPECT_TRUE(db.Query(
            filter, [&](const Fields& f) { rows.push_back(f); }, &error))
            << error;
        return rows;
    }

    fs::path dir_;
};

// Uses processes and not threads, so the writers share nothing but the file and have only its
// locking to keep them apart. 10 writers with 30 runs each must leave 300 rows.
TEST_F(StationDbTest, ManyProcessesAtOnceLoseNoRow) {
    const std::string path = Path("station.db");
    constexpr int kWriters = 10;
    constexpr int kRuns = 30;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // The parent forks before it opens the database itself, because an SQLite connection must
        // not be carried across a fork.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // As each run of the tool does: open, write one row, close.
            for (int i = 0; i < kRuns; ++i) {
                // No one has created the file beforehand, so the first deliveries also race to
                // create the database and its schema.
                const Delivery d =
                    Deliver(Run("2024-05-01T12:00:00.000Z", "ok", std::string(64, 'a'),
                                std::nullopt, "w" + std::to_string(w)),
                            {path}, {});
                // A child's GoogleTest failures would stay in its own copy of the memory, so it
                // reports through its exit status. Leaving with _exit also skips the fixture's
                // TearDown, which would delete the folder while the other writers still use it.
                if (d.failed) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // Every child must have ended before the rows are counted, or the count could be taken too
    // early.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string error;
    auto db = StationDb::OpenExisting(path, &error);
    ASSERT_TRUE(db) << error;
    // A set keeps each id once, so its size is the number of distinct runs. It reaches 300 only if
    // no row was lost and no two runs were given the same id.
    std::set<std::string> ids;
    for (const Fields& f : All(*db)) {
        ids.insert(f[FieldIndex("run_id")].text);
    }
    EXPECT_EQ(ids.size(), size_t{kWriters * kRuns});

    // WAL, the schema version and the seven indexes.
    sqlite3* raw = nullptr;
    // A plain SQLite connection looks at the file itself, without going through StationDb.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Returns the first column of the first row as text, or an empty string when the statement
    // fails or gives no row. The text is copied before sqlite3_finalize, as SQLite's pointer is
    // only good while the statement lives.
    const auto scalar = [&](const char* sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return out;
    };
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    // Joining all the versions also counts them. Had two of the racing writers each inserted a
    // version row, this would read "3,3".
    EXPECT_EQ(scalar("SELECT group_concat(version) FROM schema_version"), "3");
    // The index SQLite makes by itself for the primary key has a name starting with
    // "sqlite_autoindex", so the pattern leaves it out. The inner ORDER BY fixes the order in
    // which the names are joined.
    EXPECT_EQ(scalar("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
                     "type = 'index' AND name LIKE 'runs_%' ORDER BY name)"),
              "runs_dongle_serial runs_hex_sha256 runs_image_sha256 runs_result runs_station "
              "runs_time runs_unit "
              "runs_unit_run");
    sqlite3_close(raw);
}

TEST_F(StationDbTest, FiltersFindTheirRuns) {
    const std::string path = Path("station.db");
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // The runs are listed in time order and share hashes, dongles and stations in different
    // combinations, so a filter that is ignored or mixed up gives a different set. The last run
    // falls exactly on midnight, to test the upper bound of the day filter.
    const RunRecord runs[] = {
        Run("2024-05-01T08:00:00.000Z", "ok", a, "A1", "s1"),
        Run("2024-05-01T09:30:00.000Z", "erase failed", a, "B2", "s1"),
        Run("2024-05-02T10:00:00.000Z", "ok", b, std::nullopt, "s2"),
        Run("2024-05-03T00:00:00.000Z", "ok", a, "A1", "s2"),
    };
    for (const RunRecord& r : runs) {
        ASSERT_FALSE(Deliver(r, {path}, {}).failed);
    }
    std::string error;
    auto db = StationDb::OpenExisting(path, &error);
    ASSERT_TRUE(db) << error;
    // A filter member left unset does not restrict anything, and those that are set must all
    // match: hash a gives runs 0, 1 and 3, station s2 gives 2 and 3, so both together give 3. The
    // dongle filter matches either the serial or the port. The day case ends at run 3's own time
    // and so returns only run 2.
    const struct {
        const char* name;
        Filter filter;
        std::vector<int> expected; // indexes into runs, in time order
    } cases[] = {
        {"none", {}, {0, 1, 2, 3}},
        {"since, inclusive", {.since = "2024-05-01T09:30:00.000Z"}, {1, 2, 3}},
        {"until, exclusive", {.until = "2024-05-02T10:00:00.000Z"}, {0, 1}},
        {"a day", {.since = "2024-05-02T00:00:00.000Z", .until = "2024-05-03T00:00:00.000Z"}, {2}},
        {"result", {.result = "erase failed"}, {1}},
        {"hash", {.hexSha256 = a}, {0, 1, 3}},
        {"dongle by serial", {.dongle = "A1"}, {0, 3}},
        {"dongle by port", {.dongle = "1-B"}, {1}},
        {"station", {.station = "s2"}, {2, 3}},
        {"hash and station", {.hexSha256 = a, .station = "s2"}, {3}},
        {"nothing matches", {.result = "ok", .dongle = "B2"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const Fields& f : All(*db, c.filter)) {
            got.push_back(f[FieldIndex("run_id")].text);
        }
        // The run ids are made anew each time, so the expected ones are looked up from the
        // records. Comparing vectors checks the order as well as the members.
        std::vector<std::string> want;
        for (const int i : c.expected) {
            want.push_back(runs[i].runId);
        }
        EXPECT_EQ(got, want) << c.name;
    }
    // A row reads back as the record wrote it.
    const std::vector<Fields> first = All(*db, {.dongle = "B2"});
    // Stops here if the row is missing, since the next line reads first[0].
    ASSERT_EQ(first.size(), 1u);
    // Comparing the two JSON lines covers all the fields in the line at once, including those that
    // are null.
    EXPECT_EQ(JsonLine(first[0]), RecordLine(runs[1]));
}

// A station database written before runs_station existed: read as it is, and given the index the
// next time a run opens it for writing.
TEST_F(StationDbTest, EarlierFileOfTheSameVersionGainsTheStationIndex) {
    const std::string path = Path("earlier.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Returns an empty string on success and SQLite's message otherwise, so a failed assertion
    // prints the reason. The message is copied first because it belongs to SQLite and has to be
    // released with sqlite3_free.
    const auto exec = [&](const std::string& sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
        const std::string text = message ? message : "";
        sqlite3_free(message);
        return rc == SQLITE_OK ? std::string() : text;
    };
    ASSERT_EQ(
        exec(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE schema_version (version INTEGER NOT NULL);"
            "CREATE TABLE runs (time TEXT NOT NULL, tool TEXT, program TEXT, library TEXT,"
            " command TEXT, backend TEXT, hex_file TEXT, hex_sha256 TEXT, imported_bytes INTEGER,"
            " pages INTEGER, highest_address INTEGER, checksum TEXT, nad INTEGER, variant TEXT,"
            " dongle TEXT, result TEXT NOT NULL, exit_code INTEGER, failed_step TEXT, message TEXT,"
            " run_id TEXT PRIMARY KEY, station TEXT NOT NULL, dongle_serial TEXT, dongle_port TEXT,"
            " duration_s REAL, attempt INTEGER NOT NULL, meta TEXT NOT NULL);"
            "CREATE INDEX runs_time ON runs (time);"
            "CREATE INDEX runs_hex_sha256 ON runs (hex_sha256);"
            "CREATE INDEX runs_dongle_serial ON runs (dongle_serial);"
            "CREATE INDEX runs_result ON runs (result);"
            "CREATE TABLE pending (run_id TEXT PRIMARY KEY REFERENCES runs (run_id),"
            " queued_at TEXT NOT NULL);"
            "INSERT INTO schema_version VALUES (1);"
            "INSERT INTO runs (time, result, run_id, station, attempt, meta) VALUES"
            " ('2024-05-01T08:00:00.000Z', 'ok', '00000000-0000-4000-8000-000000000001', 's1', 1,"
            " '{}');"),
        "");
    // Prepares its statement anew on each call, so the answer reflects the file as it is at that
    // moment, with the changes other connections have committed.
    const auto indexed = [&] {
        sqlite3_stmt* s = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(raw, "SELECT 1 FROM sqlite_master WHERE name = 'runs_station'", -1,
                               &s, nullptr) == SQLITE_OK) {
            found = sqlite3_step(s) == SQLITE_ROW;
        }
        sqlite3_finalize(s);
        return found;
    };

    std::string error;
    {
        // The block closes this connection before the write that follows. An index only changes
        // how rows are found, so the station filter must give the same result without it.
        auto db = StationDb::OpenExisting(path, &error);
        ASSERT_TRUE(db) << error;
        EXPECT_EQ(All(*db, {.station = "s1"}).size(), 1u);
    }
    // Opening with OpenExisting and querying must not have touched the schema.
    EXPECT_FALSE(indexed());
    ASSERT_FALSE(
        Deliver(Run("2024-05-02T08:00:00.000Z", "ok", "x", std::nullopt, "s1"), {path}, {}).failed);
    EXPECT_TRUE(indexed());
    auto db = StationDb::OpenExisting(path, &error);
    ASSERT_TRUE(db) << error;
    // One row from the earlier file and one from the delivery: adding the index kept what was
    // there.
    EXPECT_EQ(All(*db, {.station = "s1"}).size(), 2u);
    sqlite3_close(raw);
}

TEST_F(StationDbTest, UnusableStoreFailsAndNamesIt) {
    const std::string text = Path("notes.db");
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // case reads it.
    std::ofstream(text) << "these are not the runs you are looking for\n";
    // A real database whose schema page is then overwritten.
    const std::string corrupt = Path("corrupt.db");
    ASSERT_FALSE(
        Deliver(Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s"), {corrupt}, {})
            .failed);
    {
        // The write-ahead log could still hold good copies of the pages, which SQLite would use in
        // place of the damaged ones, so it goes before the file is overwritten.
        std::error_code ignored;
        fs::remove(corrupt + "-wal", ignored);
        fs::remove(corrupt + "-shm", ignored);
        // Opening for both reading and writing keeps the existing contents; for writing alone, the
        // file would be cut to nothing.
        std::fstream f(corrupt, std::ios::in | std::ios::out | std::ios::binary);
        // An SQLite file begins with a header of 100 bytes, and the schema's page content follows
        // it. Writing 3000 bytes from there damages bytes 100 to 3099 and leaves the header whole,
        // so the file still looks like a database.
        f.seekp(100);
        const std::string junk(3000, '\x55');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // A regular file cannot have anything beneath it, so paths such as this one plus "/runs.db"
    // can be neither opened nor created.
    const std::string file = Path("plain");
    std::ofstream(file) << "x";
    fs::create_directories(Path("folder.db"));
    const std::string secret = "s3cr3t-PW";
    // The connection string carries a password so that the loop can check that no reported line
    // repeats it.
    const std::string unreachable = "postgresql://quill:" + secret + "@127.0.0.1:1/line";

    // Each case has one store that fails. In the last one both the outbox and the server are out
    // of reach, and the line must name the outbox.
    const struct {
        const char* name;
        std::vector<std::string> stores;
        std::string outbox;
        std::string named; // the store the line must name
    } cases[] = {
        {"not a database", {text}, "", text},
        {"corrupt database", {corrupt}, "", corrupt},
        {"folder beneath a file", {file + "/runs.db"}, "", file + "/runs.db"},
        {"a folder", {Path("folder.db")}, "", Path("folder.db")},
        {"JSON lines beneath a file", {file + "/runs.jsonl"}, "", file + "/runs.jsonl"},
        {"no outbox and no server", {unreachable}, file + "/outbox.db", file + "/outbox.db"},
    };
    for (const auto& c : cases) {
        const Delivery d = Deliver(Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s"),
                                   c.stores, c.outbox);
        EXPECT_TRUE(d.failed) << c.name;
        // One failed store must give exactly one line, and the checks below read that line.
        ASSERT_EQ(d.lines.size(), 1u) << c.name;
        EXPECT_NE(d.lines[0].find(c.named), std::string::npos) << c.name << ": " << d.lines[0];
        EXPECT_EQ(d.lines[0].find(secret), std::string::npos) << c.name << ": " << d.lines[0];
    }
    // The text file was left as it was.
    std::ifstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "these are not the runs you are looking for");
}

// A window that closes stops its forward: asked before the server is reached, the stop spares the
// connection's wait, and the run stays in the outbox for the next forward.
TEST_F(StationDbTest, AStoppedForwardLeavesTheRunWaiting) {
    const std::string outbox = Path("outbox.db");
    const std::string server = "postgresql://quill@127.0.0.1:1/none?connect_timeout=1";
    // Commit only puts the run in the outbox and returns the servers that still have to be sent
    // to, so it succeeds although this server cannot be reached.
    const Delivery d =
        Commit(Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s"), {server}, outbox);
    ASSERT_FALSE(d.failed) << (d.lines.empty() ? "" : d.lines[0]);
    ASSERT_EQ(d.servers, std::vector<std::string>{server});
    // The flag is set before Forward is called, so the outcome does not depend on timing.
    const std::atomic<bool> stop{true};
    std::string error;
    auto box = StationDb::Open(outbox, &error);
    ASSERT_TRUE(box) << error;
    const Forwarding f = Forward(*box, server, &stop);
    EXPECT_FALSE(f.reached);
    EXPECT_EQ(f.error, "the forward was stopped"); // not the server's refusal: never connected
    EXPECT_EQ(f.forwarded, 0u);
    // A run that was not sent stays counted as waiting, and a later forward can pick it up.
    EXPECT_EQ(f.waiting, 1u);
}

// Reads in binary mode so that the contents can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A database of a newer program or of another one is refused before anything in it changes: no
// journal switch, no table of ours. An empty one becomes a station database.
TEST_F(StationDbTest, ForeignOrNewerDatabasesAreLeftUntouched) {
    const struct {
        const char* name;
        const char* sql;
        const char* why; // empty: taken
    } cases[] = {
        {"newer",
         "CREATE TABLE schema_version (version INTEGER NOT NULL);"
         "INSERT INTO schema_version VALUES (4)",
         "schema version is 4"},
        {"foreign",
         "CREATE TABLE parts (id INTEGER PRIMARY KEY, name TEXT);"
         "INSERT INTO parts (name) VALUES ('bolt')",
         "not a station database"},
        {"runs of another program", "CREATE TABLE runs (id INTEGER)", "not a station database"},
        {"empty", "PRAGMA user_version = 7", ""},
    };
    for (const auto& c : cases) {
        const std::string path = Path(std::string(c.name) + ".db");
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
        // Closes the connection before the bytes are read, so the snapshot is of a file no one is
        // using.
        sqlite3_close(raw);
        const std::string before = Bytes(path);
        std::string error;
        // The returned database is a temporary and is closed at the end of this statement, before
        // the bytes are compared.
        const bool opened = StationDb::Open(path, &error) != nullptr;
        if (*c.why == '\0') {
            EXPECT_TRUE(opened) << c.name << ": " << error;
            continue;
        }
        EXPECT_FALSE(opened) << c.name;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
        // Uses EXPECT_TRUE on the comparison so that a failure does not print the whole binary
        // file. A switch to WAL would show here too, as SQLite records that mode in the file
        // header.
        EXPECT_TRUE(Bytes(path) == before) << c.name << ": the file changed";
        EXPECT_FALSE(fs::exists(path + "-wal")) << c.name;
        // The write path has to refuse the file as well, and also without changing it.
        const Delivery d =
            Deliver(Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s"), {path}, {});
        EXPECT_TRUE(d.failed) << c.name;
        EXPECT_TRUE(Bytes(path) == before) << c.name << ": the file changed";
    }
}

// A record with every field added after schema version 1.
RunRecord WithNewFields(RunRecord r) {
    // Neighbouring fields get different values, so two columns swapped on the way in or out would
    // show in the JSON line.
    r.inputFormat = "Motorola S-record";
    r.targetSupplier = "7fff";
    r.targetFunction = "0042";
    r.targetVariant = "01";
    r.targetSerial = "0a0b0c0d";
    r.unit = "SN-4711";
    r.unitRun = NewRunId();
    r.batch = NewRunId();
    r.lastAttempt = true;
    r.cause = "verify mismatch";
    r.imageSha256 = std::string(64, 'e');
    r.recipe = "K30 application 2.3";
    r.recipeSha256 = std::string(64, 'f');
    r.patches = {{"0x1FF00", "SN-4711"}, {"0x1FF10", "1000"}};
    return r;
}

// A station database of schema version 2 gains the image hash, the recipe and the patches at the
// next write, its runs as they were.
TEST_F(StationDbTest, VersionTwoFileGainsTheRecipeColumns) {
    const std::string path = Path("version2.db");
    // This run leaves the later fields unset, so dropping their columns below loses nothing and
    // its JSON line stays valid for comparison.
    const RunRecord old = Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s1");
    ASSERT_FALSE(Deliver(old, {path}, {}).failed);
    // Back to what the program of version 2 left: no column from image_sha256 on.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The index has to go first, because SQLite refuses to drop a column that an index uses.
    ASSERT_EQ(sqlite3_exec(raw,
                           "DROP INDEX runs_image_sha256; ALTER TABLE runs DROP COLUMN patches;"
                           "ALTER TABLE runs DROP COLUMN recipe_sha256; ALTER TABLE runs DROP "
                           "COLUMN recipe; ALTER TABLE runs DROP COLUMN image_sha256;"
                           "UPDATE schema_version SET version = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    std::string error;
    {
        auto db = StationDb::OpenExisting(path, &error);
        ASSERT_TRUE(db) << error;
        // Opening for reading must not migrate the file, so the version stays at 2. The columns it
        // lacks read back as null, as in the record's own line.
        EXPECT_EQ(db->Version(), 2);
        ASSERT_EQ(All(*db).size(), 1u);
        EXPECT_EQ(JsonLine(All(*db)[0]), RecordLine(old)) << "read as it is";
    }
    const RunRecord r =
        WithNewFields(Run("2024-05-02T08:00:00.000Z", "ok", "x", std::nullopt, "s1"));
    // Delivering opens the database for writing, and that is what brings it from version 2 to 3.
    ASSERT_FALSE(Deliver(r, {path}, {}).failed);
    auto db = StationDb::OpenExisting(path, &error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(db->Version(), 3);
    const auto rows = All(*db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(JsonLine(rows[0]), RecordLine(old));
    EXPECT_EQ(JsonLine(rows[1]), RecordLine(r));
}

// A station database exactly as the program of schema version 1 wrote it (its schema, taken from a
// file that program made), with one run and one run waiting in the outbox part: read as it is,
// then migrated in place by the next run, nothing lost.
TEST_F(StationDbTest, VersionOneFileGainsTheNewColumnsAndLosesNothing) {
    const std::string path = Path("version1.db");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The insert into runs names no columns, so its values must follow the column order of the
    // table above it.
    ASSERT_EQ(
        sqlite3_exec(
            raw,
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE schema_version (version INTEGER NOT NULL);"
            "CREATE TABLE runs (time TEXT NOT NULL, tool TEXT, program TEXT, library TEXT, command "
            "TEXT, backend TEXT, hex_file TEXT, hex_sha256 TEXT, imported_bytes INTEGER, pages "
            "INTEGER, highest_address INTEGER, checksum TEXT, nad INTEGER, variant TEXT, dongle "
            "TEXT, result TEXT NOT NULL, exit_code INTEGER, failed_step TEXT, message TEXT, run_id "
            "TEXT PRIMARY KEY, station TEXT NOT NULL, dongle_serial TEXT, dongle_port TEXT, "
            "duration_s REAL, attempt INTEGER NOT NULL, meta TEXT NOT NULL DEFAULT '{}');"
            "CREATE TABLE pending (run_id TEXT PRIMARY KEY REFERENCES runs (run_id), queued_at "
            "TEXT NOT NULL);"
            "CREATE INDEX runs_time ON runs (time);"
            "CREATE INDEX runs_hex_sha256 ON runs (hex_sha256);"
            "CREATE INDEX runs_result ON runs (result);"
            "CREATE INDEX runs_station ON runs (station);"
            "CREATE INDEX runs_dongle_serial ON runs (dongle_serial);"
            "INSERT INTO schema_version (version) VALUES (1);"
            "INSERT INTO runs VALUES ('2024-05-01T08:00:00.000Z', 'quillmark-cli 1.0.0', 'P', 'L',"
            " 'flash', 'usb', 'fw.hex', 'ab', 4612, 4, 65791, 'calc', 5, '1', 'LIN-Combi', 'ok',"
            " 0, NULL, NULL, '00000000-0000-4000-8000-000000000001', 's1', 'FT1', '1-2', 1.5, 1,"
            " '{\"order\":\"WO-1\"}');"
            "INSERT INTO pending VALUES ('00000000-0000-4000-8000-000000000001',"
            " '2024-05-01T08:00:01.000Z');",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    // When the last connection to a WAL database closes, SQLite moves the log into the main file.
    // Bytes can then see the whole database in that one file.
    sqlite3_close(raw);
    // Written out in full and not built from a record, so a change in field order or number format
    // shows up. The 26 fields of version 1 come first, then the 14 later ones, all null. The same
    // line must come back before and after the migration.
    const std::string oldLine =
        "{\"time\":\"2024-05-01T08:00:00.000Z\",\"tool\":\"quillmark-cli 1.0.0\",\"program\":\"P\","
        "\"library\":\"L\",\"command\":\"flash\",\"backend\":\"usb\",\"hex_file\":\"fw.hex\","
        "\"hex_sha256\":\"ab\",\"imported_bytes\":4612,\"pages\":4,\"highest_address\":65791,"
        "\"checksum\":\"calc\",\"nad\":5,\"variant\":\"1\",\"dongle\":\"LIN-Combi\",\"result\":"
        "\"ok\",\"exit_code\":0,\"failed_step\":null,\"message\":null,\"run_id\":\"00000000-0000-"
        "4000-8000-000000000001\",\"station\":\"s1\",\"dongle_serial\":\"FT1\",\"dongle_port\":"
        "\"1-2\",\"duration_s\":1.5,\"attempt\":1,\"meta\":{\"order\":\"WO-1\"},\"input_format\":"
        "null,\"target_supplier\":null,\"target_function\":null,\"target_variant\":null,"
        "\"target_serial\":null,\"unit\":null,\"unit_run\":null,\"batch\":null,\"last_attempt\":"
        "null,\"cause\":null,\"image_sha256\":null,\"recipe\":null,\"recipe_sha256\":null,"
        "\"patches\":null}\n";

    // Read as it is: history on a file of the earlier program changes nothing in it.
    std::string error;
    // Taken before the database is opened, and compared only after the block below has closed it
    // again.
    const std::string before = Bytes(path);
    {
        auto db = StationDb::OpenExisting(path, &error);
        ASSERT_TRUE(db) << error;
        EXPECT_EQ(db->Version(), 1);
        const auto rows = All(*db);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(JsonLine(rows[0]), oldLine);
    }
    EXPECT_TRUE(Bytes(path) == before);

    // The next run's write migrates it.
    const RunRecord r =
        WithNewFields(Run("2024-05-02T08:00:00.000Z", "ok", "x", std::nullopt, "s1"));
    const Delivery d = Deliver(r, {path}, {});
    ASSERT_FALSE(d.failed) << (d.lines.empty() ? "" : d.lines[0]);
    auto db = StationDb::OpenExisting(path, &error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(db->Version(), 3);
    const auto rows = All(*db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(JsonLine(rows[0]), oldLine);
    EXPECT_EQ(JsonLine(rows[1]), RecordLine(r));
    size_t waiting = 0;
    ASSERT_TRUE(db->PendingCount(&waiting, &error)) << error;
    // Only the run queued by the earlier program counts here. The new one went to a file store and
    // had no server to wait for.
    EXPECT_EQ(waiting, 1u) << "the run waiting for the server is kept";

    // The migrated table has the columns of a new one, in the same order.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Joining no rows with group_concat still gives one row, holding NULL, so the pointer is
    // checked before a string is made from it.
    const auto text = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    };
    std::string names;
    // Joined with commas, as group_concat does by default, so the two lists compare as plain
    // strings.
    for (const std::string_view name : kFieldNames) {
        names += (names.empty() ? "" : ",") + std::string(name);
    }
    EXPECT_EQ(text("SELECT group_concat(name) FROM pragma_table_info('runs')"), names);
    // Taking the highest version passes whether the migration changes the old row or adds a new
    // one.
    EXPECT_EQ(text("SELECT max(version) FROM schema_version"), "3");
    EXPECT_EQ(text("SELECT group_concat(name) FROM pragma_table_info('pending')"),
              "run_id,queued_at,server,needs_password");
    sqlite3_close(raw);
}

// A FIFO (or a device, or a folder) at a store's path, or beside a database, is refused at once;
// opening it would wait for a peer that never comes. In a child, so a wait fails the test.
TEST_F(StationDbTest, StoresThatAreNoFilesAreRefusedAtOnce) {
    const std::string fifo = Path("fifo.db");
    const std::string fifoLines = Path("fifo.jsonl");
    // This database does not exist; only a FIFO at its journal's name does. The check must
    // therefore look at the files beside a database too.
    const std::string beside = Path("beside.db");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifoLines.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((beside + "-journal").c_str(), 0600), 0);
    const std::string server = "postgresql://quill@127.0.0.1:1/none";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The alarm ends the child by signal if it is still waiting after 30 seconds, and the parent
    // sees that as a child that did not exit by itself.
    if (pid == 0) {
        ::alarm(30);
        const RunRecord r = Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s");
        std::string error;
        // Counts the refusals, each adding 1: two opens for reading, four stores, one outbox on
        // delivery and one on commit, 8 in all.
        int refused = 0;
        // history's open, for reading only
        refused += !StationDb::OpenExisting(fifo, &error) &&
                   error.find("not a regular file") != std::string::npos;
        refused += !StationDb::OpenExisting("/dev/null", &error);
        for (const std::vector<std::string>& stores :
             {std::vector<std::string>{fifo}, {fifoLines}, {beside}, {"/dev/null"}}) {
            const Delivery d = Deliver(r, stores, Path("outbox.db"));
            // It is not enough to fail: the single line must give the file type as the reason, so
            // a failure from some other cause does not count.
            refused += d.failed && d.lines.size() == 1 &&
                       d.lines[0].find("not a regular file") != std::string::npos;
        }
        // the outbox itself: the run is then sent straight to the server, which is not there
        const Delivery d = Deliver(r, {server}, fifo);
        refused += d.failed && d.lines.size() == 1 &&
                   d.lines[0].find("not a regular file") != std::string::npos;
        // The window only commits: the run is handed back for a send off its thread, nothing
        // went to the server yet.
        const Delivery c = Commit(r, {server}, fifo);
        refused += !c.failed && c.lines.empty() && c.unqueued.size() == 1 &&
                   c.unqueued[0].why.find("not a regular file") != std::string::npos;
        ::_exit(refused == 8 ? 0 : 10 + refused);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " (a wait)";
    // The child exits with 0 when all 8 were refused, and otherwise with 10 plus the count, so
    // that no refusals at all is not mistaken for success. A status of 15 means 5 of 8.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "refused: " << WEXITSTATUS(status) - 10 << " of 8";
}

// On a fresh account the settings folder, where the outbox lives, does not exist yet.
TEST_F(StationDbTest, TheOutboxMakesItsFolderForTheOwner) {
    // Three levels are missing here, so the parents have to be made along with the last folder.
    const std::string folder = Path("home/.config/quillmark");
    const std::string outbox = folder + "/Quillmark-outbox.db";
    const Delivery d = Commit(Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s"),
                              {"postgresql://quill@127.0.0.1:1/none"}, outbox);
    EXPECT_FALSE(d.failed) << (d.lines.empty() ? "" : d.lines[0]);
    ASSERT_TRUE(fs::exists(outbox));
    // The mask keeps only the read, write and search bits. The folder must be open to its owner
    // and to no one else.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string error;
    auto box = StationDb::Open(outbox, &error);
    size_t waiting = 0;
    // The null check comes first, so PendingCount is not called when the outbox did not open.
    ASSERT_TRUE(box && box->PendingCount(&waiting, &error)) << error;
    EXPECT_EQ(waiting, 1u);
}

// Store names without regard to case, and an SQLite file never takes a line of text.
TEST_F(StationDbTest, StoreNamesIgnoreCaseAndDatabasesTakeNoText) {
    // An equals sign alone does not make a connection string: "shift=night.jsonl" is a file name,
    // while "dbname = runs" counts as one even with spaces around it.
    const struct {
        const char* store;
        StoreKind kind;
    } kinds[] = {
        {"S.DB", StoreKind::Station},
        {"runs.Sqlite3", StoreKind::Station},
        {"runs.jsonl", StoreKind::JsonLines},
        {"POSTGRESQL://line@db/runs", StoreKind::Line},
        {"host=db user=line password=pw", StoreKind::Line},
        {"  dbname = runs", StoreKind::Line},
        {"shift=night.jsonl", StoreKind::JsonLines},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(KindOf(k.store), k.kind) << k.store;
    }
    const std::string upper = Path("S.DB");
    const RunRecord r = Run("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, "s");
    ASSERT_FALSE(Deliver(r, {upper}, {}).failed);
    std::string error;
    auto db = StationDb::OpenExisting(upper, &error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(All(*db).size(), 1u);
    // Closes the database before the copy, so that its rows are in the main file and not in a log
    // that would be left behind.
    db.reset();
    // The same database under a name that reads as JSON lines.
    const std::string copy = Path("runs.bak");
    fs::copy_file(upper, copy);
    const std::string before = Bytes(copy);
    // The name gives no hint that this is a database, so the refusal has to come from what the
    // file contains. Appending a line of text would damage it.
    const Delivery d = Deliver(r, {copy}, {});
    EXPECT_TRUE(d.failed);
    ASSERT_EQ(d.lines.size(), 1u);
    EXPECT_NE(d.lines[0].find("SQLite database"), std::string::npos) << d.lines[0];
    EXPECT_TRUE(Bytes(copy) == before);
}

} // namespace
} // namespace quill::records
