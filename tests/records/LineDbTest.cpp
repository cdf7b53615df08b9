// The line's PostgreSQL server, a real one: runs stored once by run id, a lost acknowledgement
// that leaves no duplicate after the retry, and passwords that never reach a message.
#include "records/LineDb.h"
#include "records/StationDb.h"
#include "records/Stores.h"

#include "PgServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quill::records {
namespace {

namespace fs = std::filesystem;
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

TEST(MaskTest, PasswordsNeverShow) {
    const struct {
        const char* uri;
        const char* masked;
    } cases[] = {
        {"postgresql://line:pw@db.example:5432/runs",
         "postgresql://line:****@db.example:5432/runs"},
        {"postgres://line@db/runs", "postgres://line@db/runs"},
        {"postgresql://db/runs?user=line&password=pw&sslmode=require",
         "postgresql://db/runs?user=line&password=****&sslmode=require"},
        {"postgresql://line:p@ss/w:rd@db/runs", "postgresql://line:****@db/runs"},
        {"postgresql://line:p%40ss@db/runs?password=other",
         "postgresql://line:****@db/runs?password=****"},
        {"postgresql://db", "postgresql://db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskConnection(c.uri), c.masked) << c.uri;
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
    EXPECT_EQ(retry.forwarded, 1u);
    EXPECT_EQ(retry.waiting, 0u);
    EXPECT_EQ(Count(uri, r), "1");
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
        {"bad parameter", uri + "&connect_timeout=" + password, password},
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

} // namespace
} // namespace quill::records
