// The gang's parent as a front-end without a command line drives it: a station's members with
// their scans, one batch, the operator; the observer sees every child's run and end, and a stop
// ends them all with their records. Run under usb-bench with its emulated dongles.
#include "runs/Outcome.h"
#include "runs/gang/Gang.h"

#include "base/Files.h"
#include "base/Process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quill::runs {
namespace {

struct Seen {
    int started = 0;
    int ended = 0;
    GangEnd end;
    std::vector<std::string> events; // their names, in order
    std::vector<std::string> errors;
    std::string notStarted;
};

class Recorder : public GangObserver {
  public:
    explicit Recorder(size_t children) : seen(children) {}
    void Started(size_t i) override { ++seen.at(i).started; }
    void NotStarted(size_t i, const std::string& error) override { seen.at(i).notStarted = error; }
    void Event(size_t i, const GangJson& e) override {
        seen.at(i).events.push_back(e["event"].get<std::string>());
        // The state already holds what the event says.
        if (e["event"] == "result") {
            EXPECT_EQ(gang->Children()[i].result, e);
        }
    }
    void ErrorLine(size_t i, const std::string& line) override {
        seen.at(i).errors.push_back(line);
    }
    void Ended(size_t i, const GangEnd& end) override {
        ++seen.at(i).ended;
        seen.at(i).end = end;
        EXPECT_TRUE(gang->Children()[i].ended);
    }

    std::vector<Seen> seen;
    const Gang* gang = nullptr;
};

class GangApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/gang-api-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        std::string error;
        std::vector<orvel::platform::UsbDongle> skipped;
        if (ResolveGang({"all"}, &members_, &skipped, &error) != kExitOk) {
            GTEST_SKIP() << "no emulated dongles (run under usb-bench): " << error;
        }
        // The station's scans, one per slot.
        for (size_t i = 0; i < members_.size(); ++i) {
            members_[i].unit = "UNIT-" + std::to_string(i + 1);
        }
        flash_.file = QUILL_SAMPLE_HEX;
        flash_.records = {dir_ + "/runs.jsonl"};
        flash_.station = "fixture-7";
        flash_.batch = NewGangBatch();
        flash_.meta = {{"operator", "Ann"}};
    }
    void TearDown() override {
        base::RemoveFile(dir_ + "/runs.jsonl");
        std::remove(dir_.c_str());
    }

    // Drives the gang to its end as a timer would, at most a minute.
    static void RunOut(Gang& gang, const std::function<void()>& between = {}) {
        for (int i = 0; i < 60 * 50; ++i) {
            if (!gang.Poll(20)) {
                return;
            }
            if (between) {
                between();
            }
        }
        FAIL() << "the gang did not end";
    }

    // The records the children wrote, by their dongle's port.
    std::map<std::string, GangJson> Records() const {
        std::map<std::string, GangJson> records;
        std::ifstream in(dir_ + "/runs.jsonl");
        for (std::string line; std::getline(in, line);) {
            GangJson r = GangJson::parse(line);
            records[r["dongle_port"].get<std::string>()] = r;
        }
        return records;
    }

    std::string dir_;
    std::vector<GangMember> members_;
    GangFlash flash_;
};

TEST_F(GangApiTest, ObserverSeesEveryChildsRunAndEnd) {
    Recorder recorder(members_.size());
    Gang gang(&recorder);
    recorder.gang = &gang;
    gang.Start(QUILL_CLI_BINARY, members_, flash_);
    RunOut(gang);
    ASSERT_TRUE(gang.Done());
    EXPECT_EQ(gang.ExitCode(), kExitOk);
    const std::map<std::string, GangJson> records = Records();
    ASSERT_EQ(records.size(), members_.size());
    for (size_t i = 0; i < members_.size(); ++i) {
        const Seen& s = recorder.seen[i];
        const GangChild& c = gang.Children()[i];
        SCOPED_TRACE(c.member.port);
        EXPECT_EQ(s.started, 1);
        EXPECT_EQ(s.ended, 1);
        EXPECT_EQ(s.end.code, kExitOk);
        EXPECT_TRUE(s.end.concluded);
        ASSERT_FALSE(s.events.empty());
        EXPECT_EQ(s.events.front(), "start");
        EXPECT_EQ(s.events.back(), "result");
        EXPECT_NE(std::find(s.events.begin(), s.events.end(), "progress"), s.events.end());
        // The child's own summary is the gang's to give.
        EXPECT_EQ(std::find(s.events.begin(), s.events.end(), "summary"), s.events.end());
        EXPECT_TRUE(s.errors.empty()) << s.errors.front();
        EXPECT_EQ(c.percent, 100);
        EXPECT_EQ(c.page, c.pages);
        EXPECT_EQ(c.pages, 4);
        EXPECT_EQ(c.attempt, 1);
        EXPECT_EQ(c.phase, "checksum");
        EXPECT_EQ(c.result["exit_code"], 0);
        // Each slot's record has its own scan, the press's batch, the station and its operator.
        const GangJson& r = records.at(c.member.port);
        EXPECT_EQ(r["unit"], c.member.unit);
        EXPECT_EQ(r["dongle_serial"], c.member.serial);
        EXPECT_EQ(r["batch"], flash_.batch);
        EXPECT_EQ(r["station"], "fixture-7");
        EXPECT_EQ(r["meta"]["operator"], "Ann");
        EXPECT_EQ(r["exit_code"], 0);
    }
}

// At the bus's pace: a stop once every child is programming ends each run aborted, each with its
// record, and the gang says 130.
TEST_F(GangApiTest, AbortEndsEveryChildWithItsRecord) {
    Recorder recorder(members_.size());
    Gang gang(&recorder);
    recorder.gang = &gang;
    gang.Start(QUILL_CLI_BINARY, members_, flash_);
    bool aborted = false;
    RunOut(gang, [&] {
        if (aborted) {
            return;
        }
        for (const GangChild& c : gang.Children()) {
            if (c.percent <= 0) {
                return;
            }
        }
        gang.Abort();
        aborted = true;
    });
    ASSERT_TRUE(aborted) << "the runs ended before each had begun";
    EXPECT_TRUE(gang.Aborted());
    EXPECT_EQ(gang.ExitCode(), kExitAborted);
    const std::map<std::string, GangJson> records = Records();
    ASSERT_EQ(records.size(), members_.size());
    for (size_t i = 0; i < members_.size(); ++i) {
        const GangChild& c = gang.Children()[i];
        SCOPED_TRACE(c.member.port);
        EXPECT_EQ(recorder.seen[i].ended, 1);
        EXPECT_EQ(c.end.code, kExitAborted);
        EXPECT_TRUE(c.end.concluded);
        EXPECT_LT(c.percent, 100);
        EXPECT_EQ(records.at(c.member.port)["exit_code"], kExitAborted);
        EXPECT_EQ(records.at(c.member.port)["unit"], c.member.unit);
    }
}

// A window closed mid-run: its gang stops every child and waits until each wrote its record.
TEST_F(GangApiTest, DestroyedMidRunStopsEveryChildWithItsRecord) {
    {
        Recorder recorder(members_.size());
        Gang gang(&recorder);
        recorder.gang = &gang;
        gang.Start(QUILL_CLI_BINARY, members_, flash_);
        const auto begun = [&] {
            for (const GangChild& c : gang.Children()) {
                if (c.percent <= 0) {
                    return false;
                }
            }
            return true;
        };
        for (int i = 0; i < 60 * 50 && !begun(); ++i) {
            ASSERT_TRUE(gang.Poll(20)) << "the runs ended before each had begun";
        }
    }
    const std::map<std::string, GangJson> records = Records();
    ASSERT_EQ(records.size(), members_.size());
    for (const auto& [port, record] : records) {
        EXPECT_EQ(record["exit_code"], kExitAborted) << port;
    }
}

// A window whose quillmark-cli is missing says so for each slot rather than ending with 127.
TEST(GangStartTest, MissingProgramEndsEachChildWithItsReason) {
    const std::vector<GangMember> members = {{"1-1", "81819788", "1-1", "U1"},
                                             {"1-2", "81819789", "1-2", "U2"}};
    Recorder recorder(members.size());
    Gang gang(&recorder);
    recorder.gang = &gang;
    const std::string missing = CliBeside("/nonexistent/quillmark-station");
    gang.Start(missing, members, GangFlash{});
    EXPECT_FALSE(gang.Poll(0));
    for (const Seen& s : recorder.seen) {
        EXPECT_EQ(s.started, 0);
        EXPECT_EQ(s.notStarted, "no program at /nonexistent/quillmark-cli");
        EXPECT_EQ(s.ended, 1);
        EXPECT_EQ(s.end.code, kExitUsage);
    }
    EXPECT_EQ(gang.ExitCode(), kExitUsage);
}

TEST(GangStartTest, CliBesideTheProgram) {
    const struct {
        std::string own, cli;
    } cases[] = {
        {"/usr/bin/quillmark-station", "/usr/bin/quillmark-cli"},
        {"C:/Quillmark/quillmark-station.EXE", "C:/Quillmark/quillmark-cli.exe"},
        {"C:/Quillmark/bin/Quillmark.exe", "C:/Quillmark/bin/quillmark-cli.exe"},
        {"quillmark-station", "quillmark-cli"},
        {"", "quillmark-cli"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CliBeside(c.own), c.cli) << c.own;
    }
}

} // namespace
} // namespace quill::runs
