// The line's PostgreSQL server, a real one: runs stored once by run id, a lost acknowledgement
// that leaves no duplicate after the retry, and passwords that never reach a message.
#include "records/line/LineDb.h"
#include "records/StationDb.h"
#include "records/Stores.h"

#include "PgServer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quill::records {
namespace {

namespace fs = std::filesystem;
using test::Exec;
using test::OwnDatabase;
using test::Scalar;

// Relays one connection at a time between libpq and the server. Armed, it swallows the server's
// answer to the next INSERT and cuts both sides: the row is committed, the client never hears so.
class AckCutter {
  public:
    explicit AckCutter(int serverPort) : serverPort_(serverPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listen_, 4) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
        thread_ = std::thread([this] { Serve(); });
    }
    ~AckCutter() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }
    void Arm() { armed_ = true; }
    bool Cut() const { return cut_; }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(serverPort_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                Relay(client, server);
            }
            ::close(server);
            ::close(client);
        }
    }

    void Relay(int client, int server) {
        char buffer[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) {
                continue;
            }
            for (int side = 0; side < 2; ++side) {
                if ((p[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t got = ::read(p[side].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    return;
                }
                const std::string_view bytes(buffer, static_cast<size_t>(got));
                if (side == 1 && armed_ && bytes.find("INSERT 0 ") != std::string_view::npos) {
                    armed_ = false;
                    cut_ = true;
                    return;
                }
                const int to = side == 0 ? server : client;
                if (::write(to, buffer, static_cast<size_t>(got)) != got) {
                    return;
                }
            }
        }
    }

    int serverPort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> armed_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

std::string WithPort(const std::string& uri, int port) {
    return std::regex_replace(uri, std::regex("@127\\.0\\.0\\.1:[0-9]+/"),
                              "@127.0.0.1:" + std::to_string(port) + "/");
}

int PortOf(const std::string& uri) {
    std::smatch m;
    return std::regex_search(uri, m, std::regex("@127\\.0\\.0\\.1:([0-9]+)/"))
               ? std::stoi(m[1].str())
               : 0;
}

// A server that takes connections and never says a word.
class SilentServer {
  public:
    SilentServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(listen_, 8) == 0 &&
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }
    ~SilentServer() { ::close(listen_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return port_; }

  private:
    int listen_ = -1;
    int port_ = 0;
};

// QUILL_SERVER_TIMEOUT for one test.
class ServerTimeout {
  public:
    explicit ServerTimeout(const char* seconds) { ::setenv("QUILL_SERVER_TIMEOUT", seconds, 1); }
    ~ServerTimeout() { ::unsetenv("QUILL_SERVER_TIMEOUT"); }
    ServerTimeout(const ServerTimeout&) = delete;
    ServerTimeout& operator=(const ServerTimeout&) = delete;
};

// The run's row inserted by another session that has not committed: the server makes every
// other INSERT of that run id wait for it, as a lock held on the line's server does.
class HeldRow {
  public:
    HeldRow(const std::string& uri, const std::string& runId) : conn_(PQconnectdb(uri.c_str())) {
        ok_ = PQstatus(conn_) == CONNECTION_OK && Exec("BEGIN") &&
              Exec("INSERT INTO runs (run_id, time, result, station, attempt) VALUES ('" + runId +
                   "', now(), 'held', 'held', 1)");
    }
    ~HeldRow() { PQfinish(conn_); }
    HeldRow(const HeldRow&) = delete;
    HeldRow& operator=(const HeldRow&) = delete;
    bool Ok() const { return ok_; }
    void Release() { Exec("ROLLBACK"); }

  private:
    bool Exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    }
    PGconn* conn_;
    bool ok_ = false;
};

// A call that may wait on the server: its result, or nothing when it was still waiting after a
// minute (far past every limit the tests set).
template <typename Call> auto Within(Call call) {
    auto future = std::async(std::launch::async, call);
    using Result = decltype(future.get());
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        return std::make_pair(std::optional<Result>(), std::move(future));
    }
    return std::make_pair(std::optional<Result>(future.get()), std::move(future));
}

class LineDbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string(test->name()) + "-" + std::to_string(::getpid());
        dir_ = fs::temp_directory_path() / ("quill_line_" + name_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    RunRecord Run() const {
        RunRecord r;
        r.time = "2024-05-01T12:34:56.789Z";
        r.tool = "quillmark-cli 1.0.0";
        r.program = "Orvel 1.05 \xB4";
        r.command = "flash";
        r.backend = "sim";
        r.hexSha256 = std::string(64, 'c');
        r.importedBytes = 4612;
        r.variant = '0';
        r.result = "ok";
        r.runId = NewRunId();
        r.station = name_; // each test's runs apart on the shared server
        r.durationS = 3.25;
        r.meta = {{"op", "anna"}, {"order", "WO-17"}}; // in the server's key order
        return r;
    }

    std::string Count(const std::string& uri, const RunRecord& r) const {
        return Scalar(uri, "SELECT count(*) FROM runs WHERE run_id = '" + r.runId + "'");
    }

    std::string name_;
    fs::path dir_;
};

// Every form libpq takes a credential in: the URI's user information (reserved characters
// unencoded, too), its parameters (names percent-encoded, too), key=value strings with quoted
// values, and strings libpq would refuse part way through.
TEST(MaskTest, PasswordsNeverShow) {
    const struct {
        const char* conn;
        const char* masked;
        const char* secret; // must show nowhere, the masked form and libpq-like messages alike
    } cases[] = {
        {"postgresql://line:pw@db.example:5432/runs", "postgresql://line:****@db.example:5432/runs",
         "pw"},
        {"postgres://line@db/runs", "postgres://line@db/runs", nullptr},
        {"postgresql://db/runs?user=line&password=pw&sslmode=require",
         "postgresql://db/runs?user=line&password=****&sslmode=require", "pw"},
        {"postgresql://line:p@ss/w:rd@db/runs", "postgresql://line:****@db/runs", "p@ss/w:rd"},
        {"postgresql://line:p%40ss@db/runs?password=other",
         "postgresql://line:****@db/runs?password=****", "p@ss"},
        {"postgresql://db", "postgresql://db", nullptr},
        {"postgresql://line:se?cr&et@db:5432/runs?sslmode=require",
         "postgresql://line:****@db:5432/runs?sslmode=require", "se?cr&et"},
        {"postgresql://line:x?y@db", "postgresql://line:****@db", "x?y"},
        {"postgresql://db/runs?sslmode=verify-full&sslpassword=keypw",
         "postgresql://db/runs?sslmode=verify-full&sslpassword=****", "keypw"},
        {"postgresql://db/runs?pass%77ord=enc", "postgresql://db/runs?pass%77ord=****", "enc"},
        {"POSTGRESQL://line:Up@db/runs", "POSTGRESQL://line:****@db/runs", "Up"},
        {"postgresql://db:5432/runs?user=me@corp", "postgresql://db:5432/runs?user=me@corp",
         nullptr},
        {"postgresql://line:twice@db/runs?application_name=twice",
         "postgresql://line:****@db/runs?application_name=****", "twice"},
        {"host=db user=line password=pw dbname=runs", "host=db user=line password=**** dbname=runs",
         "pw"},
        {"host=db password = 'two words \\' quote' sslpassword=kp",
         "host=db password = **** sslpassword=****", "two words ' quote"},
        {"host=db password='unterminated and more", "host=db password=****",
         "unterminated and more"},
        {"host=db password=half secret=yes", "host=db password=**** ****", "secret"},
        {"host=db password=pw dangling", "host=db password=**** ****", "dangling"},
        // A one-letter password: masked where it stands as a value, never inside a word.
        {"host=p user=line password=p", "host=**** user=line password=****", nullptr},
    };
    for (const auto& c : cases) {
        const std::string masked = MaskConnection(c.conn);
        EXPECT_EQ(masked, c.masked) << c.conn;
        if (c.secret != nullptr) {
            EXPECT_EQ(masked.find(c.secret), std::string::npos) << c.conn;
            const std::string said = ScrubSecrets(
                std::string("could not connect: \"") + c.secret + "\" was refused", c.conn);
            EXPECT_EQ(said.find(c.secret), std::string::npos) << c.conn << ": " << said;
        }
    }
}

// A message keeps its own words: only where it echoes what libpq read (in double quotes) or the
// connection string whole is a password masked, so a short one does not show by the holes it makes.
TEST(MaskTest, MessagesKeepTheirOwnWords) {
    const struct {
        const char* conn;
        const char* message;
        const char* said;
    } cases[] = {
        {"postgresql://line:e@db/runs",
         "connection to server at \"db\" (10.0.0.1), port 5432 failed: Connection refused",
         "connection to server at \"db\" (10.0.0.1), port 5432 failed: Connection refused"},
        {"postgresql://line:refused@db/runs", "port 5432 failed: Connection refused",
         "port 5432 failed: Connection refused"},
        {"host=db password=on", "FATAL:  password authentication failed for user \"line\"",
         "FATAL:  password authentication failed for user \"line\""},
        {"host=db password=pw dangling",
         "missing \"=\" after \"dangling\" in connection info string",
         "missing \"=\" after \"****\" in connection info string"},
        {"postgresql://line:e@db/runs", "invalid URI: \"postgresql://line:e@db/runs",
         "invalid URI: \"postgresql://line:****@db/runs"},
        {"postgresql://line:e@db/runs", "cannot use postgresql://line:e@db/runs here",
         "cannot use postgresql://line:****@db/runs here"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScrubSecrets(c.message, c.conn), c.said) << c.conn;
    }
}

TEST_F(LineDbTest, RunsAreStoredOnceAndReadBackWhole) {
    QUILL_SHARED_SERVER(uri);
    std::string error;
    auto line = LineDb::Connect(uri, &error);
    ASSERT_TRUE(line) << error;
    const RunRecord r = Run();
    ASSERT_TRUE(line->Insert(ToFields(r), &error)) << error;
    ASSERT_TRUE(line->Insert(ToFields(r), &error)) << error;
    EXPECT_EQ(Count(uri, r), "1");
    std::vector<std::string> lines;
    Filter filter;
    filter.station = name_;
    ASSERT_TRUE(line->Query(
        filter, [&](const Fields& f) { lines.push_back(JsonLine(f)); }, &error))
        << error;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], RecordLine(r));
}

TEST_F(LineDbTest, LostAcknowledgementLeavesNoDuplicate) {
    QUILL_SHARED_SERVER(uri);
    AckCutter cutter(PortOf(uri));
    ASSERT_NE(cutter.Port(), 0);
    const std::string viaCutter = WithPort(uri, cutter.Port());
    const std::string outbox = (dir_ / "outbox.db").string();
    const RunRecord r = Run();
    // The cut must fall on the INSERT's answer, not on the schema's creation by a first station.
    std::string schemaError;
    ASSERT_TRUE(LineDb::Connect(uri, &schemaError)) << schemaError;

    cutter.Arm();
    const Delivery first = Deliver(r, {viaCutter}, outbox);
    ASSERT_TRUE(cutter.Cut());
    EXPECT_FALSE(first.failed) << "a run queued in the outbox is recorded";
    ASSERT_EQ(first.lines.size(), 1u);
    EXPECT_NE(first.lines[0].find("1 run waits in the outbox"), std::string::npos)
        << first.lines[0];
    EXPECT_EQ(Count(uri, r), "1") << "the server committed the row before the cut";

    // The next forward offers the same run again.
    std::string error;
    auto db = StationDb::Open(outbox, &error);
    ASSERT_TRUE(db) << error;
    const Forwarding retry = Forward(*db, viaCutter);
    EXPECT_TRUE(retry.reached) << retry.error;
    EXPECT_EQ(retry.forwarded, 0u) << "the first forward added it";
    EXPECT_EQ(retry.alreadyThere, 1u);
    EXPECT_EQ(retry.waiting, 0u);
    EXPECT_EQ(Count(uri, r), "1");
}

// The server named by its host name, alone or in a list of hosts, is reached at the addresses
// looked up for it, each with its own port; an address given beside a name is used as it is.
TEST_F(LineDbTest, TheServerIsReachedByItsNameAloneOrInAListOfHosts) {
    QUILL_SHARED_SERVER(uri);
    const std::string port = std::to_string(PortOf(uri));
    const auto at = [&](const std::string& hosts) {
        return std::regex_replace(uri, std::regex("@127\\.0\\.0\\.1:[0-9]+/"), "@" + hosts + "/");
    };
    const struct {
        const char* name;
        std::string conn;
        const char* pgHostAddr = nullptr; // PGHOSTADDR for the case
    } cases[] = {
        {"a name", at("localhost:" + port)},
        {"the name on a refused port first", at("localhost:1,localhost:" + port)},
        {"a refused address first, then the name", at("127.0.0.1:1,localhost:" + port)},
        {"an address beside a name never looked up",
         at("nowhere.invalid:" + port) + "&hostaddr=127.0.0.1"},
        {"the same from PGHOSTADDR", at("nowhere.invalid:" + port), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        std::string error;
        if (c.pgHostAddr != nullptr) {
            ::setenv("PGHOSTADDR", c.pgHostAddr, 1);
        }
        auto line = LineDb::Connect(c.conn, &error);
        ::unsetenv("PGHOSTADDR");
        ASSERT_TRUE(line) << c.name << ": " << error;
        const RunRecord r = Run();
        ASSERT_TRUE(line->Insert(ToFields(r), &error)) << c.name << ": " << error;
        EXPECT_EQ(Count(uri, r), "1") << c.name;
    }
}

TEST_F(LineDbTest, ErrorsNeverShowThePassword) {
    QUILL_SHARED_SERVER(uri);
    const std::string password = uri.substr(uri.find(':', 13) + 1, 24);
    ASSERT_EQ(password.size(), 24u);
    const std::string wrong = "Wr0ng-pa55word";
    std::string wrongUri = uri;
    wrongUri.replace(uri.find(password), password.size(), wrong);
    const struct {
        const char* name;
        std::string uri;
        std::string secret;
    } cases[] = {
        {"wrong password", wrongUri, wrong},
        {"nobody listening", WithPort(uri, 1), password},
        {"bad parameter", uri + "&sslmode=" + password, password},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(LineDb::Connect(c.uri, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(error.find(c.secret), std::string::npos) << c.name << ": " << error;
        const Delivery d = Deliver(Run(), {c.uri}, (dir_ / "outbox.db").string());
        ASSERT_EQ(d.lines.size(), 1u) << c.name;
        EXPECT_NE(d.lines[0].find("postgresql://quill:****@127.0.0.1:"), std::string::npos)
            << c.name << ": " << d.lines[0];
        EXPECT_EQ(d.lines[0].find(c.secret), std::string::npos) << c.name << ": " << d.lines[0];
    }
}

// A server that stops answering, before the connection is made or in the middle of a statement,
// holds the station no longer than its limit: the run waits in the outbox, with the warning.
TEST_F(LineDbTest, AStalledServerLeavesTheRunWaitingPastItsLimit) {
    QUILL_SHARED_SERVER(uri);
    std::string error;
    ASSERT_TRUE(LineDb::Connect(uri, &error)) << error; // the schema, for the held row
    {
        ServerTimeout bad("0");
        EXPECT_FALSE(LineDb::Connect(uri, &error));
        EXPECT_NE(error.find("QUILL_SERVER_TIMEOUT"), std::string::npos) << error;
    }
    ServerTimeout limit("1");
    SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    const RunRecord r = Run();
    HeldRow held(uri, r.runId);
    ASSERT_TRUE(held.Ok());
    const struct {
        const char* name;
        std::string server;
    } cases[] = {{"silent", WithPort(uri, silent.Port())}, {"held", uri}};
    for (const auto& c : cases) {
        const std::string outbox = (dir_ / (std::string(c.name) + ".db")).string();
        auto [d, pending] = Within([&] { return Deliver(r, {c.server}, outbox); });
        if (!d) {
            held.Release();
            ADD_FAILURE() << c.name << ": still waiting on the server after a minute";
            pending.wait();
            continue;
        }
        EXPECT_FALSE(d->failed) << c.name;
        ASSERT_EQ(d->lines.size(), 1u) << c.name;
        EXPECT_NE(d->lines[0].find("(the server did not answer within 1 s); 1 run waits in the "
                                   "outbox"),
                  std::string::npos)
            << c.name << ": " << d->lines[0];
    }
    // Once the row is free the run goes, once, whoever of the two sessions stored it.
    held.Release();
    auto box = StationDb::Open((dir_ / "held.db").string(), &error);
    ASSERT_TRUE(box) << error;
    const Forwarding f = Forward(*box, uri);
    EXPECT_TRUE(f.reached) << f.error;
    EXPECT_EQ(f.forwarded + f.alreadyThere, 1u);
    EXPECT_EQ(Count(uri, r), "1");
}

// A stop (Ctrl-C, a closing window) ends a wait on the server at once, limit or not.
TEST_F(LineDbTest, AStopEndsAnyWaitOnTheServer) {
    QUILL_SHARED_SERVER(uri);
    std::string error;
    ASSERT_TRUE(LineDb::Connect(uri, &error)) << error;
    ServerTimeout limit("3600");
    SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    const RunRecord r = Run();
    HeldRow held(uri, r.runId);
    ASSERT_TRUE(held.Ok());
    const struct {
        const char* name;
        std::string server;
    } cases[] = {{"silent", WithPort(uri, silent.Port())}, {"held", uri}};
    for (const auto& c : cases) {
        const std::string outbox = (dir_ / (std::string(c.name) + ".db")).string();
        ASSERT_FALSE(Commit(r, {c.server}, outbox).failed);
        auto box = StationDb::Open(outbox, &error);
        ASSERT_TRUE(box) << error;
        std::atomic<bool> stop{false};
        std::thread asker([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            stop = true;
        });
        auto [f, pending] = Within([&] { return Forward(*box, c.server, &stop); });
        asker.join();
        if (!f) {
            held.Release();
            ADD_FAILURE() << c.name << ": the stop did not end the wait";
            pending.wait();
            continue;
        }
        EXPECT_EQ(f->error, "the wait for the server was stopped") << c.name;
        EXPECT_EQ(f->waiting, 1u) << c.name;
    }
}

// Two forwards of the same run (two outboxes, or two syncs at once): only the one whose INSERT
// added it counts it as forwarded.
TEST_F(LineDbTest, EachForwardCountsOnlyWhatItAdded) {
    QUILL_SHARED_SERVER(uri);
    const RunRecord r = Run();
    std::string error;
    std::vector<std::unique_ptr<StationDb>> boxes;
    for (const char* name : {"a.db", "b.db"}) {
        ASSERT_FALSE(Commit(r, {uri}, (dir_ / name).string()).failed);
        boxes.push_back(StationDb::Open((dir_ / name).string(), &error));
        ASSERT_TRUE(boxes.back()) << error;
    }
    const Forwarding first = Forward(*boxes[0], uri);
    const Forwarding second = Forward(*boxes[1], uri);
    EXPECT_TRUE(first.reached && second.reached) << first.error << second.error;
    EXPECT_EQ(first.forwarded, 1u);
    EXPECT_EQ(second.forwarded, 0u);
    EXPECT_EQ(second.alreadyThere, 1u);
    EXPECT_EQ(second.waiting, 0u);
    EXPECT_EQ(Count(uri, r), "1");
}

// A line server whose schema the program of version 1 made (its statements, word for word), with
// a run on it: a reader sees it as it is, the first station that writes migrates it in place.
TEST_F(LineDbTest, VersionOneServerIsMigratedInPlace) {
    QUILL_SHARED_SERVER(server);
    OwnDatabase db(server, "quill_v1_" + std::to_string(::getpid()));
    ASSERT_EQ(db.Error(), "");
    const std::string& uri = db.Uri();
    ASSERT_EQ(Exec(uri, test::kLineSchemaV1), "");
    const RunRecord old = Run();
    {
        // Written by version 1: every field it knew.
        std::string error;
        Fields fields = ToFields(old);
        fields.resize(FieldIndex("meta") + 1);
        std::string sql = "INSERT INTO runs (";
        std::string values;
        for (size_t i = 0; i < fields.size(); ++i) {
            sql += (i ? ", " : "") + std::string(kFieldNames[i]);
            const FieldValue& v = fields[i];
            std::string text = v.kind == FieldValue::Kind::Null      ? "NULL"
                               : v.kind == FieldValue::Kind::Integer ? std::to_string(v.integer)
                               : v.kind == FieldValue::Kind::Real    ? std::to_string(v.real)
                                                                     : v.text;
            if (v.kind == FieldValue::Kind::Text || v.kind == FieldValue::Kind::Object) {
                std::string quoted = "'";
                for (const char c : text) {
                    quoted += c == '\'' ? std::string("''") : std::string(1, c);
                }
                text = quoted + "'";
            }
            values += (i ? ", " : "") + text;
        }
        ASSERT_EQ(Exec(uri, sql + ") VALUES (" + values + ")"), "");
    }
    const auto read = [&](bool forWriting) {
        std::string error;
        std::vector<std::string> lines;
        auto line = LineDb::Connect(uri, &error, {}, forWriting);
        EXPECT_TRUE(line) << error;
        if (line) {
            EXPECT_TRUE(line->Query(
                {}, [&](const Fields& f) { lines.push_back(JsonLine(f)); }, &error))
                << error;
        }
        return lines;
    };
    const std::string columns =
        "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
        "information_schema.columns WHERE table_name = 'runs'";

    // history reads it as it is and changes nothing.
    EXPECT_EQ(read(false), std::vector<std::string>{RecordLine(old)});
    EXPECT_EQ(Scalar(uri, "SELECT max(version) FROM schema_version"), "1");

    // A station that writes migrates it: every column of a new table, in the same order.
    RunRecord added = Run();
    added.time = "2024-05-02T12:00:00.000Z";
    added.inputFormat = "ELF";
    added.targetSupplier = "7fff";
    added.targetFunction = "0042";
    added.targetVariant = "01";
    added.targetSerial = "0a0b0c0d";
    added.unit = "SN-1";
    added.unitRun = NewRunId();
    added.batch = NewRunId();
    added.lastAttempt = false;
    added.cause = "target silent";
    std::string error;
    auto line = LineDb::Connect(uri, &error);
    ASSERT_TRUE(line) << error;
    ASSERT_TRUE(line->Insert(ToFields(added), &error)) << error;
    EXPECT_EQ(Scalar(uri, "SELECT max(version) FROM schema_version"), "3");
    std::string names;
    for (const std::string_view name : kFieldNames) {
        names += (names.empty() ? "" : ",") + std::string(name);
    }
    EXPECT_EQ(Scalar(uri, columns), names);
    EXPECT_EQ(read(true), (std::vector<std::string>{RecordLine(old), RecordLine(added)}));

    // A newer schema is refused, by readers and writers alike.
    ASSERT_EQ(Exec(uri, "INSERT INTO schema_version (version) VALUES (4)"), "");
    for (const bool forWriting : {false, true}) {
        EXPECT_FALSE(LineDb::Connect(uri, &error, {}, forWriting));
        EXPECT_NE(error.find("schema version is 4"), std::string::npos) << error;
    }
}

// A line server of schema version 2 is read as it is and migrated by the first station that
// writes: the image hash, the recipe and its patches (jsonb) after the old columns.
TEST_F(LineDbTest, VersionTwoServerGainsTheRecipeColumns) {
    QUILL_SHARED_SERVER(server);
    OwnDatabase db(server, "quill_v2_" + std::to_string(::getpid()));
    ASSERT_EQ(db.Error(), "");
    const std::string& uri = db.Uri();
    const RunRecord old = Run();
    std::string error;
    {
        auto line = LineDb::Connect(uri, &error);
        ASSERT_TRUE(line) << error;
        ASSERT_TRUE(line->Insert(ToFields(old), &error)) << error;
    }
    ASSERT_EQ(Exec(uri, "DROP INDEX runs_image_sha256; ALTER TABLE runs DROP COLUMN patches, "
                        "DROP COLUMN recipe_sha256, DROP COLUMN recipe, DROP COLUMN image_sha256;"
                        "UPDATE schema_version SET version = 2;"),
              "");
    const auto read = [&](bool forWriting) {
        std::vector<std::string> lines;
        auto line = LineDb::Connect(uri, &error, {}, forWriting);
        EXPECT_TRUE(line) << error;
        if (line) {
            EXPECT_TRUE(line->Query(
                {}, [&](const Fields& f) { lines.push_back(JsonLine(f)); }, &error))
                << error;
        }
        return lines;
    };
    EXPECT_EQ(read(false), std::vector<std::string>{RecordLine(old)});
    EXPECT_EQ(Scalar(uri, "SELECT max(version) FROM schema_version"), "2");

    RunRecord added = Run();
    added.time = "2024-05-02T12:00:00.000Z";
    added.imageSha256 = std::string(64, 'e');
    added.recipe = "K30 application 2.3";
    added.recipeSha256 = std::string(64, 'f');
    added.patches = {{"0x1FF00", "0001E240"}, {"0x1FF10", "1000"}};
    auto line = LineDb::Connect(uri, &error);
    ASSERT_TRUE(line) << error;
    ASSERT_TRUE(line->Insert(ToFields(added), &error)) << error;
    EXPECT_EQ(Scalar(uri, "SELECT max(version) FROM schema_version"), "3");
    EXPECT_EQ(read(true), (std::vector<std::string>{RecordLine(old), RecordLine(added)}));
    EXPECT_EQ(Scalar(uri, "SELECT patches->>'0x1FF10' FROM runs WHERE recipe IS NOT NULL"), "1000");
}

// The outbox files each run under its server: runs recorded for one server never go to the one
// named next, and each server's forward takes its own.
TEST_F(LineDbTest, EachRunGoesToItsOwnServer) {
    QUILL_SHARED_SERVER(server);
    OwnDatabase a(server, "quill_a_" + std::to_string(::getpid()));
    OwnDatabase b(server, "quill_b_" + std::to_string(::getpid()));
    ASSERT_EQ(a.Error() + b.Error(), "");
    const std::string outbox = (dir_ / "outbox.db").string();
    const RunRecord first = Run();
    const RunRecord second = Run();
    ASSERT_FALSE(Commit(first, {a.Uri()}, outbox).failed);
    ASSERT_FALSE(Commit(second, {b.Uri()}, outbox).failed);

    // The next run's forward, for the server named now, takes only its own run.
    EXPECT_EQ(ForwardOutbox(b.Uri(), outbox), "");
    const auto on = [](const std::string& uri, const RunRecord& r) {
        return Scalar(uri, "SELECT count(*) FROM runs WHERE run_id = '" + r.runId + "'");
    };
    EXPECT_EQ(on(b.Uri(), second), "1");
    EXPECT_EQ(on(b.Uri(), first), "0") << "a run went to a server it was not recorded for";
    std::string error;
    auto box = StationDb::Open(outbox, &error);
    ASSERT_TRUE(box) << error;
    size_t waiting = 0;
    ASSERT_TRUE(box->PendingCount(&waiting, &error)) << error;
    EXPECT_EQ(waiting, 1u);
    std::vector<StationDb::QueuedFor> servers;
    ASSERT_TRUE(box->PendingServers(&servers, &error)) << error;
    EXPECT_EQ(servers, (std::vector<StationDb::QueuedFor>{{ServerKey(a.Uri()), true}}));
    EXPECT_EQ(ServerKey(a.Uri()).find(a.Uri().substr(13, 24)), std::string::npos)
        << "the outbox keeps no password";

    const Forwarding f = Forward(*box, a.Uri());
    EXPECT_TRUE(f.reached) << f.error;
    EXPECT_EQ(f.forwarded, 1u);
    EXPECT_EQ(on(a.Uri(), first), "1");
    EXPECT_EQ(Scalar(a.Uri(), "SELECT count(*) FROM runs"), "1");

    // A run queued before the outbox filed servers (NULL) waits for a forward that adopts it.
    const RunRecord early = Run();
    ASSERT_FALSE(Commit(early, {a.Uri()}, outbox).failed);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(outbox.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE pending SET server = NULL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_EQ(ForwardOutbox(a.Uri(), outbox), "");
    EXPECT_EQ(on(a.Uri(), early), "0");
    const Forwarding adopted = Forward(*box, b.Uri(), {}, true);
    EXPECT_EQ(adopted.forwarded, 1u) << adopted.error;
    EXPECT_EQ(on(b.Uri(), early), "1");
}

// An outbox that filed each server under its masked name is filed by key and flag when opened:
// its runs go to the server named with its password as before, and the key holds no "****".
TEST_F(LineDbTest, AnOutboxOfMaskedNamesIsFiledByKey) {
    QUILL_SHARED_SERVER(server);
    OwnDatabase a(server, "quill_k_" + std::to_string(::getpid()));
    ASSERT_EQ(a.Error(), "");
    const std::string outbox = (dir_ / "outbox.db").string();
    const std::string plain = "postgresql://line@127.0.0.1:1/runs?application_name=x";
    const RunRecord first = Run();
    const RunRecord second = Run();
    ASSERT_FALSE(Commit(first, {a.Uri()}, outbox).failed);
    ASSERT_FALSE(Commit(second, {plain}, outbox).failed);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(outbox.c_str(), &raw), SQLITE_OK);
    const std::string old = "ALTER TABLE pending DROP COLUMN needs_password; UPDATE pending SET "
                            "server = '" +
                            MaskConnection(a.Uri()) + "' WHERE run_id = '" + first.runId + "'";
    ASSERT_EQ(sqlite3_exec(raw, old.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    std::string error;
    auto box = StationDb::Open(outbox, &error);
    ASSERT_TRUE(box) << error;
    std::vector<StationDb::QueuedFor> servers;
    ASSERT_TRUE(box->PendingServers(&servers, &error)) << error;
    EXPECT_EQ(servers,
              (std::vector<StationDb::QueuedFor>{{ServerKey(a.Uri()), true}, {plain, false}}));
    EXPECT_EQ(ServerKey(a.Uri()).find("****"), std::string::npos) << ServerKey(a.Uri());
    const Forwarding f = Forward(*box, a.Uri());
    EXPECT_TRUE(f.reached) << f.error;
    EXPECT_EQ(f.forwarded, 1u);
    EXPECT_EQ(Scalar(a.Uri(), "SELECT count(*) FROM runs WHERE run_id = '" + first.runId + "'"),
              "1");
}

// The key of a connection string: its credentials gone, the rest as written; the same server with
// another password has the same key.
TEST(ServerKeyTest, KeysHoldNoCredential) {
    const struct {
        const char* conn;
        const char* key;
        bool needsPassword;
    } cases[] = {
        {"postgresql://line:pw@db:5432/runs?sslmode=require",
         "postgresql://line@db:5432/runs?sslmode=require", true},
        {"postgresql://line:****@db:5432/runs?sslmode=require",
         "postgresql://line@db:5432/runs?sslmode=require", true},
        {"postgresql://line@db/runs", "postgresql://line@db/runs", false},
        {"postgresql://db/runs?user=line&password=pw&sslmode=require",
         "postgresql://db/runs?user=line&sslmode=require", true},
        {"postgresql://db/runs?sslpassword=k", "postgresql://db/runs", true},
        {"postgresql://line:twice@db/runs?application_name=twice",
         "postgresql://line@db/runs?application_name=****", true},
        {"host=db user=line password='a b' dbname=runs", "host=db user=line dbname=runs", true},
        {"host=db user=line password=**** dbname=runs", "host=db user=line dbname=runs", true},
        {"host=db  user=line", "host=db  user=line", false},
    };
    for (const auto& c : cases) {
        bool needs = !c.needsPassword;
        EXPECT_EQ(ServerKey(c.conn, &needs), c.key) << c.conn;
        EXPECT_EQ(needs, c.needsPassword) << c.conn;
    }
}

} // namespace
} // namespace quill::records
