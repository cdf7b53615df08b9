// quillmark-cli on the usb backend, run by usb-bench against emulated dongles: whole downloads
// through libftdi1, and the failures an operator meets at the USB level.
#include "../cli/CliProcess.h"
#include "../sequences/HexFiles.h"
#include "runs/Sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <sys/stat.h>

namespace quill::usbbench::test {
namespace {

namespace fs = std::filesystem;
using quill::cli::test::CliProcess;
using quill::cli::test::Env;
using quill::cli::test::ReadAll;
using quill::cli::test::Result;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class UsbBenchCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = fs::temp_directory_path() / ("quill_usb_" + std::to_string(::getpid()) + "_" + name);
        fs::create_directories(dir_);
        flash_ = (dir_ / "flash.bin").string();
        // No settings file: the defaults.
        settings_ = (dir_ / "Quillmark.ini").string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // usb-bench BENCH... -- quillmark-cli ARGS..., with the usb backend chosen by default.
    Result Run(std::vector<std::string> bench, const std::vector<std::string>& cli,
               const std::string& lockDir = {}) const {
        bench.push_back("--");
        bench.push_back(QUILL_CLI_BINARY);
        bench.insert(bench.end(), cli.begin(), cli.end());
        Env env{{"ORVEL_DONGLE", std::nullopt}, {"ORVEL_SIM_FLASH", flash_}};
        if (!lockDir.empty())
            env["ORVEL_DONGLE_LOCK_DIR"] = lockDir;
        return CliProcess(QUILL_USB_BENCH, dir_.string()).Run(bench, env);
    }

    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = (dir_ / name).string();
        quill::test::WriteText(path, text);
        return path;
    }

    std::vector<uint8_t> Flash() const {
        const std::string bytes = ReadAll(flash_);
        return {bytes.begin(), bytes.end()};
    }

    fs::path dir_;
    std::string flash_;
    std::string settings_;
};

TEST_F(UsbBenchCliTest, WholeDownloadsLeaveTheImageInTheFlash) {
    const std::string sample = QUILL_SAMPLE_HEX;
    const std::string full = Write("full.hex", quill::test::FullImageHex());
    for (const std::string& path : {sample, full}) {
        SCOPED_TRACE(path);
        fs::remove(flash_);
        const Result r = Run({}, {"flash", path, "--quiet"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Flash(), quill::test::ExpectedFlash(path));
    }
}

TEST_F(UsbBenchCliTest, ADongleThatCannotBeOpenedIsNamedWithItsCause) {
    struct Case {
        std::vector<std::string> bench;
        const char* cause;
    };
    const Case cases[] = {
        {{"--busy"}, "USB-Dongle in use by another program"},
        {{"--deny"}, "No permission for the USB-Dongle"},
        {{"--serial", "12345678", "--deny"}, "No permission for the USB-Dongle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bench[0]);
        const Result r = Run(c.bench, {"connect"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, c.cause)) << r.out << r.err;
    }
}

// An operator's USB-serial cable on the same bench: listed, left to its kernel driver by list and
// by a whole download (usb-bench says when a command took the cable).
TEST_F(UsbBenchCliTest, ASerialCableBesideTheDongleKeepsItsDriver) {
    const Result list = Run({"--serial-adapter"}, {"list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(Contains(list.out, "A10KZP3Q")) << list.out;
    EXPECT_TRUE(Contains(list.out, "81819788")) << list.out;
    EXPECT_FALSE(Contains(list.err, "was taken")) << list.err;
    const Result flash = Run({"--serial-adapter"}, {"flash", QUILL_SAMPLE_HEX, "--quiet"});
    EXPECT_EQ(flash.exitCode, 0) << flash.err;
    EXPECT_FALSE(Contains(flash.err, "was taken")) << flash.err;
    EXPECT_EQ(Flash(), quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
}

// `--dongles all` beside an operator's serial cable: the gang is the dongles alone, the cable is
// named as skipped (for people and in the summary event), and a raw binary reaches every dongle
// at its --base.
TEST_F(UsbBenchCliTest, AGangTakesTheDonglesAloneAndTheirBase) {
    const std::string record = (dir_ / "runs.jsonl").string();
    std::string raw(2048, '\0');
    for (size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<char>(i * 7 + 1);
    }
    const std::string file = Write("image.bin", raw);
    const Result r =
        Run({"--dongles", "2", "--serial-adapter", "--flash-dir", dir_.string()},
            {"flash", file, "--base", "0x800", "--dongles", "all", "--json", "--record", record});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "quillmark-cli: skipped the FTDI device at port 1-3 (serial "
                                "A10KZP3Q, \"FT232R USB UART\"): not a dongle\n"))
        << r.err;
    EXPECT_FALSE(Contains(r.err, "was taken")) << r.err;
    EXPECT_EQ(Count(ReadAll(record), "\"result\":\"ok\""), 2u) << ReadAll(record);
    const size_t at = r.out.rfind("{\"v\":1,\"event\":\"summary\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(Count(r.out, "\"event\":\"summary\""), 1u) << "the children's own go no further";
    const nlohmann::json summary = nlohmann::json::parse(r.out.substr(at));
    EXPECT_EQ(summary["dongles"].size(), 2u) << summary;
    ASSERT_EQ(summary["skipped"].size(), 1u) << summary;
    EXPECT_EQ(summary["skipped"][0]["serial"], "A10KZP3Q");
    EXPECT_EQ(summary["skipped"][0]["port"], "1-3");
    for (const char* serial : {"81819788", "81819789"}) {
        const std::string flash = ReadAll((dir_ / (std::string(serial) + ".bin")).string());
        ASSERT_GE(flash.size(), 0x1000u) << serial;
        EXPECT_EQ(flash.substr(0x800, raw.size()), raw) << serial;
    }
}

// On a terminal, at the bus's pace: each dongle's row shows the time left beside its percentage.
TEST_F(UsbBenchCliTest, GangRowsShowTheTimeLeft) {
    std::string pages; // pages 1 and 2 full: each takes a while on the bus
    for (uint16_t at = 0x800; at < 0x1800; at += 16) {
        pages += quill::test::HexRecord(0, at, std::vector<uint8_t>(16, 0x5A)) + "\n";
    }
    const std::string file = Write("two.hex", pages + ":00000001FF\n");
    const Result r = CliProcess(QUILL_USB_BENCH, dir_.string())
                         .RunOnTerminal({"--dongles", "2", "--realtime", "--", QUILL_CLI_BINARY,
                                         "flash", file, "--dongles", "all"},
                                        {{"ORVEL_DONGLE", std::nullopt}});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    static const std::regex kRow(R"((\d+)\s+1-[12]\s+\[[#.]{20}\]\s+\d+%  \d+:\d\d left  )");
    std::set<std::string> seen;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kRow);
         it != std::sregex_iterator(); ++it) {
        seen.insert((*it)[1].str());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"81819788", "81819789"})) << r.out;
}

// The command ends while what it started still runs (a gang put in the background): the dongles
// stay until those end too, and the command's exit code is passed on.
TEST_F(UsbBenchCliTest, TheBenchOutlivesWhatTheCommandLeftRunning) {
    const std::string record = (dir_ / "runs.jsonl").string();
    const std::string script = std::string("'") + QUILL_CLI_BINARY + "' flash '" +
                               QUILL_SAMPLE_HEX + "' --dongles all --quiet --record '" + record +
                               "' >/dev/null 2>&1 & exit 4";
    const Result r = CliProcess(QUILL_USB_BENCH, dir_.string())
                         .Run({"--dongles", "3", "--", "/bin/sh", "-c", script},
                              {{"ORVEL_DONGLE", std::nullopt}});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_TRUE(Contains(r.err, "usb-bench: the command ended (exit 4); waiting for the 1 "
                                "process it left running"))
        << r.err;
    const std::string records = ReadAll(record);
    EXPECT_EQ(Count(records, "\"result\":\"ok\""), 3u) << records;
}

// Another user planted a FIFO at the dongle's lock path: list ends at once, and a run refuses the
// dongle with a line that names the lock.
TEST_F(UsbBenchCliTest, APlantedFifoAtTheLockPathIsRefusedAtOnce) {
    const std::string lock = (dir_ / "quillmark-dongle-1-1.lock").string();
    ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
    const Result list = Run({}, {"list"}, dir_.string());
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_TRUE(Contains(list.out, "unknown")) << list.out;
    const Result flash = Run({}, {"flash", QUILL_SAMPLE_HEX}, dir_.string());
    EXPECT_EQ(flash.exitCode, 3) << flash.err;
    EXPECT_TRUE(Contains(flash.err, lock + " is not a regular file (a FIFO)")) << flash.err;
}

// A pulled cable is the fixture's fault, not the unit's: wherever it happens, the record's cause
// and the last line say so. The library opens the dongle for every call, so a dongle gone between
// two calls shows as a failed open, one gone within a call as a failed transfer.
TEST_F(UsbBenchCliTest, UnplugAnywhereInARunIsRecordedAsTheDongleLost) {
    struct Case {
        const char* after; // bytes the emulated chip moves before it is pulled
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"1", 4, "flash failed: no target: dongle lost (exit 4)"},
        {"20", 6, "flash failed: erase failed: dongle lost (exit 6)"},
        {"60", 6, "flash failed: erase failed: dongle lost (exit 6)"},
        // Connect, erase and two pages take about 12 kB; the third page's data block is cut off.
        {"15000", 7, "flash failed: programming failed: dongle lost (exit 7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        const std::string record = (dir_ / ("unplug-" + std::string(c.after) + ".jsonl")).string();
        const Result r = Run({"--unplug-after", c.after},
                             {"flash", QUILL_SAMPLE_HEX, "--record", record, "--quiet"});
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_TRUE(Contains(r.err, c.line)) << r.err;
        EXPECT_FALSE(Contains(r.err, "may still be open")) << r.err;
        const nlohmann::json rec = nlohmann::json::parse(ReadAll(record));
        EXPECT_EQ(rec["cause"], "dongle lost");
        EXPECT_EQ(rec["exit_code"], c.code);
    }
}

// Each fixture of a gang holds another unit: the records name each target's serial number and
// share the gang's batch; a wrong target is refused on the usb backend as on the simulated one.
TEST_F(UsbBenchCliTest, AGangRecordsEachUnitAndOneBatch) {
    const std::string record = (dir_ / "runs.jsonl").string();
    const Result r = Run({"--dongles", "2"}, {"flash", QUILL_SAMPLE_HEX, "--dongles", "all",
                                              "--read-serial", "--record", record, "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadAll(record));
    for (std::string line; std::getline(lines, line);) {
        records.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(records.size(), 2u);
    std::set<std::string> serials;
    for (const nlohmann::json& rec : records) {
        EXPECT_EQ(rec["result"], "ok");
        EXPECT_EQ(rec["target_supplier"], "003A");
        EXPECT_EQ(rec["target_function"], "4D30");
        EXPECT_EQ(rec["target_variant"], "00");
        EXPECT_EQ(rec["last_attempt"], true);
        EXPECT_TRUE(rec["unit"].is_null());
        EXPECT_TRUE(rec["batch"].is_string());
        EXPECT_EQ(rec["batch"], records[0]["batch"]);
        serials.insert(rec["target_serial"].get<std::string>());
    }
    EXPECT_NE(records[0]["unit_run"], records[1]["unit_run"]);
    EXPECT_EQ(serials, (std::set<std::string>{"0001E240", "0001E241"}));

    const std::string pattern(0x20000, '\x5A');
    Write("flash.bin", pattern);
    const std::vector<uint8_t> before = Flash();
    const Result wrong =
        Run({}, {"flash", QUILL_SAMPLE_HEX, "--expect-target", "003A:4D32", "--quiet"});
    EXPECT_EQ(wrong.exitCode, 10) << wrong.err;
    EXPECT_TRUE(Contains(wrong.err, "the target is 003A:4D30:00")) << wrong.err;
    EXPECT_EQ(Flash(), before) << "nothing may be erased";
}

// A recipe's per-unit data on a gang of three: each unit's flash holds its own serial (identifier
// 1), a counter value no other unit got and the run's time, and its record lists them beside the
// hash of that image; the value of a unit that failed is the next gang's first.
TEST_F(UsbBenchCliTest, AGangWritesEachUnitsDataAndAFailedUnitsCounterGoesToTheNext) {
    const std::string firmware = ReadAll(QUILL_SAMPLE_HEX);
    Write("app.hex", firmware);
    const std::string recipe =
        Write("line.toml", "name = \"K30 application 2.3\"\n[firmware]\nfile = \"app.hex\"\n"
                           "sha256 = \"" +
                               runs::Sha256::Of(firmware) +
                               "\"\n[target]\nread_serial = true\n[download]\nchecksum = \"calc\"\n"
                               "[[patch]]\naddress = 0x1FF00\nlength = 16\nvalue = \"unit\"\n"
                               "format = \"ascii\"\n"
                               "[[patch]]\naddress = 0x1FF10\nlength = 4\nvalue = \"counter\"\n"
                               "format = \"be32\"\nstart = 1000\n"
                               "[[patch]]\naddress = 0x1FF14\nlength = 4\nvalue = \"time\"\n"
                               "format = \"le32\"\n");
    const std::string db = (dir_ / "station.db").string();
    const auto gang = [&](const std::string& flashDir, std::vector<std::string> bench) {
        fs::create_directories(flashDir);
        bench.insert(bench.begin(), {"--dongles", "3", "--flash-dir", flashDir});
        return Run(bench,
                   {"flash", "--recipe", recipe, "--dongles", "all", "--record", db, "--quiet"});
    };
    // The records of the runs since `seen`, oldest first.
    size_t seen = 0;
    const auto newRecords = [&] {
        const Result h = CliProcess(QUILL_CLI_BINARY, dir_.string())
                             .Run({"history", "--record", db, "--format", "json"}, {});
        std::vector<nlohmann::json> out;
        std::istringstream lines(h.out);
        size_t n = 0;
        for (std::string line; std::getline(lines, line); ++n) {
            if (n >= seen) {
                out.push_back(nlohmann::json::parse(line));
            }
        }
        seen = n;
        return out;
    };
    const auto u32 = [](const std::string& b, size_t at, bool big) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) {
            const uint32_t byte = static_cast<uint8_t>(b[at + i]);
            v |= byte << (big ? 8 * (3 - i) : 8 * i);
        }
        return v;
    };
    // Each good unit's flash file holds what its record lists, and is the image it names.
    const auto checkUnits = [&](const std::string& flashDir,
                                const std::vector<nlohmann::json>& runs, int64_t from, int64_t to) {
        std::set<std::string> values;
        for (const nlohmann::json& rec : runs) {
            const nlohmann::json& p = rec["patches"];
            ASSERT_TRUE(p.is_object()) << rec;
            values.insert(p["0x1FF10"].get<std::string>());
            if (rec["result"] != "ok") {
                continue;
            }
            const std::string flash =
                ReadAll(flashDir + "/" + rec["dongle_serial"].get<std::string>() + ".bin");
            ASSERT_EQ(flash.size(), 0x20000u);
            const std::string serial = rec["target_serial"].get<std::string>();
            EXPECT_EQ(p["0x1FF00"], serial);
            EXPECT_EQ(flash.substr(0x1FF00, 16), serial + std::string(16 - serial.size(), '\0'));
            EXPECT_EQ(std::to_string(u32(flash, 0x1FF10, true)), p["0x1FF10"]);
            const uint32_t time = u32(flash, 0x1FF14, false);
            EXPECT_EQ(std::to_string(time), p["0x1FF14"]);
            EXPECT_GE(time, from);
            EXPECT_LE(time, to);
            EXPECT_EQ(rec["image_sha256"], runs::Sha256::Of(flash)) << "the image as programmed";
            EXPECT_EQ(rec["recipe"], "K30 application 2.3");
        }
        EXPECT_EQ(values.size(), runs.size()) << "one counter value each";
    };

    // One dongle goes away in its third page: its unit fails and gives its value back.
    const std::string first = (dir_ / "first").string();
    const int64_t t0 = std::time(nullptr);
    const Result r1 = gang(first, {"--unplug-serial", "81819789", "--unplug-after", "15000"});
    const int64_t t1 = std::time(nullptr);
    EXPECT_EQ(r1.exitCode, 7) << r1.out << r1.err;
    const std::vector<nlohmann::json> runs1 = newRecords();
    ASSERT_EQ(runs1.size(), 3u);
    std::set<std::string> values1;
    std::string failed;
    for (const nlohmann::json& rec : runs1) {
        if (rec["result"] != "ok") {
            EXPECT_EQ(rec["dongle_serial"], "81819789");
            failed = rec["patches"]["0x1FF10"].get<std::string>();
        }
    }
    checkUnits(first, runs1, t0, t1);
    for (const nlohmann::json& rec : runs1) {
        values1.insert(rec["patches"]["0x1FF10"].get<std::string>());
    }
    EXPECT_EQ(values1, (std::set<std::string>{"1000", "1001", "1002"}));
    ASSERT_FALSE(failed.empty());

    // The next gang: the failed unit's value first, then new ones.
    const std::string second = (dir_ / "second").string();
    const Result r2 = gang(second, {});
    EXPECT_EQ(r2.exitCode, 0) << r2.out << r2.err;
    const std::vector<nlohmann::json> runs2 = newRecords();
    ASSERT_EQ(runs2.size(), 3u);
    std::set<std::string> values2;
    for (const nlohmann::json& rec : runs2) {
        EXPECT_EQ(rec["result"], "ok");
        values2.insert(rec["patches"]["0x1FF10"].get<std::string>());
    }
    checkUnits(second, runs2, t1, std::time(nullptr));
    EXPECT_EQ(values2, (std::set<std::string>{failed, "1003", "1004"}));

    // A recipe the gang cannot follow is refused once, before any unit is started.
    const Result bad = Run(
        {"--dongles", "3"},
        {"flash", "--recipe", Write("bad.toml", "name = \"x\"\nbogus = 1\n"), "--dongles", "all"});
    EXPECT_EQ(bad.exitCode, 2) << bad.err;
    EXPECT_EQ(Count(bad.err, "bad.toml, line 2: unknown key 'bogus'"), 1u) << bad.err;
}

// ORVEL_SIM_FAIL works under usb-bench as on the sim backend (or --fail, which wins); a step the
// bench does not know is refused rather than ignored.
TEST_F(UsbBenchCliTest, TheFaultOfOrvelSimFailReachesEveryDongle) {
    struct Case {
        std::vector<std::string> bench;
        std::optional<std::string> env;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{}, "erase", 6, "erase failed"},
        {{}, "program", 7, "programming failed"},
        {{"--fail", "checksum"}, "erase", 8, "checksum"},
        {{"--dongles", "2"}, "program", 7, "programming failed"},
        {{}, "bogus", 2, "take erase, program or checksum, not 'bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("") + " " + (c.bench.empty() ? "" : c.bench[0]));
        std::vector<std::string> bench = c.bench;
        bench.push_back("--");
        bench.push_back(QUILL_CLI_BINARY);
        for (const char* arg : {"flash", QUILL_SAMPLE_HEX, "--quiet"}) {
            bench.emplace_back(arg);
        }
        if (std::find(c.bench.begin(), c.bench.end(), "--dongles") != c.bench.end()) {
            bench.insert(bench.end(), {"--dongles", "all"});
        }
        const Env env{{"ORVEL_DONGLE", std::nullopt},
                      {"ORVEL_SIM_FLASH", std::nullopt},
                      {"ORVEL_SIM_FAIL", c.env}};
        const Result r = CliProcess(QUILL_USB_BENCH, dir_.string()).Run(bench, env);
        EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out + r.err, c.says)) << r.out << r.err;
    }
}

// The signals the command meets are its caller's (here a shell's, with SIGPIPE at its default):
// one the caller ignored stays ignored, and the ones the emulator's libraries ignore for
// themselves (SIGPIPE) do not reach it.
TEST_F(UsbBenchCliTest, TheCommandMeetsTheCallersSignalDispositions) {
    const Result r = CliProcess("/bin/sh", dir_.string())
                         .RunClosingOutputAfter(
                             {"-c", "trap '' USR1; exec \"$0\" -- grep ^SigIgn: /proc/self/status",
                              QUILL_USB_BENCH},
                             {}, 1);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(r.out.rfind("SigIgn:", 0), 0u) << r.out;
    const unsigned long long ignored = std::stoull(r.out.substr(7), nullptr, 16);
    EXPECT_EQ(ignored >> (SIGPIPE - 1) & 1, 0u) << r.out;
    EXPECT_EQ(ignored >> (SIGUSR1 - 1) & 1, 1u) << r.out;
}

// The pids of the children of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; in >> child;) {
        children.push_back(child);
    }
    return children;
}

// The arguments a process was started with.
std::vector<std::string> CommandLine(pid_t pid) {
    const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// `flash --dongles all | head -1`: the reader goes away, the gang flashes on to the end, every
// dongle writes its record, the summary shows where it still can and the exit code stands.
TEST_F(UsbBenchCliTest, AGangWhoseOutputIsClosedFlashesToTheEnd) {
    const std::string record = (dir_ / "runs.jsonl").string();
    const Result r =
        CliProcess(QUILL_USB_BENCH, dir_.string())
            .RunClosingOutputAfter({"--dongles", "2", "--", QUILL_CLI_BINARY, "flash",
                                    QUILL_SAMPLE_HEX, "--dongles", "all", "--record", record},
                                   {{"ORVEL_DONGLE", std::nullopt}}, 1);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string records = ReadAll(record);
    EXPECT_EQ(Count(records, "\n"), 2u) << records;
    EXPECT_EQ(Count(records, "\"exit_code\":0,"), 2u) << records;
    EXPECT_TRUE(Contains(r.err, "81819788  1-1   ok")) << r.err;
    EXPECT_TRUE(Contains(r.err, "81819789  1-2   ok")) << r.err;
    const std::string said = "quillmark-cli: standard output could not be written (Broken pipe)";
    EXPECT_TRUE(Contains(r.err, said)) << r.err;
    EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << "reported more than once";
}

// A dongle's process killed in its run is told apart from one that aborted cleanly after Ctrl-C:
// the gang names it, says it left no record, and does not exit 130 as if all had aborted. The
// children show in ps as the tool.
TEST_F(UsbBenchCliTest, AGangNamesTheDongleWhoseRunWasKilled) {
    const std::string record = (dir_ / "runs.jsonl").string();
    std::set<std::string> started;
    std::vector<std::vector<std::string>> commandLines;
    std::vector<std::string> names;
    bool struck = false;
    const Result r =
        CliProcess(QUILL_USB_BENCH, dir_.string())
            .RunWatching(
                {"--dongles", "2", "--realtime", "--", QUILL_CLI_BINARY, "flash", QUILL_SAMPLE_HEX,
                 "--dongles", "all", "--json", "--record", record},
                {{"ORVEL_DONGLE", std::nullopt}}, [&](const std::string& line, pid_t bench) {
                    if (struck || !Contains(line, "\"event\":\"progress\"")) {
                        return;
                    }
                    for (const char* serial : {"81819788", "81819789"}) {
                        if (Contains(line, serial)) {
                            started.insert(serial);
                        }
                    }
                    if (started.size() < 2) {
                        return;
                    }
                    struck = true;
                    const std::vector<pid_t> gang = ChildrenOf(bench);
                    ASSERT_EQ(gang.size(), 1u);
                    for (const pid_t child : ChildrenOf(gang[0])) {
                        commandLines.push_back(CommandLine(child));
                        std::string name = ReadAll("/proc/" + std::to_string(child) + "/comm");
                        names.push_back(name.substr(0, name.find('\n')));
                        const auto& args = commandLines.back();
                        if (std::find(args.begin(), args.end(), "1-2") != args.end()) {
                            ::kill(child, SIGKILL);
                        }
                    }
                    ::kill(gang[0], SIGINT);
                });
    ASSERT_TRUE(struck) << r.out << r.err;
    ASSERT_EQ(commandLines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(names[i], "quillmark-cli");
        ASSERT_FALSE(commandLines[i].empty());
        EXPECT_EQ(commandLines[i][0], "quillmark-cli");
    }
    EXPECT_EQ(r.exitCode, 128 + SIGKILL) << r.err;
    EXPECT_TRUE(Contains(r.err, "quillmark-cli: 81819789: killed by SIGKILL before its run ended: "
                                "no result, no record\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.err, "81819788  1-1   aborted")) << r.err;
    EXPECT_TRUE(Contains(r.err, "81819789  1-2   killed by SIGKILL")) << r.err;
    const std::string records = ReadAll(record);
    EXPECT_EQ(Count(records, "\n"), 1u) << records;
    EXPECT_TRUE(Contains(records, "\"exit_code\":130,")) << records;
    EXPECT_TRUE(Contains(records, "\"dongle_serial\":\"81819788\"")) << records;
    const size_t summary = r.out.rfind("{\"v\":1,\"event\":\"summary\"");
    ASSERT_NE(summary, std::string::npos) << r.out;
    EXPECT_TRUE(Contains(r.out.substr(summary), "\"exit_code\":137,")) << r.out.substr(summary);
}

} // namespace
} // namespace quill::usbbench::test
