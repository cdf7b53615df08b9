// quillmark-cli recording to every kind of store on the simulated bench: twenty downloads at
// once, a line server that goes away during a run, `history` and `sync`, and stores that fail.
#include "records/StationDb.h"
#include "records/Stores.h"
#include "records/line/LineDb.h"

#include "CliFolder.h"
#include "JsonObject.h"
#include "PgServer.h"
#include "SampleRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <spawn.h>
#include <sqlite3.h>

extern char** environ;

namespace quill::records {
namespace {

namespace fs = std::filesystem;
using cli::test::CliProcess;
using cli::test::Env;
using cli::test::ReadAll;
using cli::test::Result;
using test::Contains;
using test::JsonObject;
using test::Scalar;

// The test's name, for its station: distinct per test and process.
std::string StationName() {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid());
}

class RecordCliTest : public test::CliFolderTest {
  protected:
    RecordCliTest()
        : CliFolderTest("quill_recordcli_" + StationName()), name_(StationName()),
          settings_(Path("Quillmark.ini")) {}

    static Env Sim() { return {{"ORVEL_DONGLE", "sim"}, {"QUILL_RECORD", std::nullopt}}; }

    Result Cli(std::vector<std::string> args, Env env = Sim()) const {
        if (std::find(args.begin(), args.end(), "--outbox") == args.end()) {
            args.insert(args.end(), {"--outbox", Path("outbox.db")});
        }
        return RunCli(std::move(args), env);
    }

    // The JSON lines of `path`, by run id.
    static std::map<std::string, std::string> JsonLines(const std::string& path) {
        std::map<std::string, std::string> out;
        std::istringstream in(ReadAll(path));
        std::string line;
        while (std::getline(in, line)) {
            std::string error;
            const auto m = JsonObject(line, &error);
            EXPECT_TRUE(m) << error << "\n" << line;
            if (m) {
                out[m->at("run_id").get<std::string>()] = line + "\n";
            }
        }
        return out;
    }

    static std::map<std::string, std::string> StationRows(const std::string& path) {
        std::map<std::string, std::string> out;
        std::string error;
        auto db = StationDb::OpenExisting(path, &error);
        EXPECT_TRUE(db) << error;
        if (db) {
            EXPECT_TRUE(db->Query(
                {}, [&](const Fields& f) { out[f[FieldIndex("run_id")].text] = JsonLine(f); },
                &error))
                << error;
        }
        return out;
    }

    std::map<std::string, std::string> LineRows(const std::string& uri) const {
        std::map<std::string, std::string> out;
        std::string error;
        auto db = LineDb::Connect(uri, &error);
        EXPECT_TRUE(db) << error;
        Filter filter;
        filter.station = name_;
        if (db) {
            EXPECT_TRUE(db->Query(
                filter, [&](const Fields& f) { out[f[FieldIndex("run_id")].text] = JsonLine(f); },
                &error))
                << error;
        }
        return out;
    }

    size_t Waiting() const {
        std::string error;
        size_t count = 0;
        auto db = StationDb::Open(Path("outbox.db"), &error);
        EXPECT_TRUE(db && db->PendingCount(&count, &error)) << error;
        return count;
    }

    const std::string name_;
    const std::string settings_;
};

TEST_F(RecordCliTest, TwentyDownloadsAtOnceEachRecordedOnceEverywhere) {
    QUILL_SHARED_SERVER(uri);
    constexpr int kRuns = 20;
    const std::string jsonl = Path("runs.jsonl");
    const std::string station = Path("station.db");
    std::vector<pid_t> children;
    for (int i = 0; i < kRuns; ++i) {
        const std::string out = Path("out" + std::to_string(i) + ".txt");
        std::vector<std::string> args = {QUILL_CLI_BINARY, "flash",
                                         QUILL_SAMPLE_HEX, "--quiet",
                                         "--record",       jsonl,
                                         "--record",       station,
                                         "--record",       uri,
                                         "--outbox",       Path("outbox.db"),
                                         "--station",      name_,
                                         "--meta",         "op=anna",
                                         "--meta",         "order=WO-" + std::to_string(i),
                                         "--settings",     settings_};
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envText = {"ORVEL_DONGLE=sim", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (std::string& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, QUILL_CLI_BINARY, &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << i << ": " << ReadAll(Path("out" + std::to_string(i) + ".txt"));
    }

    const auto lines = JsonLines(jsonl);
    const auto rows = StationRows(station);
    const auto line = LineRows(uri);
    ASSERT_EQ(lines.size(), size_t{kRuns});
    EXPECT_EQ(rows.size(), size_t{kRuns});
    EXPECT_EQ(line.size(), size_t{kRuns});
    std::set<std::string> orders;
    for (const auto& [runId, text] : lines) {
        EXPECT_EQ(rows.count(runId) ? rows.at(runId) : "missing", text);
        EXPECT_EQ(line.count(runId) ? line.at(runId) : "missing", text);
        std::string error;
        const auto m = JsonObject(text, &error);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->at("result"), "ok");
        EXPECT_EQ(m->at("station"), name_);
        EXPECT_EQ(m->at("backend"), "sim");
        EXPECT_TRUE(m->at("dongle_serial").is_null());
        EXPECT_GT(m->at("duration_s").get<double>(), 0.0);
        EXPECT_EQ(m->at("attempt"), 1);
        const size_t at = text.find("\"order\":\"WO-");
        ASSERT_NE(at, std::string::npos) << text;
        orders.insert(text.substr(at, 16));
    }
    EXPECT_EQ(orders.size(), size_t{kRuns}) << "each run keeps its own meta";
    EXPECT_EQ(Waiting(), 0u);
}

TEST_F(RecordCliTest, ServerGoneDuringRunQueuesAndSyncDeliversOnce) {
    if (!test::PostgresInstalled()) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    test::OwnServer server("gone-" + std::to_string(::getpid()));
    ASSERT_TRUE(server.Ok());
    const std::string uri = server.Uri();
    const std::string password = uri.substr(uri.find(':', 13) + 1, 24);

    // The server goes away while the download runs: the run is held still until it is gone.
    bool paused = false;
    const Result run =
        CliProcess(QUILL_CLI_BINARY, dir_.string())
            .RunWatching({"flash", QUILL_SAMPLE_HEX, "--record", uri, "--outbox", Path("outbox.db"),
                          "--station", name_, "--settings", settings_},
                         Sim(), [&](const std::string&, pid_t pid) {
                             if (!paused) {
                                 paused = true;
                                 ::kill(pid, SIGSTOP);
                                 EXPECT_TRUE(server.Pause());
                                 ::kill(pid, SIGCONT);
                             }
                         });
    ASSERT_TRUE(paused);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(Contains(run.err, "warning: the run is not yet on postgresql://quill:****@"))
        << run.err;
    EXPECT_TRUE(Contains(run.err, "1 run waits in the outbox")) << run.err;
    EXPECT_FALSE(Contains(run.err + run.out, password));
    EXPECT_EQ(Waiting(), 1u);

    // While it is away, sync says so and keeps the run.
    Result sync = Cli({"sync", "--record", uri});
    EXPECT_EQ(sync.exitCode, 1);
    EXPECT_FALSE(Contains(sync.err + sync.out, password));
    EXPECT_EQ(Waiting(), 1u);

    ASSERT_TRUE(server.Resume());
    sync = Cli({"sync"}, {{"ORVEL_DONGLE", "sim"}, {"QUILL_RECORD", uri}});
    EXPECT_EQ(sync.exitCode, 0) << sync.err;
    EXPECT_TRUE(Contains(sync.out, "forwarded 1 to postgresql://quill:****@")) << sync.out;
    EXPECT_EQ(Waiting(), 0u);
    sync = Cli({"sync", "--record", uri});
    EXPECT_EQ(sync.exitCode, 0) << sync.err;
    EXPECT_TRUE(Contains(sync.out, "forwarded 0")) << sync.out;
    EXPECT_EQ(Scalar(uri, "SELECT count(*) FROM runs"), "1");
}

// QUILL_RECORD changed while runs wait: sync never sends them to the server named now, and
// forwards each to its own when both are named.
TEST_F(RecordCliTest, SyncForwardsEachRunToItsOwnServer) {
    QUILL_SHARED_SERVER(server);
    test::OwnDatabase a(server, "quill_sync_a_" + std::to_string(::getpid()));
    test::OwnDatabase b(server, "quill_sync_b_" + std::to_string(::getpid()));
    ASSERT_EQ(a.Error() + b.Error(), "");
    for (const std::string* uri : {&a.Uri(), &b.Uri()}) {
        std::string error;
        ASSERT_TRUE(LineDb::Connect(*uri, &error)) << error; // the schema, for the counts
    }
    std::vector<RunRecord> runs;
    for (const std::string* uri : {&a.Uri(), &b.Uri(), &a.Uri()}) {
        runs.push_back(test::SampleRun("2024-05-01T08:00:00.000Z", "ok", "x", std::nullopt, name_));
        ASSERT_FALSE(Commit(runs.back(), {*uri}, Path("outbox.db")).failed);
    }
    const auto count = [](const std::string& uri) {
        return Scalar(uri, "SELECT count(*) FROM runs");
    };
    const std::string password = a.Uri().substr(a.Uri().find(':', 13) + 1, 24);

    // Only the second server named: its run goes, the first server's two wait and sync says so.
    Result sync = Cli({"sync"}, {{"ORVEL_DONGLE", "sim"}, {"QUILL_RECORD", b.Uri()}});
    EXPECT_EQ(sync.exitCode, 1) << sync.err;
    EXPECT_TRUE(Contains(sync.out, "forwarded 1 to ")) << sync.out;
    EXPECT_TRUE(Contains(sync.err, "2 runs wait for postgresql://quill@")) << sync.err;
    EXPECT_FALSE(Contains(sync.out + sync.err, password));
    EXPECT_EQ(count(b.Uri()), "1");
    EXPECT_EQ(count(a.Uri()), "0");
    EXPECT_EQ(Waiting(), 2u);

    // Both named: each takes its own.
    sync = Cli({"sync", "--record", b.Uri(), "--record", a.Uri()});
    EXPECT_EQ(sync.exitCode, 0) << sync.err;
    EXPECT_EQ(count(a.Uri()), "2");
    EXPECT_EQ(count(b.Uri()), "1");
    EXPECT_EQ(Scalar(a.Uri(), "SELECT count(*) FROM runs WHERE run_id = '" + runs[1].runId + "'"),
              "0");
    EXPECT_EQ(Waiting(), 0u);
}

TEST_F(RecordCliTest, HistoryFiltersAndFormats) {
    const std::string db = Path("station.db");
    const std::string bad = Path("bad.hex");
    {
        std::ofstream f(bad);
        f << ":0207F800AABB9A\n:00000001FF\n"; // data at the reserved word: refused
    }
    ASSERT_EQ(Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", db, "--station", "s1"}).exitCode,
              0);
    ASSERT_EQ(Cli({"flash", bad, "-q", "--record", db, "--station", "s1"}).exitCode, 5);
    ASSERT_EQ(Cli({"info", QUILL_SAMPLE_HEX, "-q", "--record", db, "--station", "s2"}).exitCode, 0);
    std::string error;
    const auto info = JsonObject(Cli({"history", "--record", db, "--station", "s2"}).out, &error);
    ASSERT_TRUE(info) << error;
    const std::string sha = info->at("hex_sha256").get<std::string>();
    ASSERT_EQ(sha.size(), 64u);
    const std::string image = info->at("image_sha256").get<std::string>();
    ASSERT_EQ(image.size(), 64u);
    ASSERT_NE(image, sha);

    const struct {
        const char* name;
        std::vector<std::string> args;
        size_t runs;
    } cases[] = {
        {"all", {}, 3},
        {"by hash", {"--hex-sha256", sha}, 2},
        {"by hash in capitals",
         {"--hex-sha256",
          [&] {
              std::string upper = sha;
              for (char& c : upper) {
                  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              }
              return upper;
          }()},
         2},
        {"by image", {"--image-sha256", image}, 2},
        {"by the file's hash as image", {"--image-sha256", sha}, 0},
        {"by result", {"--result", "import refused"}, 1},
        {"by station", {"--station", "s1"}, 2},
        {"since tomorrow", {"--since", "2999-01-01"}, 0},
        {"until tomorrow", {"--until", "2999-01-01T00:00"}, 3},
        {"sim has no dongle", {"--dongle", "FT123"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"history", "--record", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result json = Cli(args);
        EXPECT_EQ(json.exitCode, 0) << c.name << ": " << json.err;
        size_t lines = 0;
        std::istringstream in(json.out);
        for (std::string line; std::getline(in, line); ++lines) {
            std::string error;
            EXPECT_TRUE(JsonObject(line, &error)) << c.name << ": " << error;
        }
        EXPECT_EQ(lines, c.runs) << c.name;
        args.insert(args.end(), {"--format", "csv"});
        const Result csv = Cli(args);
        EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), static_cast<long>(c.runs + 1))
            << c.name;
        EXPECT_EQ(csv.out.rfind("time,tool,program,", 0), 0u) << c.name;
    }

    // A terminal gets the table.
    const Result table = CliProcess(QUILL_CLI_BINARY, dir_.string())
                             .RunOnTerminal({"history", "--record", db}, Sim());
    EXPECT_TRUE(Contains(table.out, "time")) << table.out;
    EXPECT_TRUE(Contains(table.out, "import refused")) << table.out;
    EXPECT_TRUE(Contains(table.out, "3 runs")) << table.out;

    const struct {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } refusals[] = {
        {"no store", {"history"}, 2, "history reads a station database"},
        {"JSON lines", {"history", "--record", Path("x.jsonl")}, 2, "JSON tool"},
        {"missing database", {"history", "--record", Path("none.db")}, 1, "none.db"},
        {"bad time", {"history", "--record", db, "--since", "last week"}, 2, "--since"},
        {"bad hash", {"history", "--record", db, "--hex-sha256", "abc"}, 2, "--hex-sha256"},
        {"filter elsewhere",
         {"flash", QUILL_SAMPLE_HEX, "--result", "ok"},
         2,
         "history, report only"},
        {"bad meta", {"flash", QUILL_SAMPLE_HEX, "--meta", "=x"}, 2, "key=value"},
    };
    for (const auto& c : refusals) {
        const Result r = Cli(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.name << ": " << r.err;
    }
}

// The same runs in the station's database and on the line's server: every filter gives the same
// runs in the same order from both, whatever time zone the station or its server session is in.
TEST_F(RecordCliTest, BothStoresGiveTheSameHistory) {
    QUILL_SHARED_SERVER(server);
    // A database of this test's own on the shared server.
    const std::string dbName = "same_history_" + std::to_string(::getpid());
    const auto admin = [&](const std::string& sql) {
        PGconn* conn = PQconnectdb(server.c_str());
        PGresult* r = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        PQfinish(conn);
        return ok;
    };
    ASSERT_TRUE(admin("CREATE DATABASE " + dbName));
    const size_t slash = server.find("/postgres?");
    ASSERT_NE(slash, std::string::npos) << server;
    const std::string uri = server.substr(0, slash + 1) + dbName + server.substr(slash + 9);
    const std::string db = Path("station.db");

    const std::string sha(64, 'c');
    const auto run = [&](const char* time, const char* id, const char* result, const char* station,
                         std::optional<std::string> serial) {
        RunRecord r = test::SampleRun(time, result, sha, std::move(serial), station);
        r.runId = std::string("00000000-0000-4000-8000-00000000000") + id;
        r.meta = {{"lot", id}};
        return r;
    };
    // Around midnight and 10:00 UTC; runs 4 and 5 share a millisecond and go in out of order.
    const RunRecord runs[] = {
        run("2026-12-15T23:59:59.999Z", "1", "ok", "s1", "A1"),
        run("2026-12-16T00:00:00.000Z", "2", "erase failed", "s1", std::nullopt),
        run("2026-12-16T09:59:59.999Z", "3", "ok", "s2", "B2"),
        run("2026-12-16T10:00:00.000Z", "5", "ok", "s2", "A1"),
        run("2026-12-16T10:00:00.000Z", "4", "ok", "s1", std::nullopt),
        run("2026-12-17T00:00:00.000Z", "6", "erase failed", "s2", "B2"),
    };
    {
        std::string error;
        auto station = StationDb::Open(db, &error);
        ASSERT_TRUE(station) << error;
        auto line = LineDb::Connect(uri, &error);
        ASSERT_TRUE(line) << error;
        for (const RunRecord& r : runs) {
            ASSERT_TRUE(station->Insert(ToFields(r), {}, &error)) << error;
            ASSERT_TRUE(line->Insert(ToFields(r), &error)) << error;
        }
    }
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string ids; // run ids' last digits, in the order history gives them
    } cases[] = {
        {"all", {}, "123456"},
        {"since a date", {"--since", "2026-12-16"}, "23456"},
        {"until a date", {"--until", "2026-12-16"}, "1"},
        {"a day", {"--since", "2026-12-16", "--until", "2026-12-17"}, "2345"},
        {"since a minute", {"--since", "2026-12-16T10:00"}, "456"},
        {"until a minute", {"--until", "2026-12-16 10:00"}, "123"},
        {"since a second, Z", {"--since", "2026-12-16T10:00:00Z"}, "456"},
        {"until a millisecond", {"--until", "2026-12-16T09:59:59.999Z"}, "12"},
        {"since a millisecond", {"--since", "2026-12-15T23:59:59.999"}, "123456"},
        {"result and since", {"--result", "erase failed", "--since", "2026-12-16T00:00"}, "26"},
        {"dongle", {"--dongle", "A1"}, "15"},
        {"dongle by port and until", {"--dongle", "1-B", "--until", "2026-12-17"}, "3"},
        {"station", {"--station", "s1"}, "124"},
        {"hash", {"--hex-sha256", sha}, "123456"},
    };
    // Neither the station's zone nor the server session's moves a bound.
    Env env = Sim();
    env["TZ"] = "Asia/Tokyo";
    env["PGTZ"] = "Asia/Tokyo";
    for (const auto& c : cases) {
        std::string outputs[2];
        for (int s = 0; s < 2; ++s) {
            std::vector<std::string> args = {"history", "--format", "json", "--record",
                                             s ? uri : db};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Result r = Cli(args, env);
            EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
            outputs[s] = r.out;
        }
        EXPECT_EQ(outputs[0], outputs[1]) << c.name;
        std::string want;
        for (const char id : c.ids) {
            const auto it = std::find_if(std::begin(runs), std::end(runs),
                                         [&](const RunRecord& r) { return r.runId.back() == id; });
            want += RecordLine(*it);
        }
        EXPECT_EQ(outputs[0], want) << c.name;
    }
    // The stores themselves take a bound in any of those forms, not only the CLI's.
    {
        ASSERT_EQ(::setenv("PGTZ", "Asia/Tokyo", 1), 0);
        std::string error;
        auto station = StationDb::OpenExisting(db, &error);
        ASSERT_TRUE(station) << error;
        auto line = LineDb::Connect(uri, &error);
        ::unsetenv("PGTZ");
        ASSERT_TRUE(line) << error;
        const Filter filters[] = {{.since = "2026-12-16T10:00"},
                                  {.since = "2026-12-16T10:00:00Z"},
                                  {.until = "2026-12-16 10:00:00.000"}};
        for (const Filter& f : filters) {
            std::string got[2];
            const auto ids = [](std::string* out) {
                return [out](const Fields& fields) {
                    *out += fields[FieldIndex("run_id")].text.back();
                };
            };
            EXPECT_TRUE(station->Query(f, ids(&got[0]), &error)) << error;
            EXPECT_TRUE(line->Query(f, ids(&got[1]), &error)) << error;
            EXPECT_EQ(got[0], f.since ? "456" : "123");
            EXPECT_EQ(got[1], got[0]);
        }
    }
    admin("DROP DATABASE " + dbName);
}

TEST_F(RecordCliTest, FailingStoreLeavesTheResultAndNamesTheStore) {
    const std::string notDb = Path("notes.db");
    {
        std::ofstream f(notDb);
        f << "not a database\n";
    }
    const std::string secret = "s3cr3t-PW";
    const std::string good = Path("good.jsonl");
    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", notDb, "--record",
                          "postgresql://line:" + secret + "@127.0.0.1:1/runs", "--outbox",
                          Path("plain.db") + "/under/outbox.db", "--record", good});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "the station database " + notDb)) << r.err;
    EXPECT_TRUE(Contains(r.err, "postgresql://line:****@127.0.0.1:1/runs")) << r.err;
    EXPECT_FALSE(Contains(r.err + r.out, secret)) << r.err;
    const auto lines = JsonLines(good);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Contains(lines.begin()->second, "\"result\":\"ok\"")) << lines.begin()->second;
    EXPECT_EQ(ReadAll(notDb), "not a database\n");

    // A failed download stays its own failure.
    const Result noTarget =
        Cli({"connect", "--record", notDb}, {{"ORVEL_DONGLE", "sim"}, {"ORVEL_SIM_VARIANT", "7"}});
    EXPECT_NE(noTarget.exitCode, 0);
    EXPECT_NE(noTarget.exitCode, 1) << noTarget.err;
}

// The result event's exit code is the run's, and its result word and the record in it say the
// same: a good run that a store could not take is "record failed", 1, in all four places.
TEST_F(RecordCliTest, TheResultEventSaysTheRunsExitCodeAndItsWord) {
    const std::string notDb = Path("notes.db");
    {
        std::ofstream f(notDb);
        f << "not a database\n";
    }
    const struct {
        const char* name;
        std::vector<std::string> stores;
        Env env;
        int code;
        const char* word;
        std::vector<std::string> did;
    } cases[] = {
        {"good", {Path("good.jsonl")}, Sim(), 0, "ok", {"written"}},
        {"a store failed",
         {notDb, Path("kept.jsonl")},
         Sim(),
         1,
         "record failed",
         {"failed", "written"}},
        {"no target",
         {Path("none.jsonl")},
         {{"ORVEL_DONGLE", "sim"}, {"ORVEL_SIM_VARIANT", "7"}},
         4,
         "no target",
         {"written"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"flash", QUILL_SAMPLE_HEX, "--json"};
        for (const std::string& store : c.stores) {
            args.insert(args.end(), {"--record", store});
        }
        const Result r = Cli(args, c.env);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        std::optional<nlohmann::ordered_json> result;
        std::istringstream events(r.out);
        for (std::string line; std::getline(events, line);) {
            std::string error;
            const auto event = JsonObject(line, &error);
            ASSERT_TRUE(event) << error << "\n" << line;
            if (event->at("event") == "result") {
                result = event;
            }
        }
        ASSERT_TRUE(result) << r.out;
        EXPECT_EQ(result->at("exit_code"), c.code);
        EXPECT_EQ(result->at("record").at("exit_code"), c.code);
        EXPECT_EQ(result->at("result"), c.word);
        EXPECT_EQ(result->at("record").at("result"), c.word);
        std::vector<std::string> did;
        for (const auto& store : result->at("stores")) {
            did.push_back(store.at("did").get<std::string>());
        }
        EXPECT_EQ(did, c.did);
    }
    // The store that took the good run keeps it as committed.
    const auto kept = JsonLines(Path("kept.jsonl"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(Contains(kept.begin()->second, "\"result\":\"ok\"")) << kept.begin()->second;
}

// The result event tells a rack's script what became of the record in each store: on the server
// at once, queued for a server that cannot be reached, written to a file.
TEST_F(RecordCliTest, TheResultEventSaysWhatEachStoreDid) {
    QUILL_SHARED_SERVER(uri);
    const std::string file = Path("runs.jsonl");
    const std::string away = "postgresql://line:pw@127.0.0.1:1/runs";
    // A run waits in the outbox for one server only: a second one is refused, not told it has it.
    const Result two =
        Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", uri, "--record", away, "--record", file});
    EXPECT_EQ(two.exitCode, 2) << two.err;
    EXPECT_TRUE(Contains(two.err, "--record names two line servers")) << two.err;
    EXPECT_FALSE(fs::exists(file));

    std::map<std::string, std::vector<std::string>> did;
    for (const std::string& server : {uri, away}) {
        const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "--json", "--station", name_, "--record",
                              server, "--record", file});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::optional<nlohmann::ordered_json> result;
        std::istringstream events(r.out);
        for (std::string line; std::getline(events, line);) {
            std::string error;
            const auto event = JsonObject(line, &error);
            ASSERT_TRUE(event) << error << "\n" << line;
            if (event->at("event") == "result") {
                result = event;
            }
        }
        ASSERT_TRUE(result) << r.out;
        for (const auto& store : result->at("stores")) {
            did[server].push_back(store.at("did").get<std::string>());
        }
    }
    EXPECT_EQ(did[uri], (std::vector<std::string>{"sent", "written"}));
    EXPECT_EQ(did[away], (std::vector<std::string>{"queued", "written"}));
    EXPECT_EQ(LineRows(uri).size(), 1u);
    EXPECT_EQ(Waiting(), 1u); // the unreachable server's run
}

// libpq's key=value form names the line's server as a URI does, for recording and for history; it
// never becomes the name of a file, and one libpq cannot read is refused with its password masked.
TEST_F(RecordCliTest, KeywordConnectionStringsNameTheServer) {
    QUILL_SHARED_SERVER(uri);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(uri, m, std::regex("://quill:([^@]+)@127\\.0\\.0\\.1:([0-9]+)/")));
    const std::string password = m[1].str();
    const std::string conn = "host=127.0.0.1 port=" + m[2].str() + " user=quill password='" +
                             password + "' dbname=postgres sslmode=disable";
    const std::string broken = "host=127.0.0.1 password='" + password + " and no end";

    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--station", name_, "--record", conn});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LineRows(uri).size(), 1u);
    const Result h = Cli({"history", "--station", name_, "--format", "json"},
                         {{"ORVEL_DONGLE", "sim"}, {"QUILL_RECORD", conn}});
    EXPECT_EQ(h.exitCode, 0) << h.err;
    EXPECT_EQ(std::count(h.out.begin(), h.out.end(), '\n'), 1) << h.out;
    const Result bad = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", broken});
    EXPECT_EQ(bad.exitCode, 1) << bad.err;
    EXPECT_TRUE(Contains(bad.err, "host=127.0.0.1 password=**** is not a connection string"))
        << bad.err;
    EXPECT_EQ(Waiting(), 0u);
    for (const Result* each : {&r, &h, &bad}) {
        EXPECT_FALSE(Contains(each->out + each->err, password)) << each->err;
    }
    for (const std::string& name : {conn, broken}) {
        const fs::path file = fs::current_path() / name;
        EXPECT_FALSE(fs::exists(file)) << "a file named after the connection string";
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

// sync without a named server: a run whose connection needed no password goes by the outbox's key
// (the password from libpq's own sources), one whose connection held a password waits for it to
// be named, and runs queued before the outbox kept each run's server wait for theirs, said so,
// never taken by the first server the outbox lists.
TEST_F(RecordCliTest, SyncWithoutANamedServerForwardsOnlyWhatItCan) {
    QUILL_SHARED_SERVER(uri);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(uri, m, std::regex("://quill:([^@]+)@127\\.0\\.0\\.1:([0-9]+)/")));
    const std::string password = m[1].str();
    const std::string noPassword =
        "postgresql://quill@127.0.0.1:" + m[2].str() + "/postgres?sslmode=disable";
    Env withPgPassword = Sim();
    withPgPassword.emplace("PGPASSWORD", password);
    Env without = Sim();
    without.emplace("PGPASSWORD", std::nullopt);
    without.emplace("PGPASSFILE", Path("none"));
    const auto flash = [&](const std::string& store) {
        return Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--station", name_, "--record", store},
                   without);
    };
    EXPECT_TRUE(Contains(flash(noPassword).err, "1 run waits")) << "no password reached it";
    EXPECT_TRUE(Contains(flash("postgresql://quill:secret@127.0.0.1:1/postgres").err, "waits"));
    EXPECT_TRUE(Contains(flash("postgresql://quill@127.0.0.1:1/early").err, "waits"));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(Path("outbox.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE pending SET server = NULL WHERE server LIKE '%/early'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_EQ(Waiting(), 3u);

    const Result sync = Cli({"sync"}, withPgPassword);
    EXPECT_EQ(sync.exitCode, 1) << sync.err;
    EXPECT_TRUE(Contains(sync.out, "forwarded 1 to " + noPassword)) << sync.out;
    EXPECT_TRUE(Contains(sync.err, "1 run waits for postgresql://quill@127.0.0.1:1/postgres, "
                                   "whose password the outbox does not keep"))
        << sync.err;
    EXPECT_TRUE(Contains(sync.err, "1 run waits in " + Path("outbox.db") +
                                       " from before the outbox kept each run's server: they "
                                       "stay there"))
        << sync.err;
    EXPECT_FALSE(Contains(sync.out + sync.err, "secret")) << sync.err;
    EXPECT_EQ(Waiting(), 2u);
    std::string error;
    auto box = StationDb::Open(Path("outbox.db"), &error);
    ASSERT_TRUE(box) << error;
    size_t unfiled = 0;
    ASSERT_TRUE(box->PendingCount("", true, &unfiled, &error)) << error;
    EXPECT_EQ(unfiled, 1u) << "the early run waits for its own server";
}

} // namespace
} // namespace quill::records
