// What history and report write, and when they stop, through the built quillmark-cli: CSV cells
// a spreadsheet opens as text, an answer that cannot be written as a failure, a stop that ends
// them (and a run whose reader stopped taking its output), a station database the user may only
// read.
#include "records/Stores.h"
#include "records/report/Report.h"

#include "CliFolder.h"
#include "SampleRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <filesystem>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace quill::records {
namespace {

namespace fs = std::filesystem;
using cli::test::Env;
using cli::test::ReadAll;
using cli::test::Result;
using test::Contains;
using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// The rows of a CSV text as RFC 4180 reads them (CRLF between rows, line ends inside quotes kept);
// a broken quote fails the test.
Rows ReadCsv(const std::string& text) {
    Rows rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string& cell = rows.back().back();
        if (quoted) {
            if (c != '"') {
                cell.push_back(c);
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                cell.push_back('"');
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            rows.emplace_back(1);
        } else {
            EXPECT_NE(c, '"') << "a quote inside an unquoted cell at " << i;
            cell.push_back(c);
        }
    }
    EXPECT_FALSE(quoted) << "an open quote at the end";
    if (rows.back().size() == 1 && rows.back()[0].empty()) {
        rows.pop_back(); // after the last line end
    }
    return rows;
}

// What a spreadsheet would take for a formula.
const char* const kFormulas[] = {"=1+2", "+SUM(A1)", "-2+3", "@A1", "\tcalc", "\rcalc"};

// Runs `sql` on the SQLite database `path`.
void Sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << "\n"
        << sql;
    sqlite3_free(message);
    sqlite3_close(db);
}

// The tool's exit status once it ended, or -1 when it was still running at `deadline` (it is
// killed then).
int WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// Whether the process `pid` holds `path` open.
bool Holds(pid_t pid, const std::string& path) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(fd.path(), ec) == fs::path(path)) {
            return true;
        }
    }
    return false;
}

// Whether this process may write a file that is read-only to it (root with CAP_DAC_OVERRIDE).
bool WritesReadOnlyFiles(const std::string& dir) {
    const std::string probe = dir + "/read_only_probe";
    const int made = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (made < 0) {
        return false;
    }
    ::close(made);
    const int fd = ::open(probe.c_str(), O_WRONLY);
    if (fd >= 0) {
        ::close(fd);
    }
    ::unlink(probe.c_str());
    return fd >= 0;
}

class OutputCliTest : public test::CliFolderTest {
  protected:
    OutputCliTest() : CliFolderTest("quill_output_" + test::TestTag()) {}

    static Env Clean() { return {{"QUILL_RECORD", std::nullopt}, {"ORVEL_DONGLE", "sim"}}; }

    std::vector<std::string> Args(std::vector<std::string> args) const {
        args.insert(args.end(),
                    {"--outbox", Path("outbox.db"), "--settings", Path("Quillmark.ini")});
        return args;
    }

    Result Cli(const std::vector<std::string>& args) const { return RunCli(args, Clean()); }

    // The tool with its standard output on `out` and standard error to stderr.txt; its pid.
    pid_t Start(const std::vector<std::string>& args, int out, int err = -1,
                Env env = Clean()) const {
        const std::vector<std::string> all = Args(args);
        const std::string errPath = Path("stderr.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out, 1);
            const int errFd =
                err >= 0 ? err : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(errFd, 2);
            for (const auto& [name, value] : env) {
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
            }
            std::vector<char*> argv{const_cast<char*>(QUILL_CLI_BINARY)};
            for (const std::string& a : all) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::chdir(dir_.c_str());
            ::execv(QUILL_CLI_BINARY, argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // `count` downloads at stations named by `station`, committed as the tool commits them.
    void CommitRuns(const std::string& db, int count,
                    const std::function<std::string(int)>& station) const {
        for (int i = 0; i < count; ++i) {
            char time[32];
            std::snprintf(time, sizeof time, "2026-03-02T%02d:%02d:%02d.000Z", i / 3600 % 24,
                          i / 60 % 60, i % 60);
            RunRecord run = test::SampleRun(time, i % 4 == 3 ? "erase failed" : "ok",
                                            std::string(64, "0123456789abcdef"[i % 16]),
                                            std::nullopt, station(i));
            if (i % 4 == 3) {
                run.failedStep = "erase";
            }
            const Delivery d = Commit(run, {db}, Path("outbox.db"));
            ASSERT_FALSE(d.failed) << (d.lines.empty() ? "" : d.lines.front());
        }
    }
};

// Cells a spreadsheet would run as formulas come out as text, with a leading quote; a zero byte
// neither ends the line nor the cell; every row has the header's cells.
TEST_F(OutputCliTest, CsvCellsStayTextAndWhole) {
    const std::string db = Path("station.db");
    CommitRuns(db, static_cast<int>(std::size(kFormulas)),
               [](int i) { return std::string(kFormulas[i]); });
    // Only a database written by other hands holds a zero byte: the stores never write one.
    Sql(db, "UPDATE runs SET message = CAST(X'6265003D666F7265' AS TEXT), "
            "hex_file = '=HYPERLINK(\"http://x\")', failed_step = '@step' WHERE station = '@A1';"
            "UPDATE runs SET duration_s = 9e999 WHERE station = '-2+3'");

    const Result history = Cli({"history", "--record", db, "--format", "csv"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    const Rows runs = ReadCsv(history.out);
    ASSERT_EQ(runs.size(), std::size(kFormulas) + 1) << history.out;
    const auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(runs[0].begin(), runs[0].end(), name) -
                                   runs[0].begin());
    };
    std::set<std::string> stations;
    for (size_t r = 1; r < runs.size(); ++r) {
        ASSERT_EQ(runs[r].size(), runs[0].size()) << r;
        stations.insert(runs[r][column("station")]);
        if (runs[r][column("station")] == "'@A1") {
            EXPECT_EQ(runs[r][column("message")], "be\xEF\xBF\xBD=fore");
            EXPECT_EQ(runs[r][column("hex_file")], "'=HYPERLINK(\"http://x\")");
            EXPECT_EQ(runs[r][column("failed_step")], "'@step");
        }
        // The tool's own numbers stay numbers; one that is none is left empty, as JSON's null.
        EXPECT_EQ(runs[r][column("duration_s")],
                  runs[r][column("station")] == "'-2+3" ? "" : "1.500");
    }
    std::set<std::string> quoted;
    for (const char* formula : kFormulas) {
        quoted.insert(std::string("'") + formula);
    }
    EXPECT_EQ(stations, quoted);

    const Result report = Cli({"report", "--record", db, "--by", "station", "--format", "csv"});
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const Rows groups = ReadCsv(report.out);
    ASSERT_EQ(groups.size(), std::size(kFormulas) + 2) << report.out;
    std::set<std::string> keys;
    for (size_t r = 1; r < groups.size(); ++r) {
        ASSERT_EQ(groups[r].size(), groups[0].size()) << r;
        if (groups[r][0] == "station") {
            keys.insert(groups[r][1]);
        }
    }
    EXPECT_EQ(keys, quoted);
    // The infinite duration is left out of the figures, and the report says so.
    EXPECT_TRUE(Contains(report.err, NotFiniteNote(1))) << report.err;
    const size_t timed = static_cast<size_t>(
        std::find(groups[0].begin(), groups[0].end(), "timed_runs") - groups[0].begin());
    ASSERT_LT(timed, groups[0].size());
    EXPECT_EQ(groups.back()[0], "total");
    EXPECT_EQ(groups.back()[timed], std::to_string(std::size(kFormulas) - 1));
    EXPECT_TRUE(std::find(groups[0].begin(), groups[0].end(), "failed_step @step") !=
                groups[0].end())
        << report.out;
}

// An answer that cannot be written whole (a full disk, a reader gone) is a failure, said in a
// line, never exit 0 with a page cut short.
TEST_F(OutputCliTest, AnAnswerThatCannotBeWrittenFailsTheCommand) {
    const std::string db = Path("station.db");
    CommitRuns(db, 40, [](int i) { return "st-" + std::to_string(i % 3); });
    const std::vector<std::vector<std::string>> commands = {
        {"history", "--format", "csv"},   {"history", "--format", "json"},
        {"history", "--format", "table"}, {"history", "--json"},
        {"report", "--format", "json"},   {"report", "--format", "csv"},
        {"report", "--format", "html"},   {"report", "--format", "table", "--by", "day"},
        {"info", QUILL_SAMPLE_HEX},       {"info", QUILL_SAMPLE_HEX, "--json"},
    };
    for (std::vector<std::string> args : commands) {
        std::string name;
        for (const std::string& arg : args) {
            name += (name.empty() ? "" : " ") + arg;
        }
        if (args[0] != "info") {
            args.insert(args.begin() + 1, {"--record", db});
        }
        for (const bool full : {true, false}) {
            SCOPED_TRACE(name + (full ? " to /dev/full" : " to a closed pipe"));
            int out = -1, ends[2] = {-1, -1};
            if (full) {
                out = ::open("/dev/full", O_WRONLY);
            } else {
                ASSERT_EQ(::pipe(ends), 0);
                ::close(ends[0]); // the reader went away before the first byte
                out = ends[1];
            }
            ASSERT_GE(out, 0);
            const pid_t pid = Start(args, out);
            ::close(out);
            const int code =
                WaitUntil(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
            const std::string err = ReadAll(Path("stderr.txt"));
            EXPECT_EQ(code, 1) << err;
            EXPECT_TRUE(Contains(err, std::string("standard output could not be written (") +
                                          (full ? "No space left on device" : "Broken pipe") +
                                          "); the output is incomplete"))
                << err;
        }
    }
}

// SIGINT, SIGTERM and SIGHUP end history and report at once with 130, whether they wait for a
// station database (a writer's lock), for the line's server, or for a reader of their output that
// stopped taking it.
TEST_F(OutputCliTest, AStopEndsHistoryAndReport) {
    const std::string db = Path("station.db");
    CommitRuns(db, 400, [](int i) { return "st-" + std::to_string(i % 3); });
    // A rollback journal, so a writer's lock keeps a reader waiting (in WAL it never would).
    Sql(db, "PRAGMA journal_mode=DELETE");
    // A server that takes the connection and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string server =
        "postgresql://line:pw@127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/runs";
    enum class Wait { Lock, Server, Reader };
    const struct {
        std::vector<std::string> args;
        Wait wait;
        int signal;
    } cases[] = {
        {{"history", "--format", "csv"}, Wait::Lock, SIGINT},
        {{"report", "--format", "json"}, Wait::Lock, SIGTERM},
        {{"report", "--by", "day"}, Wait::Lock, SIGHUP},
        {{"history", "--format", "csv"}, Wait::Server, SIGTERM},
        {{"report", "--format", "json"}, Wait::Server, SIGINT},
        {{"history", "--format", "csv"}, Wait::Reader, SIGTERM},
        {{"history", "--json"}, Wait::Reader, SIGHUP},
        {{"history", "--format", "json"}, Wait::Reader, SIGINT},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, {"--record", c.wait == Wait::Server ? server : db});
        SCOPED_TRACE(args[0] + " " + args[3] + " waiting for " +
                     (c.wait == Wait::Lock     ? "a lock"
                      : c.wait == Wait::Server ? "the server"
                                               : "its reader") +
                     ", signal " + std::to_string(c.signal));
        sqlite3* holder = nullptr;
        if (c.wait == Wait::Lock) {
            ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::fcntl(ends[0], F_SETPIPE_SZ, 4096);
        const pid_t pid = Start(args, ends[1]);
        ::close(ends[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The signal once the tool waits: it holds the database open, its connection reached
        // the server, or its output's pipe is full.
        int connection = -1, queued = 0;
        bool waiting = false;
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            switch (c.wait) {
            case Wait::Lock:
                waiting = Holds(pid, db);
                break;
            case Wait::Server:
                waiting = (connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;
                break;
            case Wait::Reader:
                waiting = ::ioctl(ends[0], FIONREAD, &queued) == 0 && queued >= 4096;
                break;
            }
        }
        ASSERT_TRUE(waiting);
        ::kill(pid, c.signal);
        // Within a second or two, not after the lock's 30 s, the server's 10 s, or never.
        const int code = WaitUntil(pid, std::chrono::steady_clock::now() + std::chrono::seconds(3));
        ::close(ends[0]);
        ::close(connection);
        sqlite3_close(holder);
        const std::string err = ReadAll(Path("stderr.txt"));
        EXPECT_EQ(code, 130) << err;
        EXPECT_TRUE(Contains(err, args[0] + " aborted; what it wrote is incomplete")) << err;
    }
    ::close(listener);
}

// A station database the user may read but not write (a read-only mount, an auditor's copy) is
// read as it is, and left as it was: alone, or with the -wal and -shm files a reader left.
TEST_F(OutputCliTest, ReadOnlyStationDatabaseIsRead) {
    if (WritesReadOnlyFiles(dir_.string())) {
        ASSERT_EQ(std::getenv("QUILL_READ_ONLY_RUN"), nullptr) << "the read-only run cannot skip";
        GTEST_SKIP() << "this process writes read-only files (root)";
    }
    for (const bool sideFiles : {false, true}) {
        SCOPED_TRACE(sideFiles ? "with its -wal and -shm" : "alone");
        const fs::path folder = dir_ / (sideFiles ? "copy" : "audit");
        fs::create_directories(folder);
        const std::string db = (folder / "station.db").string();
        // The last writer to close removes the -wal and -shm files; a reader leaves them.
        CommitRuns(db, 12, [](int i) { return "st-" + std::to_string(i % 2); });
        if (sideFiles) {
            ASSERT_EQ(Cli({"history", "--record", db}).exitCode, 0);
        }
        std::set<std::string> before;
        for (const auto& f : fs::directory_iterator(folder)) {
            before.insert(f.path().filename().string());
            fs::permissions(f.path(), fs::perms::owner_read | fs::perms::group_read);
        }
        ASSERT_EQ(before.size(), sideFiles ? 3u : 1u);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        const Result history = Cli({"history", "--record", db, "--format", "csv"});
        const Result report =
            Cli({"report", "--record", db, "--by", "station", "--format", "json"});
        std::set<std::string> after;
        for (const auto& f : fs::directory_iterator(folder)) {
            after.insert(f.path().filename().string());
        }
        fs::permissions(folder, fs::perms::owner_all);
        EXPECT_EQ(after, before);
        EXPECT_EQ(history.exitCode, 0) << history.err;
        EXPECT_EQ(std::count(history.out.begin(), history.out.end(), '\n'), 13) << history.out;
        ASSERT_EQ(report.exitCode, 0) << report.err;
        const Json figures = Json::parse(report.out, nullptr, false);
        ASSERT_TRUE(figures.is_object()) << report.out;
        EXPECT_EQ(figures.at("total").at("runs"), 12);
        EXPECT_EQ(figures.at("groups").size(), 2u);
    }
}

// A download whose output no one reads any more (`--trace | a reader that stopped`) still ends on
// SIGTERM, at once and with its record.
TEST_F(OutputCliTest, AStopEndsARunWhoseReaderStopped) {
    const std::string record = Path("runs.jsonl");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
    Env env = Clean();
    env["ORVEL_SIM_FLASH"] = Path("flash.bin");
    // Both streams into the pipe, as `2>&1 |` puts them.
    const pid_t pid =
        Start({"flash", QUILL_SAMPLE_HEX, "--trace", "--record", record}, ends[1], ends[1], env);
    ::close(ends[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The trace of the download is more than a pipe holds: the run stops in the middle, the
    // pipe full (its last page may keep some room) and nothing more coming.
    int queued = 0, before = -1, still = 0;
    while (std::chrono::steady_clock::now() < deadline && still < 15) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        before = queued;
        ASSERT_EQ(::ioctl(ends[0], FIONREAD, &queued), 0);
        still = queued == before && queued >= capacity - 8192 ? still + 1 : 0;
    }
    ASSERT_EQ(still, 15) << "the trace did not fill the pipe: " << queued;
    ::kill(pid, SIGTERM);
    const int code = WaitUntil(pid, std::chrono::steady_clock::now() + std::chrono::seconds(3));
    ::close(ends[0]);
    EXPECT_EQ(code, 130);
    const std::string line = ReadAll(record);
    EXPECT_TRUE(Contains(line, "\"result\":\"aborted\"")) << line;
    EXPECT_TRUE(Contains(line, "\"exit_code\":130")) << line;
}

} // namespace
} // namespace quill::records
