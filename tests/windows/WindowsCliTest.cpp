// The Windows build as a Windows user runs it: quillmark-cli.exe started with CreateProcessW on
// the simulated bench and through the stand-in ftd2xx.dll, its exit codes, its records, a path
// with non-ASCII letters, Ctrl-Break; and the settings file and listing written twice and read
// back (a plain rename cannot replace an existing file there).
#include "WinProcess.h"

#include "../sequences/HexFiles.h"
#include "config/AppData.h"
#include "platform/Notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quill::wintest::Env;
using quill::wintest::ReadAll;
using quill::wintest::Result;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

fs::path FreshFolder(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() /
                         ("quill-win-" + name + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string Utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

class WindowsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/')
                c = '-';
        dir_ = FreshFolder(name);
        flash_ = dir_ / "flash.bin";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The simulated bench, its flash in this test's folder, no settings or records of the user's.
    Env SimEnv() const {
        return {{"ORVEL_DONGLE", "sim"},
                {"ORVEL_SIM_FLASH", Utf8(flash_)},
                {"ORVEL_SIM_FAIL", std::nullopt},
                {"ORVEL_SIM_REALTIME", std::nullopt},
                {"QUILL_RECORD", std::nullopt},
                {"APPDATA", Utf8(dir_)},
                {"ORVEL_D2XX_DEVICES", std::nullopt},
                {"ORVEL_DONGLE_SERIAL", std::nullopt},
                {"ORVEL_DONGLE_PORT", std::nullopt}};
    }

    Result Cli(const std::vector<std::string>& args, Env env = {}) const {
        Env all = SimEnv();
        for (auto& [k, v] : env)
            all[k] = v;
        return quill::wintest::Run(QUILL_CLI_EXE, args, all, dir_);
    }

    std::vector<uint8_t> Flash() const {
        const std::string bytes = ReadAll(flash_);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    fs::path dir_;
    fs::path flash_;
};

TEST_F(WindowsCli, SimFlashLeavesTheReferenceImage) {
    const std::string record = Utf8(dir_ / "runs.jsonl");
    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "--checksum", "file", "--record", record});
    ASSERT_EQ(r.exitCode, 0) << r.startError << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Writing Checksum ok")) << r.out;
    EXPECT_TRUE(Flash() == quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
    const std::string records = ReadAll(record);
    EXPECT_TRUE(Contains(records, "\"result\":\"ok\"")) << records;
    EXPECT_FALSE(Contains(records, "\r")) << "records are LF lines on every system";
}

// --help names the folders and variables of this system, not those of Linux.
TEST_F(WindowsCli, HelpNamesTheWindowsSettingsFolder) {
    const Result r = Cli({"--help"});
    ASSERT_EQ(r.exitCode, 0) << r.startError << r.err;
    EXPECT_TRUE(Contains(r.out, "Settings folder: %APPDATA%\\Quillmark\\ when installed")) << r.out;
    EXPECT_TRUE(Contains(r.out, "  APPDATA")) << r.out;
    EXPECT_FALSE(Contains(r.out, "~/.config/quillmark/ (or")) << r.out;
    EXPECT_FALSE(Contains(r.out, "XDG_CONFIG_HOME")) << r.out;
}

TEST_F(WindowsCli, FirmwareUnderANonAsciiPath) {
    const fs::path folder = dir_ / fs::path(u8"Pr\u00fcfstand \u00c4\u00f6");
    fs::create_directories(folder);
    const fs::path hex = folder / fs::path(u8"Gr\u00f6\u00dfe \u03a9.hex");
    fs::copy_file(QUILL_SAMPLE_HEX, hex);
    const std::string record = Utf8(dir_ / "runs.jsonl");

    const Result info = Cli({"info", Utf8(hex)});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    const Result r = Cli({"flash", Utf8(hex), "--checksum", "file", "--record", record});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Flash() == quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
    // The record names the file in UTF-8 as given (JSON escapes only the backslashes).
    std::string escaped;
    for (char c : Utf8(hex)) {
        if (c == '\\')
            escaped += '\\';
        escaped += c;
    }
    EXPECT_TRUE(Contains(ReadAll(record), "\"hex_file\":\"" + escaped + "\"")) << ReadAll(record);
}

struct ExitCase {
    const char* name;
    const char* fail;     // ORVEL_SIM_FAIL, or nullptr
    bool badFile;         // a HEX record with a wrong checksum
    const char* expected; // --expect-target, or nullptr
    int code;
    const char* says; // on standard error
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsExitCodes : public WindowsCli, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(WindowsExitCodes, StepFailuresGiveTheirCodes) {
    const ExitCase& c = GetParam();
    std::string hex = QUILL_SAMPLE_HEX;
    if (c.badFile) {
        hex = Utf8(dir_ / "bad.hex");
        std::ofstream(hex, std::ios::binary) << ":0400000001020304F1\n:00000001FF\n";
    }
    std::vector<std::string> args{"flash", hex};
    if (c.expected) {
        args.push_back("--expect-target");
        args.push_back(c.expected);
    }
    Env env;
    if (c.fail)
        env["ORVEL_SIM_FAIL"] = c.fail;
    const Result r = Cli(args, env);
    EXPECT_EQ(r.exitCode, c.code) << r.startError << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WindowsExitCodes,
    ::testing::Values(ExitCase{"import", nullptr, true, nullptr, 5, "import refused"},
                      ExitCase{"erase", "erase", false, nullptr, 6, "erase"},
                      ExitCase{"program", "program", false, nullptr, 7, "programming"},
                      ExitCase{"checksum", "checksum", false, nullptr, 8, "hecksum"},
                      ExitCase{"target", nullptr, false, "FFFF:FFFF", 10, "target"}),
    [](const auto& info) { return std::string(info.param.name); });

// The usb backend through the stand-in ftd2xx.dll (in the system folder of the run's Wine
// prefix, where FTDI's installer puts the real one).
TEST_F(WindowsCli, D2xxFlashLeavesTheReferenceImage) {
    const Result r =
        Cli({"flash", QUILL_SAMPLE_HEX, "--checksum", "file"}, {{"ORVEL_DONGLE", "usb"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Writing Checksum ok")) << r.out;
    EXPECT_TRUE(Flash() == quill::test::ExpectedFlash(QUILL_SAMPLE_HEX));
}

TEST_F(WindowsCli, AChosenDongleThatIsAbsentIsExitThree) {
    const Result r =
        Cli({"flash", QUILL_SAMPLE_HEX, "--dongle", "A1B2C3"}, {{"ORVEL_DONGLE", "usb"}});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "A1B2C3")) << r.err;
    EXPECT_FALSE(fs::exists(flash_)) << "no dongle was opened";
}

// Three dongles at once, each child a process of its own started by the seam: every flash holds
// the image, and the summary names the three serials.
TEST_F(WindowsCli, GangOfThree) {
    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "--checksum", "file", "--dongles", "all"},
                         {{"ORVEL_DONGLE", "usb"}, {"ORVEL_D2XX_DEVICES", "3"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<uint8_t> expected = quill::test::ExpectedFlash(QUILL_SAMPLE_HEX);
    for (const fs::path& f :
         {flash_, fs::path(flash_.string() + ".2"), fs::path(flash_.string() + ".3")}) {
        const std::string bytes = ReadAll(f);
        EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == expected) << f.string();
    }
    for (const char* serial : {"81819788", "81819789", "81819790"})
        EXPECT_TRUE(Contains(r.out, serial)) << r.out;
}

// Ctrl-C at the console the run shares with this test (Wine gives the test one of its own): the
// tool's console handler aborts the run with 130. The test itself lets the Ctrl-C pass.
BOOL WINAPI LetPass(DWORD) {
    return TRUE;
}

TEST_F(WindowsCli, CtrlCWhileProgrammingAborts) {
    // Wine hands a program started from a pipe a console without Ctrl events: a new one has them.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
    ASSERT_TRUE(::SetConsoleCtrlHandler(LetPass, TRUE));
    Env env = SimEnv();
    env["ORVEL_SIM_REALTIME"] = "1";
    quill::wintest::Child child;
    std::string error;
    ASSERT_TRUE(quill::wintest::Start(QUILL_CLI_EXE, {"flash", QUILL_SAMPLE_HEX}, env, dir_,
                                      "abort", 0, &child, &error))
        << error;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Contains(ReadAll(child.out), "Programming") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    const Result r = quill::wintest::Finish(child, std::chrono::seconds(30));
    ::SetConsoleCtrlHandler(LetPass, FALSE);
    EXPECT_EQ(r.exitCode, 130) << r.startError << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, "aborted")) << r.err;
}

// The station database and the JSON lines store, written by two runs and read back by history.
TEST_F(WindowsCli, RecordsInSqliteAndJsonLines) {
    const std::string db = Utf8(dir_ / "station.db");
    const std::string lines = Utf8(dir_ / "runs.jsonl");
    for (const char* fail : {static_cast<const char*>(nullptr), "program"}) {
        Env env;
        if (fail)
            env["ORVEL_SIM_FAIL"] = fail;
        const Result r =
            Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", db, "--record", lines}, env);
        EXPECT_EQ(r.exitCode, fail ? 7 : 0) << r.err;
    }
    const Result history = Cli({"history", "--record", db, "--format", "csv"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    EXPECT_TRUE(Contains(history.out, "ok")) << history.out;
    EXPECT_TRUE(Contains(history.out, "programming failed")) << history.out;
    const std::string text = ReadAll(lines);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// The line's PostgreSQL server over TLS with the test CA (sslmode=verify-full), its tables set up
// by line-setup, a run through the outbox, and history reading it back from the server.
TEST_F(WindowsCli, LineServerOverVerifiedTls) {
    const char* pg = std::getenv("QUILL_WIN_PG_DIR");
    if (pg == nullptr)
        GTEST_SKIP() << "QUILL_WIN_PG_DIR: no TLS test server (CTest starts one)";
    std::ifstream in(fs::path(pg) / "server.txt");
    std::string password, port;
    in >> password >> port;
    ASSERT_FALSE(port.empty());
    const std::string ca = Utf8(fs::path(pg) / "ca.crt");
    const auto uri = [&](const std::string& user, const std::string& pw) {
        return "postgresql://" + user + ":" + pw + "@localhost:" + port +
               "/postgres?sslmode=verify-full&sslrootcert=" + ca;
    };
    const Result setup =
        Cli({"line-setup", "--record", uri("quill", password), "--station-role", "win_st"},
            {{"QUILL_STATION_PASSWORD", "win-pass"}});
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    const std::string outbox = Utf8(dir_ / "outbox.db");
    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "-q", "--record", uri("win_st", "win-pass"),
                          "--outbox", outbox, "--station", "wine"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Result history = Cli(
        {"history", "--record", uri("quill", password), "--station", "wine", "--format", "csv"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    EXPECT_TRUE(Contains(history.out, "wine")) << history.out;
    // Another CA is refused before any password is sent.
    const std::string other = Utf8(fs::path(pg) / "other.crt");
    std::string wrong = uri("quill", password);
    wrong.replace(wrong.find(ca), ca.size(), other);
    const Result refused = Cli({"history", "--record", wrong});
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
}

// Saved twice over the existing file, the settings read back as the second save left them; the
// listing keeps its CR LF lines as written, without a second CR from a text-mode write.
TEST(WindowsSettings, SavedTwiceAndReadBack) {
    const fs::path dir = FreshFolder("settings");
    std::vector<std::string> notices;
    orvel::platform::SetNoticePresenter(
        [&](std::string_view, std::string_view text) { notices.emplace_back(text); });
    const auto fresh = [&] {
        CAppData d;
        d.m_ProgramDir = Utf8(dir) + "\\";
        d.AssignVersion();
        d.AssignDefaults();
        d.AssignSettingsFile();
        return d;
    };
    CAppData data = fresh();
    data.m_UserNad = 12;
    data.SaveSettings();
    data.m_UserNad = 34;
    data.m_HexFile = "C:\\Pr\xC3\xBC"
                     "fstand\\fw.hex";
    data.SaveSettings();
    data.WriteListing();
    data.WriteListing();
    CAppData loaded = fresh();
    loaded.LoadSettings();
    EXPECT_EQ(loaded.m_UserNad, 34);
    EXPECT_EQ(loaded.m_HexFile, data.m_HexFile);
    EXPECT_TRUE(notices.empty()) << notices.front();
    const std::string listing = ReadAll(dir / "QuillIni.txt");
    EXPECT_TRUE(Contains(listing, "User NAD: 34\r\n")) << listing;
    EXPECT_FALSE(Contains(listing, "\r\r")) << listing;
    // Nothing left behind by the replacing: the two files only.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(Utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"QuillIni.txt", "Quillmark.ini"}));
    orvel::platform::SetNoticePresenter(nullptr);
    fs::remove_all(dir);
}

} // namespace
