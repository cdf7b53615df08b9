// The built quillmark-cli against the simulated bench: exit codes, messages, what the target's
// flash holds afterwards, the trace, the run record and the terminal output.
#include "CliProcess.h"

#include "../sequences/HexFiles.h"
#include "Orvel_Core.h"
#include "cli/Cli.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "hex/Hex.h"
#include "runs/Sha256.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>

namespace quill::cli::test {
namespace {

namespace fs = std::filesystem;
using orvel::hex::kPage0WordOffset;
using quill::test::ExpectedFlash;
using quill::test::FullImageHex;
using quill::test::HexRecord;
using quill::test::WriteText;

// The Intel HEX end record: no data, address 0, type 01, checksum FF. Test files append it by
// hand, so a case can leave it out to see how a file without an end is treated.
constexpr const char* kEnd = ":00000001FF\n";
constexpr const char* kAcute = "\xC2\xB4"; // the library's ´ as the tool prints it

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 0x7F can be. Here it turns one HEX record into lower-case digits, so that the
// readers are also tried on those.
std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Reads a little-endian word: the bytes 00 00 40 16 give 0x16400000. Each byte is widened to
// uint32_t before its shift, so a high top byte does not run into the sign of an int. The caller
// must make sure that at + 3 lies inside the vector, which is why tests assert the flash size
// first where they compare whole images.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

// The reverse of WordAt, lowest byte first, so a word put here reads back the same. Tests use it
// to patch the page-0 word into an expected image; the four bytes must already exist, as nothing
// is resized.
void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t word) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

using Json = nlohmann::ordered_json;

// A record line as a strict reader takes it: one whole JSON object (RFC 8259: valid UTF-8, no raw
// control characters, no trailing commas) in which no object names a member twice.
std::optional<Json> StrictObject(std::string_view text, std::string* error) {
    // Used as a stack, one set of names for each open object, so that a name is compared only with
    // its siblings: {"a":{"a":1}} passes and {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> names; // of each object open at this point
    std::string twice;
    // The parser calls this while it reads, which is the one moment a repeated name can be seen:
    // the finished value holds each name once. The set's insert reports false for a name already
    // there, and the first such name is kept for the message.
    const auto note = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            names.pop_back();
        } else if (event == Json::parse_event_t::key && !names.empty() &&
                   !names.back().insert(parsed.get<std::string>()).second && twice.empty()) {
            twice = parsed.get<std::string>();
        }
        // True tells the parser to keep the value; false would drop it from the result.
        return true;
    };
    try {
        // Throws on malformed input, and also on text after the first value, so two records run
        // together on one line fail here. By the time it returns, the callback has seen every key
        // and the duplicate check below can be trusted to be complete.
        Json value = Json::parse(text, note);
        if (!value.is_object()) {
            *error = "not an object";
            return std::nullopt;
        }
        if (!twice.empty()) {
            *error = "member \"" + twice + "\" given twice";
            return std::nullopt;
        }
        return value;
    } catch (const Json::exception& e) {
        *error = e.what();
        return std::nullopt;
    }
}

// A whole number of the record as its digits; "" (and a failure) for anything else.
std::string Digits(const Json& value) {
    // Accepts integers alone: 4 gives "4", while 4.0 or the string "4" fails the test. Returning
    // text lets callers compare the figure directly with what the tool printed.
    EXPECT_TRUE(value.is_number_integer()) << value.dump();
    return value.is_number_integer() ? value.dump() : std::string();
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The device was opened as often as it was closed, counted from the trace. Returns the opens.
long ExpectDeviceClosed(const std::string& trace) {
    // Both patterns end at a newline and start at the bracket that closes the trace prefix, so
    // they count whole trace entries and not a mention of open or close inside another message.
    static const std::regex kOpened(R"(\] open by [a-z ]+ "[^"]*"\n)");
    static const std::regex kClosed(R"(\] close\n)");
    const auto count = [&](const std::regex& re) {
        return std::distance(std::sregex_iterator(trace.begin(), trace.end(), re),
                             std::sregex_iterator());
    };
    const long opened = count(kOpened);
    // On a mismatch the last 3000 characters of the trace are shown. The condition keeps the start
    // in range: a trace of 5000 characters is cut at 2000, one of 1000 is shown from 0.
    EXPECT_EQ(opened, count(kClosed))
        << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
    return opened;
}

// Whether this process may write a file that is read-only to it: root with CAP_DAC_OVERRIDE
// may. scripts/test.sh runs the read-only tests once more without that capability.
bool WritesReadOnlyFiles(const std::string& dir) {
    // The answer is found by trying, not by asking for the user id, because it depends on a
    // capability that root may lack. The mode 0444 does not hinder the open that creates the file;
    // it counts from the next open on, and that second open is the real question.
    const std::string probe = dir + "/read_only_probe";
    const int made = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    // Without a probe file there is no sign of the privilege, so the caller goes on with its
    // read-only check instead of skipping it.
    if (made < 0) {
        return false;
    }
    ::close(made);
    const int fd = ::open(probe.c_str(), O_WRONLY);
    if (fd >= 0) {
        ::close(fd);
    }
    ::unlink(probe.c_str());
    // The descriptor is closed by now; just its sign is used, which still tells whether the second
    // open succeeded.
    return fd >= 0;
}

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        std::replace(name.begin(), name.end(), '/', '_'); // parameterised names hold '/'
        // The process id and the test's name together keep tests that run at the same time, in one
        // build or several, out of each other's flash and record files.
        dir_ = fs::temp_directory_path() / ("quill_cli_" + std::to_string(::getpid()) + "_" + name);
        fs::create_directories(dir_);
        flash_ = (dir_ / "flash.bin").string();
        settings_ = (dir_ / "Quillmark.ini").string();
        record_ = (dir_ / "runs.jsonl").string();
        // Written before each test because With names this file on the command line; a test that
        // wants other settings writes it again.
        WriteSettings([](CAppData&) {});
    }

    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up cannot turn into a
        // failed test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A settings file from the defaults, changed by `change`.
    template <typename Change> void WriteSettings(Change change) {
        CAppData data;
        data.AssignVersion();
        data.m_ProgramDir = dir_.string() + "/";
        data.AssignDefaults();
        // Runs after the defaults are assigned, so what a test sets here is not overwritten by
        // them.
        change(data);
        const std::vector<uint8_t> bytes = config::EncodeSettings(data);
        // Built from the iterators, which copies the encoded bytes by length, so a zero byte among
        // them does not cut the file short.
        WriteText(settings_, std::string(bytes.begin(), bytes.end()));
    }

    // Points the tool at the simulated bench with this fixture's flash file. The image outlives
    // the process, so a second run finds what the first one programmed.
    Env Sim(std::optional<std::string> variant = std::nullopt) const {
        return {
            {"ORVEL_DONGLE", "sim"}, {"ORVEL_SIM_FLASH", flash_}, {"ORVEL_SIM_VARIANT", variant}};
    }

    // Adds the fixture's settings file at the end, which keeps a run independent of the settings
    // of the user who runs the tests. Cases that name their own settings file, or test the bare
    // command line, call CliProcess directly instead.
    std::vector<std::string> With(std::vector<std::string> args) const {
        args.insert(args.end(), {"--settings", settings_});
        return args;
    }

    Result Cli(const std::vector<std::string>& args, const Env& env) const {
        return CliProcess(QUILL_CLI_BINARY, dir_.string()).Run(With(args), env);
    }
    Result Cli(const std::vector<std::string>& args) const { return Cli(args, Sim()); }

    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = (dir_ / name).string();
        WriteText(path, text);
        return path;
    }

    std::vector<uint8_t> Flash() const {
        const std::string bytes = ReadAll(flash_);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }

    std::optional<bool> InfoInRange(const fs::path& path) const;

    // The last line of the record file, checked as strict JSON.
    Json LastRecord() const {
        const std::string text = ReadAll(record_);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        // Searches from the character before the final newline. For "a\nb\n" the size is 4, the
        // search starts at index 2 and finds the newline at 1, so the line is "b\n". With a single
        // record there is no earlier newline and the line starts at 0.
        const size_t start = text.rfind('\n', text.size() - 2);
        const std::string line = text.substr(start == std::string::npos ? 0 : start + 1);
        std::string error;
        auto record = StrictObject(line, &error);
        EXPECT_TRUE(record) << error << "\n" << line;
        // After a failed parse an empty object is returned, so that the caller's lookups give null
        // and fail as ordinary expectations instead of reading an empty optional.
        return record.value_or(Json::object());
    }

    // The page-0 word `info` shows for `choice`.
    static uint32_t InfoWord(const std::string& out, const std::string& choice) {
        // Expects the choice, spaces, and a word of exactly eight upper-case hex digits, whose
        // value is captured. Without a match the test fails and 0 is returned, since m has no
        // groups to read.
        const std::regex re(choice + R"( +0x([0-9A-F]{8}))");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, re)) << out;
        return m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    }

    fs::path dir_;
    std::string flash_;
    std::string settings_;
    std::string record_;
};

// ---- downloads ----

struct ChoiceCase {
    const char* name;
    bool fromFile; // the word the file holds
    // Counts when the word is not the file's own: true takes the word `info` calculates, false the
    // fixed 0x16400000 that the dev choice writes.
    bool calculated;
};

// GoogleTest finds this function through the parameter's namespace and prints the case by name;
// without it a failure would show the struct as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

// CliTest is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class FlashChoiceTest : public CliTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(FlashChoiceTest, SampleLandsInTheFlash) {
    const ChoiceCase& c = GetParam();
    const Result info = Cli({"info", QUILL_SAMPLE_HEX});
    ASSERT_EQ(info.exitCode, 0) << info.err;

    const Result r =
        Cli({"flash", QUILL_SAMPLE_HEX, "--checksum", c.name, "--trace", "--record", record_});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "      Writing Checksum ok\n")) << r.out;

    std::vector<uint8_t> expected = ExpectedFlash(QUILL_SAMPLE_HEX);
    if (!c.fromFile) {
        PutWord(expected, kPage0WordOffset,
                c.calculated ? InfoWord(info.out, "calc") : 0x16400000u);
    }
    const std::vector<uint8_t> flash = Flash();
    ASSERT_EQ(flash.size(), expected.size());
    EXPECT_TRUE(flash == expected) << "word at 0x7FC: " << std::hex << WordAt(flash, 0x7FC);
    EXPECT_EQ(WordAt(flash, 0x7FC), InfoWord(info.out, c.name));
    EXPECT_GT(ExpectDeviceClosed(r.err), 10);
    EXPECT_FALSE(Contains(r.out, "\r") || Contains(r.err, "\r")) << "carriage return in a log";

    auto rec = LastRecord();
    EXPECT_EQ(rec["result"], "ok");
    EXPECT_EQ(Digits(rec["exit_code"]), "0");
    EXPECT_EQ(rec["checksum"], c.name);
    EXPECT_EQ(rec["hex_file"], QUILL_SAMPLE_HEX);
    EXPECT_EQ(rec["hex_sha256"], runs::Sha256::Of(ReadAll(QUILL_SAMPLE_HEX)));
    // The flash was erased before: its file is the image as programmed, the word included.
    EXPECT_EQ(rec["image_sha256"], runs::Sha256::Of(ReadAll(flash_)));
    // The record's import figures are those info and flash print.
    EXPECT_TRUE(Contains(info.out, "Imported bytes   " + Digits(rec["imported_bytes"]) + "\n"));
    EXPECT_TRUE(Contains(info.out, "Pages to erase   " + Digits(rec["pages"]) + " "));
    char highest[32];
    std::snprintf(highest, sizeof highest, "Highest address  0x%08lX\n",
                  std::stoul(Digits(rec["highest_address"])));
    EXPECT_TRUE(Contains(info.out, highest)) << info.out << Digits(rec["highest_address"]);
    EXPECT_TRUE(Contains(r.out, "      " + Digits(rec["imported_bytes"]) +
                                    " bytes imported from file, " + Digits(rec["pages"]) +
                                    " pages to erase\n"))
        << r.out;
    EXPECT_EQ(rec["variant"], "0");
    EXPECT_EQ(Digits(rec["nad"]), "127");
    EXPECT_EQ(rec["dongle"], "Zorva LIN-Combi 2.3");
    EXPECT_EQ(rec["library"], "Orvel 1.12   Release   2014-04-17");
    EXPECT_TRUE(rec["failed_step"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Choices, FlashChoiceTest,
                         ::testing::Values(ChoiceCase{"calc", false, true},
                                           ChoiceCase{"dev", false, false},
                                           ChoiceCase{"file", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `info` reads files with the reader the library's import is built on, never through the library:
// its figures must be the library's. For each file: the verdict and figures the exports report
// after an import, and the page-0 word each checksum choice programs on the simulated bench.
TEST_F(CliTest, InfoFiguresEqualTheLibrarys) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"Pr\xC3\xBC"
         "f no page 0.hex",
         HexRecord(4, 0, {0x00, 0x01}) + "\n" + HexRecord(0, 0x0100, {1, 2, 3}) + "\n" + kEnd},
        {"page 0 mix.hex",
         HexRecord(0, 0x0000, {1, 2, 3, 4, 5, 6, 7, 8}) + "\n" +
             HexRecord(0, 0x0004, {0x55, 0x66}) + "\n" +
             Lower(HexRecord(0, 0x0050, {0xAA, 0xBB, 0xCC, 0xDD})) + " " +
             HexRecord(0, 0x07FC, {0xDE, 0xAD, 0xBE, 0xEF, 9, 9}) + "\n" + // runs into page 1
             HexRecord(2, 0, {0x00, 0x40}) + "\n" + HexRecord(0, 0x0010, {0x42}) + "\n" + kEnd},
        // Page 1 written over the tail of a page-0 record that runs into it, and page 0 again
        // after an offset elsewhere.
        {"spans.hex", HexRecord(0, 0x0800, {0x11, 0x22}) + "\n" +
                          HexRecord(0, 0x07FC, std::vector<uint8_t>(8, 0x5A)) + "\n" +
                          HexRecord(4, 0, {0x00, 0x01}) + "\n" + HexRecord(0, 0xFFF0, {7}) + "\n" +
                          HexRecord(4, 0, {0x00, 0x00}) + "\n" +
                          HexRecord(0, 0x0000, {0x01, 0x02}) + "\n" + kEnd},
        {"beyond the limit.hex",
         HexRecord(4, 0, {0x00, 0x02}) + "\n" + HexRecord(0, 0x0000, {1, 2}) + "\n" + kEnd},
        {"bad checksum.hex", HexRecord(0, 0, {1, 2}) + "\n:0400400011223344" + "52\n" + kEnd},
        {"reserved word.hex", HexRecord(0, 0x07F8, {0x00}) + "\n" + kEnd},
        {"no end.hex", HexRecord(0, 0, {1}) + "\n"},
    };
    int compared = 0;
    for (const auto& c : cases) {
        const std::string path = Write(c.name, c.text);
        const Result info = Cli({"info", path});
        char text[256] = {};
        uint8_t length = 0;
        if (ImportHexData(path.c_str(), text, &length) != 0) {
            EXPECT_EQ(info.exitCode, kExitImportRefused) << c.name;
            EXPECT_TRUE(Contains(info.err, "import refused: " + std::string(text, length)))
                << c.name << "\n"
                << info.err;
            EXPECT_FALSE(Contains(info.out, "Imported bytes")) << info.out;
            continue;
        }
        uint32_t highest = 0;
        uint32_t bytes = 0;
        uint32_t offset = 0;
        uint8_t pages = 0;
        GetImportInfo(&highest, &bytes, &pages, &offset);
        char figures[96];
        std::snprintf(figures, sizeof figures, "Highest address  0x%08X\nAddress offset   0x%08X\n",
                      highest, offset);
        const std::regex shown("Imported bytes   " + std::to_string(bytes) + "\nPages to erase   " +
                               std::to_string(pages) + R"(( \(pages [-0-9 ]+\))?\n)");
        EXPECT_TRUE(std::regex_search(info.out, shown)) << c.name << "\n" << info.out;
        EXPECT_TRUE(Contains(info.out, figures)) << c.name << "\n" << info.out;
        if (highest > 0x20000) {
            EXPECT_EQ(info.exitCode, kExitImportRefused) << c.name; // flash stops at the range
            continue;
        }
        ASSERT_EQ(info.exitCode, 0) << c.name << info.err;
        for (const char* choice : {"calc", "dev", "file"}) {
            fs::remove(flash_);
            const Result r = Cli({"flash", path, "--checksum", choice});
            ASSERT_EQ(r.exitCode, 0) << c.name << r.out << r.err;
            const uint32_t written = WordAt(Flash(), kPage0WordOffset);
            if (Contains(r.out, "      Page 0 not in file, its checksum word kept\n")) {
                // Nothing to compare on the target; the word of a blank page 0 is known.
                EXPECT_EQ(written, 0xFFFFFFFFu);
                EXPECT_EQ(InfoWord(info.out, "calc"), 0x451873u);
                continue;
            }
            EXPECT_EQ(written, InfoWord(info.out, choice)) << c.name << " " << choice;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 6) << "two files with page 0, three choices each";
}

// ---- failures ----

// flash reads and checks its file before it opens a dongle: a refused file ends the run at the
// import even where no dongle is plugged in, and the reason is the result's message, in the
// record and in the result event.
TEST_F(CliTest, AFileIsRefusedBeforeTheDongleWithItsReason) {
    std::string twelve;
    for (uint16_t line = 1; line < 12; ++line) {
        twelve += HexRecord(0, static_cast<uint16_t>(line * 16), {1, 2}) + "\n";
    }
    twelve += std::string(":040040001122334452\n") + kEnd; // line 12: its sum does not hold
    const std::string missing = (dir_ / "nope.hex").string();
    const struct {
        const char* name;
        std::string path;
        const char* step;
        std::string message;
    } cases[] = {
        {"missing", missing, "import", "cannot read " + missing + ": No such file or directory"},
        {"bad checksum", Write("twelve.hex", twelve), "import", "Checksum failure in line 12"},
        {"stray text", Write("stray.hex", HexRecord(0, 0, {1}) + " ;note\n" + kEnd), "import",
         "Hex record malformed in line 1: no start code ':'"},
        {"no data", Write("empty.hex", std::string(kEnd) + "\n"), "import", "No data in HEX-file"},
        {"beyond the flash",
         Write("beyond.hex",
               HexRecord(4, 0, {0x00, 0x02}) + "\n" + HexRecord(0, 0, {1}) + "\n" + kEnd),
         "range check",
         "Address in HEX-file out of range, file value 0x20000 exceeds 0x20000 limit"},
    };
    for (const auto& c : cases) {
        Env env = Sim();
        env["ORVEL_DONGLE"] = "usb"; // no dongle on this machine: reaching for one fails (exit 3)
        const Result r = Cli({"flash", c.path, "--json", "--record", record_}, env);
        EXPECT_EQ(r.exitCode, kExitImportRefused) << c.name << ": " << r.err;
        EXPECT_FALSE(Contains(r.err + r.out, "USB-Dongle")) << c.name << ": " << r.err;
        const Json record = LastRecord();
        EXPECT_EQ(record["failed_step"], c.step) << c.name;
        EXPECT_EQ(record["message"], c.message) << c.name;
        std::optional<Json> result;
        std::istringstream events(r.out);
        for (std::string line; std::getline(events, line);) {
            std::string error;
            if (auto event = StrictObject(line, &error); event && event->at("event") == "result") {
                result = event;
            }
        }
        ASSERT_TRUE(result) << c.name << ": " << r.out;
        EXPECT_EQ((*result)["message"], c.message) << c.name;
        EXPECT_EQ((*result)["record"]["message"], c.message) << c.name;
        if (std::string_view(c.step) == "import") { // info's record says the same, on one line
            EXPECT_EQ(Cli({"info", c.path, "--record", record_}).exitCode, kExitImportRefused);
            EXPECT_EQ(LastRecord()["message"], c.message) << c.name;
        }
    }
}

TEST_F(CliTest, AByteOrderMarkAtTheStartIsPassedOverWithANote) {
    const std::string path =
        Write("bom.hex", "\xEF\xBB\xBF" + HexRecord(0, 0x10, {0x5A}) + "\n" + kEnd + "\n");
    const std::string note = "note: " + path + " begins with a UTF-8 byte order mark, passed over";
    const Result info = Cli({"info", path});
    EXPECT_EQ(info.exitCode, kExitOk) << info.err;
    EXPECT_TRUE(Contains(info.err, note)) << info.err;
    const Result flash = Cli({"flash", path, "--yes"});
    EXPECT_EQ(flash.exitCode, kExitOk) << flash.err;
    EXPECT_TRUE(Contains(flash.err, note)) << flash.err;
    EXPECT_EQ(Flash().at(0x10), 0x5A);
}

struct FailureCase {
    const char* name;
    std::string hexText; // empty: no file at all
    bool usb;            // the real backend, with no dongle on this machine
    // Null gives the bench no variant. "7" is the one used to get a target that does not answer.
    const char* variant;
    int exitCode;
    // Each part must appear somewhere in standard error; their order is not checked.
    std::vector<std::string> says; // on standard error
    const char* result;
    const char* step;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FailureTest : public CliTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ExitCodeMessageAndClosedDevice) {
    const FailureCase& c = GetParam();
    // A case without text names a file that is not created, which is how the unreadable file is
    // made; an empty text could not stand for an empty file here.
    const std::string path =
        c.hexText.empty() ? (dir_ / "missing.hex").string() : Write("f.hex", c.hexText);
    // The null pointer is turned into an empty optional first, since building a std::string from
    // null is undefined.
    Env env = Sim(c.variant ? std::optional<std::string>(c.variant) : std::nullopt);
    if (c.usb) {
        env["ORVEL_DONGLE"] = "usb";
    }
    const Result r = Cli({"flash", path, "--trace", "--record", record_}, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    for (const std::string& part : c.says) {
        EXPECT_TRUE(Contains(r.err, part)) << "missing: " << part << "\n" << r.err;
    }
    // A target that does not answer says so as its cause.
    const std::string cause = c.exitCode == kExitNoTarget ? ": target silent" : "";
    // The whole line is compared, with the cause between result and exit code where there is one,
    // as in "flash failed: no target: target silent (exit ...)".
    EXPECT_TRUE(Contains(r.err, "flash failed: " + std::string(c.result) + cause + " (exit " +
                                    std::to_string(c.exitCode) + ")\n"))
        << r.err;
    // Only the balance is asked for here, not a number of opens, because a refused import may end
    // the run before any device is opened.
    ExpectDeviceClosed(r.err);
    EXPECT_FALSE(Contains(r.out, "\r") || Contains(r.err, "\r"));
    // Nothing was erased or programmed.
    const std::vector<uint8_t> flash = Flash();
    // all_of also holds for an empty image, so this shows that no byte was programmed, not that a
    // flash file exists.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));

    auto rec = LastRecord();
    EXPECT_EQ(rec["result"], c.result);
    EXPECT_EQ(Digits(rec["exit_code"]), std::to_string(c.exitCode));
    EXPECT_EQ(rec["failed_step"], c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(FailureCase{"NoDongle",
                                  HexRecord(0, 0, {1}) + "\n" + kEnd,
                                  true,
                                  nullptr,
                                  kExitNoDongle,
                                  {std::string("Can") + kAcute + "t find USB-Dongle",
                                   "Likely causes", "plugdev", "ftdi_sio"},
                                  "no dongle",
                                  "connect"},
                      FailureCase{"NoTarget",
                                  HexRecord(0, 0, {1}) + "\n" + kEnd,
                                  false,
                                  "7",
                                  kExitNoTarget,
                                  {"Error in get kernel info Sequence"},
                                  "no target",
                                  "connect"},
                      FailureCase{"ReservedWord",
                                  HexRecord(0, 0x07F8, {0x00}) + "\n" + kEnd,
                                  false,
                                  nullptr,
                                  kExitImportRefused,
                                  {"Hex file contains data at reserved location 0x7f8",
                                   "Error during import"},
                                  "import refused",
                                  "import"},
                      FailureCase{"BeyondTheLimit",
                                  HexRecord(4, 0, {0x00, 0x02}) + "\n" +
                                      HexRecord(0, 0, std::vector<uint8_t>(16, 0xA5)) + "\n" + kEnd,
                                  false,
                                  nullptr,
                                  kExitImportRefused,
                                  {"out of range, file value 0x2000F exceeds 0x20000 limit"},
                                  "import refused",
                                  "range check"},
                      FailureCase{"BadChecksum",
                                  HexRecord(0, 0, {1, 2}) + "\n:0400400011223344" + "52\n" + kEnd,
                                  false,
                                  nullptr,
                                  kExitImportRefused,
                                  {"Checksum failure", "Error during import"},
                                  "import refused",
                                  "import"},
                      FailureCase{"UnreadableFile",
                                  "",
                                  false,
                                  nullptr,
                                  kExitImportRefused,
                                  {"File not exist", "Error during import"},
                                  "import refused",
                                  "import"}),
    [](const auto& info) { return std::string(info.param.name); });

// The bench fails one step of the download: each gives its own exit code and record.
struct StepFailureCase {
    const char* step; // as ORVEL_SIM_FAIL names it, and as the record does
    int exitCode;
    const char* result;
    // Decides which image is expected: blank for a failed erase or program step, or the whole file
    // without its page-0 word when just the checksum step failed.
    bool programmed;   // the pages were programmed before the step failed
    const char* cause; // the record's cause, also on the failure line
};

void PrintTo(const StepFailureCase& c, std::ostream* os) {
    *os << c.step;
}

class StepFailureTest : public CliTest, public ::testing::WithParamInterface<StepFailureCase> {};

TEST_P(StepFailureTest, ExitCodeAndRecordNameTheStep) {
    const StepFailureCase& c = GetParam();
    Env env = Sim();
    // The step's name is used twice, as the fault asked of the bench and as the failed_step
    // expected in the record, so the two spellings must stay the same.
    env["ORVEL_SIM_FAIL"] = c.step;
    // A line server that is away adds its warning, before the verdict: that stays the last line.
    const Result r =
        Cli({"flash", QUILL_SAMPLE_HEX, "--trace", "--record", record_, "--record",
             "postgresql://station@127.0.0.1:1/line", "--outbox", (dir_ / "outbox.db").string()},
            env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // The second record target cannot be reached, so the run is kept in the outbox. The exit code
    // must still be that of the failed step: trouble with a record does not hide why the download
    // failed.
    EXPECT_TRUE(Contains(r.err, "1 run waits in the outbox")) << r.err;
    const std::string verdict = "quillmark-cli: flash failed: " + std::string(c.result) + ": " +
                                c.cause + " (exit " + std::to_string(c.exitCode) + ")\n";
    // Tests that standard error ends with the verdict. The size is compared first because the
    // subtraction is unsigned and would wrap around to a huge position on a shorter text.
    EXPECT_TRUE(r.err.size() >= verdict.size() &&
                r.err.compare(r.err.size() - verdict.size(), verdict.size(), verdict) == 0)
        << r.err;
    EXPECT_FALSE(Contains(r.out, "Writing Checksum ok"));
    ExpectDeviceClosed(r.err);
    const std::vector<uint8_t> flash = Flash();
    // Holds for all three cases, also when the pages were programmed: the word is written in a
    // step of its own after them, so a download that stopped early can be told from a finished one
    // by this word.
    EXPECT_EQ(WordAt(flash, kPage0WordOffset), 0xFFFFFFFFu) << "no page-0 word was written";
    std::vector<uint8_t> programmed = ExpectedFlash(QUILL_SAMPLE_HEX);
    PutWord(programmed, kPage0WordOffset, 0xFFFFFFFFu);
    const bool erased =
        std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
    // After a failed checksum step the pages are compared in full with the file's image, its
    // page-0 word set back to erased; in the other cases the whole flash must be blank.
    EXPECT_TRUE(c.programmed ? flash == programmed : erased);

    auto rec = LastRecord();
    EXPECT_EQ(Digits(rec["exit_code"]), std::to_string(c.exitCode));
    EXPECT_EQ(rec["result"], c.result);
    EXPECT_EQ(rec["failed_step"], c.step);
    EXPECT_TRUE(rec["message"].is_string());
    // The import came before the step that failed, so its figures are in the record even when the
    // first page was not erased.
    EXPECT_EQ(Digits(rec["pages"]), "4");
    EXPECT_EQ(rec["cause"], c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Bench, StepFailureTest,
    ::testing::Values(StepFailureCase{"erase", kExitEraseFailed, "erase failed", false,
                                      "target silent"},
                      StepFailureCase{"program", kExitProgramFailed, "programming failed", false,
                                      "verify mismatch"},
                      StepFailureCase{"checksum", kExitChecksumFailed, "checksum word failed", true,
                                      "verify mismatch"}),
    [](const auto& info) { return std::string(info.param.step); });

// Whether `signal`, sent to the process `pid`, still waits for the process to take it.
bool Pending(pid_t pid, int signal) {
    // Linux lists waiting signals as hex masks, SigPnd for the thread and ShdPnd for the whole
    // process, with signal n at bit n - 1. SIGINT is 2, so a mask of 0000000000000002 means it
    // still waits. Both labels are seven characters long, and stoull skips the tab that follows.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if ((line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) &&
            (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0) {
            return true;
        }
    }
    // Also the answer when the process is gone and its status cannot be read, so SendTaken stops
    // waiting for a process that has ended.
    return false;
}

// Sends `signal` to `pid` and waits until the process took it, so that a second one is a second
// delivery, not one merged with the first while both wait.
void SendTaken(pid_t pid, int signal) {
    ::kill(pid, signal);
    // At most 20000 waits of 100 microseconds, so about two seconds or a little more. After that
    // the helper returns even if the signal still waits, and the test's own checks decide.
    for (int wait = 0; wait < 20000 && Pending(pid, signal); ++wait) {
        ::usleep(100);
    }
}

// The parameter is the number of the signal to send.
class AbortTest : public CliTest, public ::testing::WithParamInterface<int> {};

// A closed terminal sends SIGHUP twice (the kernel and the shell), and a Ctrl-C may reach the
// tool from the terminal and from a parent: a repeat that comes once the first was taken must
// not end the run before it closed its device and wrote its record. Only Ctrl-\ comes once here:
// a second one is the way out for a user who will not wait.
TEST_P(AbortTest, SignalDuringProgrammingAbortsAndClosesTheDevice) {
    // A full image has 64 pages of 0x800 bytes, which makes programming last long enough for a
    // signal to arrive while pages are still to come.
    const std::string path = Write("full.hex", FullImageHex());
    const int times = GetParam() == SIGQUIT ? 1 : 2;
    bool sent = false;
    const Result r = CliProcess(QUILL_CLI_BINARY, dir_.string())
                         .RunWatching(With({"flash", path, "--trace", "--record", record_}), Sim(),
                                      [&](const std::string& line, pid_t pid) {
                                          // The callback sees each output line while the tool
                                          // runs. The flag makes the first line about programming
                                          // the trigger and keeps later ones from sending more
                                          // signals, which would upset the count chosen above.
                                          if (!sent && Contains(line, "Programming")) {
                                              sent = true;
                                              for (int i = 0; i < times; ++i) {
                                                  SendTaken(pid, GetParam());
                                              }
                                          }
                                      });
    // If the line never came, no signal was sent and the checks below would be judging an ordinary
    // run.
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exitCode, kExitAborted) << r.out << r.err.substr(r.err.size() - 2000);
    EXPECT_TRUE(Contains(r.err, "quillmark-cli: aborted during program; the device is closed\n"));
    EXPECT_GT(ExpectDeviceClosed(r.err), 0);
    EXPECT_FALSE(Contains(r.out, "Writing Checksum"));
    // Programming stopped part way: the last page and the page-0 word were never written.
    const std::vector<uint8_t> flash = Flash();
    // The page-0 word still being blank is what marks the image as unfinished after an abort,
    // however many pages had been written by then.
    EXPECT_EQ(WordAt(flash, kPage0WordOffset), 0xFFFFFFFFu);
    EXPECT_TRUE(std::all_of(flash.end() - 0x800, flash.end(), [](uint8_t b) { return b == 0xFF; }));
    auto rec = LastRecord();
    EXPECT_EQ(rec["result"], "aborted");
    EXPECT_EQ(rec["failed_step"], "program");
    EXPECT_EQ(Digits(rec["pages"]), "64");
}

// A closed terminal or SSH session (SIGHUP) and Ctrl-\\ (SIGQUIT) take the same clean abort.
INSTANTIATE_TEST_SUITE_P(Signals, AbortTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Ctrl-C in the pause before the next attempt: the attempt that ended keeps its one complete
// record, now the unit's last, and no record of an attempt that never started is added.
TEST_F(CliTest, CtrlCBetweenAttemptsLeavesOnlyCompleteRecords) {
    Env env = Sim();
    // A failing first attempt is what brings the tool into the pause between attempts, where the
    // signal is to arrive.
    env["ORVEL_SIM_FAIL"] = "erase";
    bool sent = false;
    const Result r = CliProcess(QUILL_CLI_BINARY, dir_.string())
                         .RunWatching(With({"flash", QUILL_SAMPLE_HEX, "--attempts", "3", "--json",
                                            "--record", record_}),
                                      env, [&](const std::string& line, pid_t pid) {
                                          // The message that another attempt will follow shows
                                          // that the first has ended. One signal is sent, and the
                                          // flag keeps a repeated message from sending another.
                                          if (!sent && Contains(line, "trying again")) {
                                              ::kill(pid, SIGINT);
                                              sent = true;
                                          }
                                      });
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.exitCode, kExitAborted) << r.err;
    // Had the signal been ignored until the next attempt, that attempt could have left its own
    // failure line here.
    EXPECT_FALSE(Contains(r.err, "attempt 2 of 3 failed")) << r.err;
    EXPECT_TRUE(Contains(r.err, "aborted before the next attempt; the device is closed\n"))
        << r.err;
    std::istringstream records(ReadAll(record_));
    size_t lines = 0;
    // Each line is parsed on its own. A line cut off by the interrupt gives an empty object, whose
    // missing members read as null and fail the two checks, with the line shown.
    for (std::string line; std::getline(records, line); ++lines) {
        std::string error;
        auto rec = StrictObject(line, &error).value_or(Json::object());
        EXPECT_TRUE(rec["result"].is_string()) << line;
        EXPECT_TRUE(rec["exit_code"].is_number_integer()) << line;
    }
    ASSERT_EQ(lines, 1u) << ReadAll(record_);
    auto rec = LastRecord();
    EXPECT_EQ(rec["attempt"], 1);
    EXPECT_EQ(rec["result"], "erase failed");
    EXPECT_EQ(rec["exit_code"], kExitEraseFailed);
    // Three attempts were allowed and one was made, so the mark must follow from the run having
    // ended and not from the attempt count being used up.
    EXPECT_EQ(rec["last_attempt"], true);
}

// ELF, S-record and raw binary files put the same bytes into the target as the Intel HEX file the
// toolchain made of them; the record's hash is of the file named.
TEST_F(CliTest, EveryFirmwareFormatFlashesTheSameBytes) {
    const std::string dir = QUILL_FIRMWARE_FIXTURES;
    ASSERT_EQ(Cli({"flash", dir + "/blink.hex", "--record", record_}).exitCode, 0);
    const std::vector<uint8_t> expected = Flash();
    // One image whatever the format: its hash is the flash file's, and info names it.
    const std::string image = runs::Sha256::Of(ReadAll(flash_));
    EXPECT_EQ(LastRecord()["image_sha256"], image);
    EXPECT_TRUE(Contains(Cli({"info", dir + "/blink.hex"}).out, "Image SHA-256    " + image));
    const struct {
        std::vector<std::string> args;
        const char* format;
    } cases[] = {
        {{"flash", dir + "/blink.elf"}, "ELF"},
        {{"flash", dir + "/blink.srec"}, "Motorola S-record"},
        {{"flash", dir + "/blink.bin", "--base", "0x800"}, "raw binary"},
    };
    for (const auto& c : cases) {
        fs::remove(flash_);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--record", record_});
        const Result r = Cli(args);
        ASSERT_EQ(r.exitCode, 0) << c.format << ": " << r.err;
        EXPECT_EQ(Flash(), expected) << c.format;
        EXPECT_EQ(LastRecord()["hex_sha256"], runs::Sha256::Of(ReadAll(c.args[1]))) << c.format;
        EXPECT_EQ(LastRecord()["input_format"], c.format);
        EXPECT_EQ(LastRecord()["image_sha256"], image) << c.format;
        const Result info =
            Cli(c.args.size() > 2 ? std::vector<std::string>{"info", c.args[1], "--base", "0x800"}
                                  : std::vector<std::string>{"info", c.args[1]});
        EXPECT_NE(info.out.find(std::string("Format           ") + c.format), std::string::npos)
            << info.out;
        EXPECT_TRUE(Contains(info.out, "Image SHA-256    " + image)) << info.out;
    }
    // A damaged S-record is refused whole at the import: nothing erased, exit 5, the line says
    // which record.
    std::string srec = ReadAll(dir + "/blink.srec");
    srec[srec.find('\n') + 10] ^= 1;
    const std::vector<uint8_t> before = Flash();
    const Result bad = Cli({"flash", Write("bad.srec", srec)});
    EXPECT_EQ(bad.exitCode, 5) << bad.err;
    EXPECT_NE(bad.err.find("import refused: Checksum failure in line 2"), std::string::npos)
        << bad.err;
    EXPECT_EQ(Flash(), before);
    // A binary is never guessed: without --base it is read as Intel HEX and refused.
    EXPECT_EQ(Cli({"info", dir + "/blink.bin"}).exitCode, 5);
}

// `flash ... | head -n 7`: the reader goes away mid-download. The download goes on to the end,
// the record tells how it went, and the lost output is reported once on standard error.
TEST_F(CliTest, ClosedOutputPipeNeitherKillsNorChangesTheRun) {
    const std::string path = Write("full.hex", FullImageHex());
    // The reader closes the pipe after seven lines, while the tool still has output to write. The
    // default action of SIGPIPE would kill it at its next write, in the middle of programming the
    // target.
    const Result r =
        CliProcess(QUILL_CLI_BINARY, dir_.string())
            .RunClosingOutputAfter(With({"flash", path, "--record", record_}), Sim(), 7);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_EQ(Flash(), ExpectedFlash(path));
    EXPECT_EQ(LastRecord()["result"], "ok");
    const std::string said = "quillmark-cli: standard output could not be written (Broken pipe)";
    EXPECT_TRUE(Contains(r.err, said)) << r.err;
    // The first and the last place where the message is found are the same, so it occurs once,
    // although every later write to the pipe fails too.
    EXPECT_EQ(r.err.find(said), r.err.rfind(said)) << "reported more than once";
}

// What is not a regular file is refused at once: a FIFO would block the tool for ever in open.
TEST_F(CliTest, FifosAndDirectoriesAreRefusedWithoutWaiting) {
    const std::string fifo = (dir_ / "fifo").string();
    // Nobody opens the other end of this FIFO, so a plain open for reading would wait without end,
    // and the test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const CliProcess process(QUILL_CLI_BINARY, dir_.string());
    // The argument lists are complete as they stand: most go through With, but the two that test
    // the settings path name it themselves and must not get a second --settings. The last case has
    // a good HEX file and a FIFO as its record, so its exit code is the record's and not the
    // import's.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    } cases[] = {
        {With({"info", fifo}), kExitImportRefused, "not a regular file"},
        {With({"info", fifo, "--record", record_}), kExitImportRefused, "not a regular file"},
        {With({"flash", fifo}), kExitImportRefused, "not a regular file"},
        {{"connect", "--settings", fifo}, kExitUsage, "not a regular file"},
        {{"connect", "--settings", dir_.string()}, kExitUsage, "a directory, not a file"},
        {With({"info", QUILL_SAMPLE_HEX, "--record", fifo}), kExitRecordFailed,
         "not a regular file"},
    };
    for (const auto& c : cases) {
        const Result r = process.Run(c.args, Sim());
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.says)) << c.args[1] << "\n" << r.err;
    }
}

// A settings file named on the command line is used as it is, or the run does not start.
TEST_F(CliTest, DamagedNamedSettingsFileIsAUsageError) {
    const std::string full = ReadAll(settings_);
    // Half of a valid file still begins correctly, so the damage shows up at some item further in
    // and not at the start.
    WriteText(settings_, full.substr(0, full.size() / 2));
    const Result r = Cli({"connect"});
    EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
    EXPECT_TRUE(Contains(r.err, "is damaged at item")) << r.err;
    // The refusal must come before the target is contacted, as a connection made with half-read
    // settings could use the wrong ones.
    EXPECT_FALSE(Contains(r.out, "Building up connection")) << r.out;
}

TEST_F(CliTest, UnknownDongleBackendIsRefused) {
    Env env = Sim();
    // The misspelt name must be reported; falling back to a default backend would let a run meant
    // for the bench reach real hardware, or the other way round.
    env["ORVEL_DONGLE"] = "simm";
    const Result r = Cli({"connect"}, env);
    EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
    EXPECT_TRUE(Contains(r.err, "ORVEL_DONGLE='simm' names no backend; use usb or sim")) << r.err;
    EXPECT_EQ(Cli({"info", QUILL_SAMPLE_HEX}, env).exitCode, kExitOk) << "info needs no dongle";
}

// The simulated target keeps its flash in the file, or the run fails: a flash file that is in
// use by another run, or that cannot be written, is never a silent success.
TEST_F(CliTest, SimulatedFlashFileInUseOrReadOnlyFailsTheRun) {
    ASSERT_EQ(Cli({"connect"}).exitCode, kExitOk); // creates the flash file
    {
        const int held = ::open(flash_.c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        // The lock belongs to this open file and stands in for another run. Closing the descriptor
        // releases it, which has to happen before the read-only part, or that part would fail for
        // the wrong reason.
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        const Result busy = Cli({"flash", QUILL_SAMPLE_HEX});
        ::close(held);
        EXPECT_EQ(busy.exitCode, kExitNoDongle) << busy.err;
        EXPECT_TRUE(Contains(busy.err, "is in use by another run")) << busy.err;
    }
    if (WritesReadOnlyFiles(dir_.string())) {
        // When the variable is set, the tests are being repeated without the privilege, so still
        // being able to write means that setup did not work. That fails here, where a skip would
        // hide it.
        ASSERT_EQ(std::getenv("QUILL_READ_ONLY_RUN"), nullptr) << "the read-only run cannot skip";
        GTEST_SKIP() << "this process writes read-only files (root)";
    }
    // The file exists and is unlocked, so the missing write permission is the one thing left to
    // stop the run.
    ASSERT_EQ(::chmod(flash_.c_str(), 0444), 0);
    const Result readOnly = Cli({"flash", QUILL_SAMPLE_HEX});
    EXPECT_EQ(readOnly.exitCode, kExitNoDongle) << readOnly.err;
    EXPECT_TRUE(Contains(readOnly.err, "cannot be written")) << readOnly.err;
    EXPECT_TRUE(std::all_of(Flash().begin(), Flash().end(), [](uint8_t b) { return b == 0xFF; }));
}

// The record's hash is that of the bytes imported, also when the file is replaced while the
// user-NAD question waits.
TEST_F(CliTest, RecordDescribesTheBytesImportedWhenTheFileIsReplaced) {
    // A copy, because the test replaces the file during the run and the shared sample must stay as
    // it is.
    const std::string path = Write("app.hex", ReadAll(QUILL_SAMPLE_HEX));
    const std::string original = ReadAll(path);
    const std::string other =
        HexRecord(0, 0x0000, std::vector<uint8_t>(32, 0x5A)) + "\n" + std::string(kEnd);
    const CliProcess process(QUILL_CLI_BINARY, dir_.string());
    // The question is used as a stopping point: the tool has been given the file's name but waits
    // for an answer, so the swap falls at a known moment in the run and not at a random one.
    const Result r =
        process.RunOnTerminal(With({"flash", path, "--nad", "9", "--record", record_}), Sim(),
                              "Should User NAD 9 assigned ? [y/N]", "y\n", [&] {
                                  const std::string fresh = (dir_ / "fresh.hex").string();
                                  // Written under another name and then renamed, so the path
                                  // refers to the old file or the new one, whole, at any moment.
                                  // The old file's contents are not changed for a reader that
                                  // still has it open.
                                  WriteText(fresh, other);
                                  fs::rename(fresh, path); // as a build puts a new file in place
                              });
    EXPECT_EQ(r.exitCode, kExitOk) << r.out;
    auto rec = LastRecord();
    const std::vector<uint8_t> flash = Flash();
    // Tells the two versions apart by the first byte and by page 1, which stays erased if the
    // replacement was flashed, as that has just 32 bytes at address 0.
    const bool originalFlashed = flash[0] == ExpectedFlash(QUILL_SAMPLE_HEX)[0] &&
                                 flash[0x0800] != 0xFF; // the sample has page 1, the other not
    // Two checks with different aims: here the hash must fit whichever version reached the target,
    // and the next one says which version that has to be.
    EXPECT_EQ(rec["hex_sha256"], runs::Sha256::Of(originalFlashed ? original : other))
        << "the record names a file other than the one flashed";
    EXPECT_TRUE(originalFlashed) << "the version of the file that was hashed is flashed";
    EXPECT_TRUE(Contains(r.out, Digits(rec["imported_bytes"]) + " bytes imported")) << r.out;
}

// info on a huge file: refused at once when its first bytes are, as the import refuses it; hashed
// for the record, the whole file is read, and Ctrl-C is answered at once, not when the reading
// ends.
TEST_F(CliTest, InfoOnAHugeFileAnswersCtrlC) {
    const std::string huge = (dir_ / "huge.hex").string();
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // One tebibyte that reads as zeros. off_t{1} makes the shift 64 bits wide, as an int could
        // not hold the result. The first bytes are not a HEX record, so an import can refuse it
        // without reading on.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0); // sparse: takes no room
        ::close(fd);
    }
    for (const bool record : {false, true}) {
        std::vector<std::string> args = With({"info", huge});
        if (record) {
            args.insert(args.end(), {"--record", record_});
        }
        // Start returns while the tool runs, so this test has to collect the process itself.
        // Without a record the tool may have finished before the signal is sent; as it is not yet
        // waited for, its process id cannot have passed to another process.
        const pid_t tool = CliProcess(QUILL_CLI_BINARY, dir_.string()).Start(args, Sim());
        ASSERT_GT(tool, 0);
        ::usleep(300000);
        ::kill(tool, SIGINT);
        const auto started = std::chrono::steady_clock::now();
        int status = 0;
        bool ended = false;
        // Far longer than an answer takes, far shorter than reading the file would.
        while (!ended && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
            // With WNOHANG the call gives 0 while the tool runs and its process id once it has
            // ended. The loop condition then stops further calls, so status keeps the value of
            // that one successful wait.
            ended = ::waitpid(tool, &status, WNOHANG) == tool;
            ::usleep(20000);
        }
        // A tool that did not answer is killed and collected before the assertion, so it does not
        // go on reading in the background while other tests run.
        if (!ended) {
            ::kill(tool, SIGKILL);
            ::waitpid(tool, &status, 0);
        }
        ASSERT_TRUE(ended) << "Ctrl-C was not answered (record: " << record << ")";
        // Without a record the refusal comes before the signal matters. With one, the hash needs
        // the whole file, so the signal arrives while reading and the run counts as aborted.
        const int expected = record ? kExitAborted : kExitImportRefused;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << status;
        if (record) {
            EXPECT_EQ(LastRecord()["result"], "aborted");
        }
    }
}

// ---- info ----

TEST_F(CliTest, InfoTouchesNoDevice) {
    // A path that is not created beforehand: the bench creates its flash file when it starts, so
    // the file's absence at the end shows that it did not.
    const std::string never = (dir_ / "never.bin").string();
    for (const char* backend : {"sim", "usb"}) {
        const Result r = Cli({"info", QUILL_SAMPLE_HEX, "--record", record_},
                             {{"ORVEL_DONGLE", backend}, {"ORVEL_SIM_FLASH", never}});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Empty with the usb backend too, where a search for a dongle on a machine without one
        // would have left a message.
        EXPECT_EQ(r.err, "") << backend;
        EXPECT_TRUE(Contains(r.out, "Pages to erase   4 (pages 0-2 32)\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Highest address  0x000100FF\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, "dev  0x16400000  (bytes at 0x7FC: 00 00 40 16)\n")) << r.out;
    }
    EXPECT_FALSE(fs::exists(never)) << "the simulated bench was started";
    EXPECT_TRUE(LastRecord()["dongle"].is_null());
}

// nettle is loaded at the first hash only: without it info still tells the facts, and a run that
// would be recorded without the hash of its file is refused, naming the package to install.
TEST_F(CliTest, WithoutNettleOnlyARunThatHashesIsRefused) {
    const fs::path lib = dir_ / "lib";
    fs::create_directories(lib);
    WriteText((lib / "libnettle.so.8").string(), ""); // found first, and cannot be loaded
    Env env = Sim();
    // Set for the tool alone. The loader looks here before the system directories and finds the
    // empty file, which is no library.
    env["LD_LIBRARY_PATH"] = lib.string();
    // No record is asked for, so no hash is needed and the run succeeds.
    const Result facts = Cli({"info", QUILL_SAMPLE_HEX}, env);
    EXPECT_EQ(facts.exitCode, kExitOk) << facts.err;
    EXPECT_TRUE(Contains(facts.out, "Pages to erase   4 (pages 0-2 32)\n")) << facts.out;
    for (const char* command : {"info", "flash"}) {
        const Result r = Cli({command, QUILL_SAMPLE_HEX, "--record", record_}, env);
        EXPECT_EQ(r.exitCode, kExitImportRefused) << command << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, "import refused: No SHA-256 of the file for the run's record: "
                                    "the nettle library cannot be loaded"))
            << r.err;
        EXPECT_TRUE(Contains(r.err, "Debian package libnettle8")) << r.err;
        // The refused run is still recorded, with null where the hash would be, so the gap can be
        // seen in the record itself.
        EXPECT_TRUE(LastRecord()["hex_sha256"].is_null()) << command;
    }
    // Checked after both commands: `flash` must stop at the missing hash before it erases, not
    // after it has programmed a run it cannot describe.
    const std::vector<uint8_t> flash = Flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
}

// info --json's in_range, or nothing when it gives no info event.
std::optional<bool> CliTest::InfoInRange(const fs::path& path) const {
    const Result r = Cli({"info", path.string(), "--json"});
    std::istringstream events(r.out);
    std::optional<bool> inRange;
    for (std::string line; std::getline(events, line);) {
        std::string error;
        const auto event = StrictObject(line, &error);
        if (event && event->at("event") == "info") {
            inRange = event->at("in_range").get<bool>();
        }
    }
    return inRange;
}

TEST_F(CliTest, InfoRefusesWhatFlashWouldRefuse) {
    const struct {
        std::string text;
        const char* says;
        const char* out;
    } cases[] = {
        {HexRecord(0, 0x07F8, {0}) + "\n" + kEnd,
         "import refused: Hex file contains data at reserved location 0x7f8", ""},
        {HexRecord(4, 0, {0x00, 0x02}) + "\n" + HexRecord(0, 0, {1, 2}) + "\n" + kEnd,
         "address out of range: 0x00020001 exceeds the 0x00020000 limit",
         "Highest address  0x00020001\n"},
        {"", "import refused: File not exist", ""},
        {HexRecord(0, 0, {1}) + "\n:0100100041" + "\n" + kEnd, "import refused: Checksum failure",
         ""},
        // Only data one byte past the last flash address: nothing fits.
        {HexRecord(4, 0, {0x00, 0x02}) + "\n" + HexRecord(0, 0, {1}) + "\n" + kEnd,
         "address out of range: 0x00020000 exceeds", "Highest address  0x00020000\n"},
        {kEnd, "import refused: No data in HEX-file", ""},
    };
    for (const auto& c : cases) {
        const std::string path =
            c.text.empty() ? (dir_ / "missing.hex").string() : Write("f.hex", c.text);
        const Result r = Cli({"info", path});
        EXPECT_EQ(r.exitCode, kExitImportRefused) << c.says;
        EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
        EXPECT_TRUE(Contains(r.out, c.out)) << r.out;
        // The info event, where there is one, agrees: out of range.
        const std::optional<bool> expected =
            Contains(c.says, "out of range") ? std::optional<bool>(false) : std::nullopt;
        EXPECT_EQ(InfoInRange(path), expected) << c.says;
        // flash refuses it the same way, once: a refused file is never retried, nothing is
        // programmed.
        const Result f = Cli({"flash", path, "--attempts", "3"});
        EXPECT_EQ(f.exitCode, kExitImportRefused) << c.says << ": " << f.err;
        EXPECT_FALSE(Contains(f.err, "attempt 1 of 3 failed")) << f.err;
        const std::vector<uint8_t> flash = Flash();
        EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }))
            << c.says;
    }
    // Data that ends on the last flash address still fits.
    const Result last =
        Cli({"info", Write("last.hex", HexRecord(4, 0, {0x00, 0x01}) + "\n" +
                                           HexRecord(0, 0xFFFF, {1}) + "\n" + kEnd)});
    EXPECT_EQ(last.exitCode, kExitOk) << last.err;
    EXPECT_EQ(InfoInRange(dir_ / "last.hex"), std::optional<bool>(true));
}

// ---- the other commands ----

TEST_F(CliTest, OtherCommands) {
    const struct {
        std::vector<std::string> args;
        // Chooses the simulated target: with "1" the tool reports a K31, while the runs without a
        // variant in the terminal test report a K30.
        const char* variant;
        std::vector<std::string> says;
    } cases[] = {
        {{"connect"}, "1", {"  Building up connection...\n", "     Connected to Zorva K31\n"}},
        {{"read-id"}, "0", {"  Reading identifiers...\n", "      Identifier 00: 3A 00 30 4D 00\n"}},
        {{"reset"}, "2", {"      Send reset to kernel\n", "  For new download\n"}},
        {{"dongle"},
         "0",
         {"  Status           Dongle Ok\n", "  Identification   Zorva LIN-Combi 2.3\n"}},
        {{"flash", QUILL_SAMPLE_HEX, "--reset"},
         "0",
         {"      Writing Checksum ok\n", "      Send reset to kernel\n"}},
    };
    for (const auto& c : cases) {
        const Result r = Cli(c.args, Sim(c.variant));
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << r.err;
        for (const std::string& part : c.says) {
            EXPECT_TRUE(Contains(r.out, part)) << c.args[0] << ": missing " << part << "\n"
                                               << r.out;
        }
    }
}

TEST_F(CliTest, DongleCommandWithoutDongle) {
    const Result r = Cli({"dongle", "--trace"}, {{"ORVEL_DONGLE", "usb"}});
    // A failed search for the dongle still has to leave as many closes as opens in the trace,
    // whatever number it tried.
    EXPECT_EQ(r.exitCode, kExitNoDongle);
    EXPECT_TRUE(Contains(r.err, "Likely causes")) << r.err;
    ExpectDeviceClosed(r.err);
}

// ---- the user NAD question ----

TEST_F(CliTest, UserNadFromTheSettingsIsRefusedWithoutTerminal) {
    // Replaces the file SetUp wrote. Checksum mode 1 is the dev choice, and as no --checksum is
    // given, the word and the record below show that the settings are used.
    WriteSettings([](CAppData& d) {
        d.m_UserNad = 5;
        d.m_ChecksumMode = 1;
    });
    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "--record", record_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Output goes to a pipe here, so nobody can be asked. The tool answers No, says so on standard
    // error and carries on; the run succeeds and its record keeps NAD 127.
    EXPECT_TRUE(Contains(r.err, "Should User NAD 5 assigned ? answered No: no terminal")) << r.err;
    EXPECT_FALSE(Contains(r.out, "Assigning User NAD"));
    EXPECT_EQ(WordAt(Flash(), kPage0WordOffset), 0x16400000u) << "the settings' checksum choice";
    auto rec = LastRecord();
    EXPECT_EQ(Digits(rec["nad"]), "127");
    EXPECT_EQ(rec["checksum"], "dev");
}

TEST_F(CliTest, UserNadAnsweredByYes) {
    const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "--nad", "5", "--yes", "--record", record_});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "      Assigning User NAD 5\n")) << r.out;
    EXPECT_EQ(Digits(LastRecord()["nad"]), "5");
}

TEST_F(CliTest, UserNadAskedOnATerminal) {
    const CliProcess process(QUILL_CLI_BINARY, dir_.string());
    // Both answers end with exit code 0 and a connection: declining the NAD skips the assignment,
    // not the run.
    for (const auto& [answer, assigned] :
         std::initializer_list<std::pair<const char*, bool>>{{"y\n", true}, {"n\n", false}}) {
        const Result r = process.RunOnTerminal(With({"connect", "--nad", "9"}), Sim(),
                                               "Should User NAD 9 assigned ? [y/N]", answer);
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(Contains(r.out, "Assigning User NAD 9"), assigned) << r.out;
        EXPECT_TRUE(Contains(r.out, "Connected to Zorva K30")) << r.out;
    }
}

// ---- output ----

TEST_F(CliTest, ProgressBarOnATerminalOnly) {
    const CliProcess process(QUILL_CLI_BINARY, dir_.string());
    const Result tty = process.RunOnTerminal(With({"flash", QUILL_SAMPLE_HEX}), Sim());
    EXPECT_EQ(tty.exitCode, 0) << tty.out;
    EXPECT_TRUE(Contains(tty.out, "\r  [#")) << "no bar redrawn in place";
    EXPECT_TRUE(Contains(tty.out, "] 100%")) << tty.out;
    // Every bar drawn shows the cells of the step beside it, never those of the next page. The
    // erase counts its pages; programming its pages and then the checksum word.
    static const std::regex kFrame(R"(\r  \[([#.]{40})\] +(\d+)%  page (\d+) of (\d+))");
    int frames = 0;
    for (auto it = std::sregex_iterator(tty.out.begin(), tty.out.end(), kFrame);
         it != std::sregex_iterator(); ++it, ++frames) {
        const std::smatch& m = *it;
        const long cells = std::count(m[1].first, m[1].second, '#');
        const long percent = std::stol(m[2].str());
        const long done = std::stol(m[3].str());
        const long total = std::stol(m[4].str());
        ASSERT_GT(total, 0) << m[0];
        bool fits = false;
        for (const long steps : {total, total + 1}) {
            for (const long step : {done, done == total ? steps : done}) {
                fits = fits || (cells == step * 40 / steps && percent == step * 100 / steps);
            }
        }
        EXPECT_TRUE(fits) << m[0];
    }
    EXPECT_GE(frames, 11) << tty.out; // four pages erased, four programmed, the checksum word
    // A phase shows its bar when its first page begins, not after it.
    EXPECT_TRUE(Contains(tty.out, "\r  [" + std::string(40, '.') + "] 0%  page 0 of 4")) << tty.out;
    EXPECT_TRUE(Contains(tty.out, "] 80%  page 4 of 4")) << tty.out;

    // Piped: no bar, a line per page with the phase, and the end only with the checksum word.
    const Result piped = Cli({"flash", QUILL_SAMPLE_HEX});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_FALSE(Contains(piped.out, "\r") || Contains(piped.out, "  [#")) << piped.out;
    const std::string lines[] = {
        "     Erasing 4 pages of 2k bytes each...\n  erase: page 1 of 4, 25%, ",
        "\n  erase: page 4 of 4, 100%\n      Erasing complete\n",
        "      Programming 4612 bytes...\n  program: page 1 of 4, 20%, ",
        "\n  program: page 4 of 4, 80%, ",
        "\n      Writing Checksum\n  checksum: done, 100%\n      Writing Checksum ok\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = piped.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << piped.out;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(Count(piped.out, "  program: page "), 4u) << piped.out;
    // With --json the lines for people, progress too, are on standard error; the events alone
    // on standard output.
    const Result json = Cli({"flash", QUILL_SAMPLE_HEX, "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_TRUE(Contains(json.err, "\n  program: page 2 of 4, 40%, ")) << json.err;
    EXPECT_FALSE(Contains(json.out, "program: page")) << json.out;

    const Result quiet = Cli({"flash", QUILL_SAMPLE_HEX, "--quiet"});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

// At the bus's pace, piped into a log: each progress line is there while the run goes on, not at
// its end. Ctrl-C sent when the erase's line comes stops the programming that follows it.
TEST_F(CliTest, PipedProgressLinesComeAsTheRunGoes) {
    std::string page; // page 1 full: its programming takes a while on the bus
    for (uint16_t at = 0x800; at < 0x1000; at += 16) {
        page += HexRecord(0, at, std::vector<uint8_t>(16, static_cast<uint8_t>(at >> 4))) + "\n";
    }
    const std::string onePage = Write("one.hex", page + kEnd);
    Env env = Sim();
    env["ORVEL_SIM_REALTIME"] = "1";
    bool struck = false;
    const Result r =
        CliProcess(QUILL_CLI_BINARY, dir_.string())
            .RunWatching(With({"flash", onePage}), env, [&](const std::string& line, pid_t cli) {
                if (!struck && line == "  erase: page 1 of 1, 100%") {
                    struck = true;
                    ::kill(cli, SIGINT);
                }
            });
    ASSERT_TRUE(struck) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, "Writing Checksum")) << r.out;
}

// A single run's --json stream ends as a gang's: one summary event with the exit code and the row
// of the run's last attempt.
TEST_F(CliTest, ASingleRunEndsItsStreamWithTheSummary) {
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> fail;
        int code;
        size_t results;
    } cases[] = {
        {{"flash", QUILL_SAMPLE_HEX}, std::nullopt, 0, 1},
        {{"flash", (dir_ / "nope.hex").string()}, std::nullopt, 5, 1},
        {{"flash", QUILL_SAMPLE_HEX, "--record", (dir_ / "no" / "r.jsonl").string()},
         std::nullopt,
         1,
         1},
        {{"flash", QUILL_SAMPLE_HEX, "--attempts", "2"}, "erase", 0, 2},
        {{"connect"}, std::nullopt, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Env env = Sim();
        if (c.fail) {
            env["ORVEL_SIM_FAIL"] = *c.fail;
        }
        std::vector<std::string> args = c.args;
        args.emplace_back("--json");
        const Result r = Cli(args, env);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        std::vector<Json> events;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            events.push_back(Json::parse(line));
        }
        ASSERT_GE(events.size(), 2u) << r.out;
        std::vector<Json> results;
        size_t summaries = 0;
        for (const Json& e : events) {
            results.insert(results.end(), e["event"] == "result", e);
            summaries += e["event"] == "summary" ? 1 : 0;
        }
        ASSERT_EQ(results.size(), c.results) << r.out;
        EXPECT_EQ(summaries, 1u) << r.out;
        const Json& summary = events.back();
        ASSERT_EQ(summary["event"], "summary") << r.out;
        EXPECT_EQ(summary["exit_code"], c.code);
        ASSERT_EQ(summary["dongles"].size(), 1u) << summary;
        const Json& row = summary["dongles"][0];
        EXPECT_EQ(row["run_id"], results.back()["run_id"]) << summary;
        EXPECT_EQ(row["result"], results.back()["result"]) << summary;
        EXPECT_EQ(row["exit_code"], c.code) << summary;
    }
}

// The window's prompts name its buttons; a terminal names the command to run instead, and shows
// no such prompt after a failure. The event stream's lines are the terminal's.
TEST_F(CliTest, PromptsNameTheCommandToRun) {
    const std::string runReset = "  Run `quillmark-cli reset` to reset the kernel";
    const std::string runFlashAgain =
        "  Press Reset on the hardware, then run `quillmark-cli flash` again";
    const std::string refused = Write("refused.hex", HexRecord(0, 0x7F8, {1}) + "\n" + kEnd);
    const struct {
        const char* name;
        std::vector<std::string> args;
        // Null leaves the bench without a fault.
        const char* fail; // ORVEL_SIM_FAIL
        int exitCode;
        std::string lastPrompt; // the last status line; empty: neither prompt at all
    } cases[] = {
        {"flash", {"flash", QUILL_SAMPLE_HEX}, nullptr, kExitOk, runReset},
        {"flash --reset", {"flash", QUILL_SAMPLE_HEX, "--reset"}, nullptr, kExitOk, runFlashAgain},
        {"reset", {"reset"}, nullptr, kExitOk, runFlashAgain},
        {"programming fails", {"flash", QUILL_SAMPLE_HEX}, "program", kExitProgramFailed, ""},
        {"file refused", {"flash", refused}, nullptr, kExitImportRefused, ""},
    };
    // Gives the text after the last line break but one, without its newline, or an empty string
    // when nothing was printed. The prompt must be the final line, so finding it somewhere in the
    // output would not be enough.
    const auto lastStatusLine = [](const std::string& text) {
        std::istringstream lines(text);
        std::string line;
        std::string last;
        while (std::getline(lines, line)) {
            last = line;
        }
        return last;
    };
    // Matches a button as the window writes it, a capitalised label between > and <, such as
    // >Reset<. It is searched for in both streams and in each event's text.
    static const std::regex kWindowButton(R"(>[A-Z][A-Za-z ]*<)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = Sim();
        if (c.fail != nullptr) {
            env["ORVEL_SIM_FAIL"] = c.fail;
        }
        const Result r = Cli(c.args, env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_FALSE(std::regex_search(r.out + r.err, kWindowButton)) << r.out << r.err;
        // After a failure neither prompt may appear, since both tell the user to go on as if the
        // download had worked.
        if (c.lastPrompt.empty()) {
            EXPECT_FALSE(Contains(r.out + r.err, runReset)) << r.out;
            EXPECT_FALSE(Contains(r.out + r.err, runFlashAgain)) << r.out;
        } else {
            EXPECT_EQ(lastStatusLine(r.out), c.lastPrompt) << r.out;
        }

        // The same command once more as an event stream. It is a new process with the same
        // environment, so a simulated fault happens again and the exit code can be compared with
        // the first run's.
        std::vector<std::string> args = c.args;
        args.emplace_back("--json");
        const Result json = Cli(args, env);
        EXPECT_EQ(json.exitCode, c.exitCode) << json.err;
        std::istringstream events(json.out);
        std::string line;
        std::vector<std::string> texts;
        while (std::getline(events, line)) {
            std::string error;
            const auto event = StrictObject(line, &error);
            // Each line of standard output must be a complete JSON object; a status line printed
            // in between as plain text would fail here.
            ASSERT_TRUE(event) << error << "\n" << line;
            if (event->at("event") == "line") {
                texts.push_back(event->at("text").get<std::string>());
                EXPECT_FALSE(std::regex_search(texts.back(), kWindowButton)) << texts.back();
            }
        }
        // Without this, a run that sent no line events would pass the check for absent prompts.
        ASSERT_FALSE(texts.empty()) << json.out;
        if (c.lastPrompt.empty()) {
            EXPECT_EQ(std::count(texts.begin(), texts.end(), runReset) +
                          std::count(texts.begin(), texts.end(), runFlashAgain),
                      0);
        } else {
            EXPECT_EQ(std::count(texts.begin(), texts.end(), c.lastPrompt), 1);
        }
    }
}

TEST_F(CliTest, ConcurrentRunsAppendWholeRecords) {
    constexpr int kRuns = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kRuns; ++i) {
        // Each child runs in a directory of its own, while settings and record file stay the
        // fixture's. The record file is thus what the runs compete for.
        const fs::path own = dir_ / std::to_string(i);
        fs::create_directories(own);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit with the tool's exit code. Returning from here would
        // let it finish the test as a second copy of the runner, and its TearDown would delete the
        // directory the others are using.
        if (pid == 0) {
            const Result r =
                CliProcess(QUILL_CLI_BINARY, own.string())
                    .Run(With({"info", QUILL_SAMPLE_HEX, "--quiet", "--record", record_}), Sim());
            ::_exit(r.exitCode);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // All children are collected before the file is read, so a count that is too low means a
        // lost record and not one still to come.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(ReadAll(record_));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::string error;
        const auto rec = StrictObject(line, &error);
        // Two records mixed into one line would not parse, and the count below catches one that
        // overwrote another.
        ASSERT_TRUE(rec) << error << "\n" << line;
        EXPECT_EQ(rec->at("command"), "info");
        EXPECT_EQ(rec->at("hex_sha256"), runs::Sha256::Of(ReadAll(QUILL_SAMPLE_HEX)));
        ++count;
    }
    EXPECT_EQ(count, kRuns);
}

TEST_F(CliTest, UsageErrorsAndHelp) {
    const CliProcess process(QUILL_CLI_BINARY, dir_.string());
    // Run without With, because an added --settings would change the command line whose error is
    // being tested.
    const Result bad = process.Run({"flash"}, Sim());
    EXPECT_EQ(bad.exitCode, kExitUsage);
    EXPECT_TRUE(Contains(bad.err, "flash needs a HEX file\nTry 'quillmark-cli --help'."))
        << bad.err;

    const Result missingSettings =
        process.Run({"connect", "--settings", (dir_ / "none.ini").string()}, Sim());
    EXPECT_EQ(missingSettings.exitCode, kExitUsage);
    EXPECT_TRUE(Contains(missingSettings.err, "cannot read the settings file"))
        << missingSettings.err;

    // Every exit code is documented in the help.
    const Result help = process.Run({"--help"}, Sim());
    EXPECT_EQ(help.exitCode, 0);
    // Written out by hand, so a new exit code must be added here as well before the help is
    // checked for it.
    for (int code : {kExitOk, kExitRecordFailed, kExitUsage, kExitNoDongle, kExitNoTarget,
                     kExitImportRefused, kExitEraseFailed, kExitProgramFailed, kExitChecksumFailed,
                     kExitTargetCommandFailed, kExitWrongTarget, kExitAborted}) {
        // A line break, the indent, the code, two spaces and a lower-case word. The space required
        // before the code keeps 0 from being found in the line for 10.
        const std::regex line("\n +" + std::to_string(code) + "  [a-z]");
        EXPECT_TRUE(std::regex_search(help.out, line)) << "exit code " << code;
    }
}

TEST_F(CliTest, UnwritableRecordFailsAGoodRun) {
    // The directory "no" does not exist, so the record file cannot be created. The command itself
    // succeeds, and its exit code must still say that the record is missing.
    const Result r =
        Cli({"info", QUILL_SAMPLE_HEX, "--record", (dir_ / "no" / "r.jsonl").string()});
    EXPECT_EQ(r.exitCode, kExitRecordFailed);
    EXPECT_TRUE(Contains(r.err, "the record line could not be written")) << r.err;
}

// ---- the unit on the fixture ----

std::vector<nlohmann::json> RecordLines(const std::string& path) {
    // Less strict than StrictObject: a malformed line throws and so fails the test, but a repeated
    // member name is not noticed. The plain json type sorts its members, which does not matter as
    // these tests look them up by name.
    std::vector<nlohmann::json> lines;
    std::istringstream text(ReadAll(path));
    for (std::string line; std::getline(text, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

TEST_F(CliTest, EveryRunRecordsTheTargetItReached) {
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::optional<std::string> simSerial;
        // A JSON value and not a string, so that a case can expect null where no serial number was
        // asked for or none could be read.
        nlohmann::json serial; // the record's target_serial
        const char* line;      // a status line that says what was read
    };
    const Case cases[] = {
        {"flash", {}, std::nullopt, nullptr, "Target 003A:4D30:00 (supplier:function:variant)"},
        {"flash", {"--read-serial"}, std::nullopt, "0001E240", "Target serial number 0001E240"},
        {"connect", {"--read-serial"}, "0xC0FFEE", "00C0FFEE", "Target serial number 00C0FFEE"},
        {"flash", {"--read-serial"}, "none", nullptr, "Target serial number not read"},
        {"read-id", {}, std::nullopt, nullptr, "Identifier 00: 3A 00 30 4D 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.simSerial.value_or("-"));
        // Runs append to the record file, so it is removed to make the one record found below the
        // one of this case.
        fs::remove(record_);
        std::vector<std::string> args = {c.command};
        if (std::string(c.command) == "flash") {
            args.emplace_back(QUILL_SAMPLE_HEX);
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--record", record_});
        Env env = Sim();
        // An empty optional replaces any value here, so the cases that set no serial number of
        // their own read the bench's usual one, 0001E240. A given 0xC0FFEE comes back padded to
        // eight digits, 00C0FFEE.
        env["ORVEL_SIM_SERIAL"] = c.simSerial;
        const Result r = Cli(args, env);
        EXPECT_EQ(r.exitCode, kExitOk) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, c.line)) << r.out;
        const auto records = RecordLines(record_);
        ASSERT_EQ(records.size(), 1u);
        const nlohmann::json& rec = records[0];
        // The fields come from the identifier 3A 00 30 4D 00 that read-id prints: two bytes each
        // for supplier and function, low byte first, giving 003A and 4D30, then one byte for the
        // variant, 00.
        EXPECT_EQ(rec["target_supplier"], "003A");
        EXPECT_EQ(rec["target_function"], "4D30");
        EXPECT_EQ(rec["target_variant"], "00");
        EXPECT_EQ(rec["target_serial"], c.serial);
        EXPECT_TRUE(rec["unit_run"].is_string());
        EXPECT_EQ(rec["last_attempt"], true);
        EXPECT_EQ(rec["batch"], nullptr);
    }
}

// A unit that is not the one the run is for is refused after the connect: nothing erased, no
// retry, one line naming both.
TEST_F(CliTest, AWrongTargetIsRefusedBeforeAnythingIsErased) {
    struct Case {
        std::vector<std::string> args;
        // The bench's variant, not the last part of SUPPLIER:FUNCTION:VARIANT. Setting it to "1"
        // changes the function to 4D31, and the target's own variant stays 00.
        std::optional<std::string> variant;
        const char* why; // empty: the run goes on
    };
    // The cases that go on show how loosely the values are written: 0x3A:0x4D30:0 matches
    // 003A:4D30:00 and 0001e240 matches 0001E240. A unit that is no hex number, such as BAD-42, is
    // compared too and refused.
    const Case cases[] = {
        {{"--expect-target", "003A:4D31"},
         std::nullopt,
         "wrong target: the run is for 003A:4D31, the target is 003A:4D30:00"},
        {{"--expect-target", "3a:4d30:01"},
         std::nullopt,
         "wrong target: the run is for 003A:4D30:01, the target is 003A:4D30:00"},
        {{"--expect-target", "003A:4D30"},
         "1",
         "wrong target: the run is for 003A:4D30, the target is 003A:4D31:00"},
        {{"--read-serial", "--unit", "1E241"},
         std::nullopt,
         "wrong unit: the run is for the unit with serial number 1E241, the target's serial "
         "number is 0001E240"},
        {{"--read-serial", "--unit", "BAD-42"}, std::nullopt, "wrong unit"},
        {{"--expect-target", "0x3A:0x4D30:0", "--read-serial", "--unit", "0001e240"},
         std::nullopt,
         ""},
        {{"--unit", "1E241"}, std::nullopt, ""}, // no serial read: nothing to compare
    };
    // Fills all 0x20000 bytes with a value that is not the erased 0xFF. On a blank flash an erase
    // would leave no trace, and this test is about none having happened.
    const std::string pattern(0x20000, '\x5A');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        fs::remove(record_);
        WriteText(flash_, pattern);
        std::vector<std::string> args = {"flash", QUILL_SAMPLE_HEX, "--attempts",
                                         "3",     "--record",       record_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Cli(args, Sim(c.variant));
        const auto records = RecordLines(record_);
        ASSERT_EQ(records.size(), 1u) << "a wrong target is never retried";
        const nlohmann::json& rec = records[0];
        // The string's first character is tested, because comparing the pointer with "" would not
        // compare the text.
        if (*c.why == '\0') {
            EXPECT_EQ(r.exitCode, kExitOk) << r.err;
            EXPECT_EQ(rec["result"], "ok");
            continue;
        }
        EXPECT_EQ(r.exitCode, kExitWrongTarget) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.why)) << r.err;
        EXPECT_TRUE(Contains(r.err, "flash failed: wrong target (exit 10)")) << r.err;
        EXPECT_EQ(ReadAll(flash_), pattern) << "nothing may be erased";
        EXPECT_FALSE(Contains(r.out, "Erasing")) << r.out;
        EXPECT_EQ(rec["result"], "wrong target");
        EXPECT_EQ(rec["exit_code"], kExitWrongTarget);
        EXPECT_EQ(rec["failed_step"], "target check");
        EXPECT_TRUE(Contains(rec["message"].get<std::string>(), c.why)) << rec["message"];
        // With --read-serial and --unit the third argument is the unit's number, which the record
        // repeats. The refused cases with --expect-target have two arguments and no unit, so null
        // is expected.
        EXPECT_EQ(rec["unit"], c.args.size() > 2 ? nlohmann::json(c.args[2]) : nullptr);
    }
}

// The settings' run section sets up the tool's runs as the window's: its store records them, its
// station names them, its serial reading and expected target hold; the options win over it, and a
// named settings file whose section is damaged starts no run.
TEST_F(CliTest, TheSettingsRunSectionSetsUpTheRunBelowTheOptions) {
    WriteSettings([this](CAppData& d) {
        d.m_RecordStore = record_;
        d.m_StationName = "bench-3";
        d.m_ReadSerial = 1;
        d.m_ExpectTarget = "003A:4D31";
    });
    Result r = Cli({"flash", QUILL_SAMPLE_HEX});
    EXPECT_EQ(r.exitCode, kExitWrongTarget) << r.err;
    std::vector<nlohmann::json> records = RecordLines(record_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], "wrong target");
    EXPECT_EQ(records[0]["station"], "bench-3");
    EXPECT_EQ(records[0]["target_serial"], "0001E240");

    const std::string other = (dir_ / "other.jsonl").string();
    r = Cli({"flash", QUILL_SAMPLE_HEX, "--expect-target", "003A:4D30", "--record", other,
             "--station", "line-7"});
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    EXPECT_EQ(RecordLines(record_).size(), 1u);
    records = RecordLines(other);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["station"], "line-7");
    EXPECT_EQ(records[0]["target_serial"], "0001E240");

    const std::string full = ReadAll(settings_);
    WriteText(settings_, full.substr(0, full.size() - 3));
    r = Cli({"connect"});
    EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
    EXPECT_TRUE(Contains(r.err, "is damaged in its run settings")) << r.err;
    EXPECT_FALSE(Contains(r.out, "Building up connection")) << r.out;
}

TEST_F(CliTest, AnUnreadableExpectedTargetIsAUsageError) {
    // One case for each way to be wrong: a missing or empty part, a variant of three digits, a
    // supplier of five, a fourth part, and letters that are no hex digits.
    for (const char* bad :
         {"3A", "3A:", ":4D30", "003A:4D30:000", "12345:1", "3A:4D30:0:1", "x:y"}) {
        SCOPED_TRACE(bad);
        const Result r = Cli({"flash", QUILL_SAMPLE_HEX, "--expect-target", bad});
        EXPECT_EQ(r.exitCode, kExitUsage) << r.err;
        EXPECT_TRUE(Contains(r.err, "--expect-target takes SUPPLIER:FUNCTION[:VARIANT]")) << r.err;
        // No earlier run in this test has created the file, and each pass of the loop must leave
        // it that way, so the argument is checked before the bench is started.
        EXPECT_FALSE(fs::exists(flash_)) << "nothing reached the bench";
    }
}

// Every attempt at one unit shares its id, and only the last says it is; a retry that mends the
// run is the unit's good end.
TEST_F(CliTest, AttemptsAtOneUnitShareItsIdAndMarkTheLast) {
    Env env = Sim();
    env["ORVEL_SIM_FAIL"] = "erase"; // once: the second attempt succeeds
    const Result r = Cli(
        {"flash", QUILL_SAMPLE_HEX, "--attempts", "3", "--record", record_, "--batch", "line-7"},
        env);
    EXPECT_EQ(r.exitCode, kExitOk) << r.err;
    const auto records = RecordLines(record_);
    // Asserted because both records are indexed below; it also shows that the third attempt was
    // not used once the second had succeeded.
    ASSERT_EQ(records.size(), 2u);
    // unit_run ties the attempts together while run_id is new for each, so a reader groups records
    // by the first and tells them apart by the second.
    EXPECT_EQ(records[0]["unit_run"], records[1]["unit_run"]);
    EXPECT_NE(records[0]["run_id"], records[1]["run_id"]);
    EXPECT_EQ(records[0]["last_attempt"], false);
    EXPECT_EQ(records[1]["last_attempt"], true);
    EXPECT_EQ(records[0]["cause"], "target silent");
    EXPECT_EQ(records[1]["cause"], nullptr);
    EXPECT_EQ(records[0]["batch"], "line-7");
    EXPECT_EQ(records[1]["batch"], "line-7");
    // Another run is another unit.
    ASSERT_EQ(Cli({"flash", QUILL_SAMPLE_HEX, "--record", record_}).exitCode, kExitOk);
    // `records` was read before this last run, so its first entry still belongs to the unit
    // before, while the file is read again for the newest line.
    EXPECT_NE(RecordLines(record_).back()["unit_run"], records[0]["unit_run"]);
}

// ---- recipes ----

// A recipe fixes the file and the download's choices: its run is that of the options it stands
// for, with its name and hash in the record; another file than the one it names is refused
// before anything is erased, and the options it fixes are refused beside it.
TEST_F(CliTest, ARecipeFlashesItsFirmwareAndRefusesAnother) {
    const std::string sample = ReadAll(QUILL_SAMPLE_HEX);
    Write("app.hex", sample);
    const auto recipe = [&](const std::string& sha) {
        return Write("line.toml", "name = \"K30 application 2.3\"\n[firmware]\nfile = \"app.hex\"\n"
                                  "sha256 = \"" +
                                      sha +
                                      "\"\n[download]\nchecksum = \"dev\"\n"
                                      "attempts = 2\n");
    };
    const std::string path = recipe(runs::Sha256::Of(sample));
    Env env = Sim();
    env["ORVEL_SIM_FAIL"] = "erase"; // once: the recipe's second attempt mends it
    const Result r = Cli({"flash", "--recipe", path, "--record", record_}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto records = RecordLines(record_);
    ASSERT_EQ(records.size(), 2u) << "two attempts";
    EXPECT_EQ(records[1]["recipe"], "K30 application 2.3");
    EXPECT_EQ(records[1]["recipe_sha256"], runs::Sha256::Of(ReadAll(path)));
    EXPECT_EQ(records[1]["checksum"], "dev");
    EXPECT_EQ(records[1]["hex_sha256"], runs::Sha256::Of(sample));
    EXPECT_EQ(WordAt(Flash(), 0x7FC), 0x16400000u);
    const std::vector<uint8_t> flashed = Flash();

    // The firmware beside it changed: refused with both hashes, nothing erased.
    Write("app.hex", ReadAll(QUILL_FIRMWARE_FIXTURES "/blink.hex"));
    const Result wrong = Cli({"flash", "--recipe", path, "--record", record_, "--trace"});
    EXPECT_EQ(wrong.exitCode, kExitImportRefused) << wrong.err;
    EXPECT_TRUE(
        Contains(wrong.err, "has the SHA-256 " +
                                runs::Sha256::Of(ReadAll(QUILL_FIRMWARE_FIXTURES "/blink.hex")) +
                                ", the recipe names " + runs::Sha256::Of(sample)))
        << wrong.err;
    EXPECT_EQ(Flash(), flashed) << "nothing erased";
    EXPECT_EQ(ExpectDeviceClosed(wrong.err), 0) << "no device opened";
    EXPECT_EQ(RecordLines(record_).back()["result"], "import refused");

    const struct {
        std::vector<std::string> args;
        const char* why;
    } refused[] = {
        {{"flash", "--recipe", path, "--checksum", "calc"}, "--checksum is fixed by the recipe"},
        {{"flash", "--recipe", path, "--attempts", "3"}, "--attempts is fixed by the recipe"},
        {{"flash", "--recipe", path, "--attempts", "1"}, "--attempts is fixed by the recipe"},
        {{"flash", "--recipe", path, "--expect-target", "003A:4D30"}, "--expect-target is fixed"},
        {{"flash", "--recipe", path, QUILL_SAMPLE_HEX}, "cannot be given beside it"},
        {{"flash", "--recipe", Write("bad.toml", "name = \"x\"\nfirmware = 3\n")},
         "bad.toml, line 2: [firmware] is a table"},
    };
    for (const auto& c : refused) {
        const Result u = Cli(c.args);
        EXPECT_EQ(u.exitCode, kExitUsage) << c.why;
        EXPECT_TRUE(Contains(u.err, c.why)) << u.err;
    }
}

// Data patched into page 0 of a file that has none there: page 0 is erased and programmed, its
// word is the CRC of the patched page, and the record's image hash is the flash's. A serial too
// long for its patch is refused before anything is erased.
TEST_F(CliTest, APatchInPageZeroIsProgrammedWithItsWord) {
    const std::string blink = ReadAll(QUILL_FIRMWARE_FIXTURES "/blink.hex");
    Write("app.hex", blink);
    const std::string path =
        Write("line.toml", "name = \"blink\"\n[firmware]\nfile = \"app.hex\"\nsha256 = \"" +
                               runs::Sha256::Of(blink) +
                               "\"\n[download]\nchecksum = \"calc\"\n[[patch]]\naddress = 0x100\n"
                               "length = 8\nvalue = \"unit\"\nformat = \"ascii\"\n");
    const Result r = Cli({"flash", "--recipe", path, "--unit", "SN-42", "--record", record_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> flash = Flash();
    ASSERT_EQ(flash.size(), 0x20000u);
    EXPECT_EQ(std::string(flash.begin() + 0x100, flash.begin() + 0x108),
              std::string("SN-42\0\0\0", 8));
    EXPECT_EQ(WordAt(flash, 0x7FC) & 0xFF000000u, 0u) << "a 24-bit CRC, not the erased word";
    EXPECT_EQ(WordAt(flash, 0x7FC), orvel::hex::Page0Crc(flash.data()));
    const Json rec = LastRecord();
    EXPECT_EQ(rec["image_sha256"], runs::Sha256::Of(ReadAll(flash_)));
    EXPECT_EQ(rec["patches"], Json::parse(R"({"0x100":"SN-42"})"));
    EXPECT_EQ(rec["unit"], "SN-42");

    const std::vector<uint8_t> before = Flash();
    const Result tooLong =
        Cli({"flash", "--recipe", path, "--unit", "SN-123456789", "--record", record_});
    EXPECT_EQ(tooLong.exitCode, kExitImportRefused) << tooLong.err;
    EXPECT_TRUE(Contains(tooLong.err, "does not fit the 8 bytes of ascii at 0x100")) << tooLong.err;
    EXPECT_EQ(Flash(), before) << "nothing erased";
    // Without a serial to write the recipe cannot be followed: refused at the start.
    const Result none = Cli({"flash", "--recipe", path});
    EXPECT_EQ(none.exitCode, kExitUsage);
    EXPECT_TRUE(Contains(none.err, "writes the unit's serial (line 7)")) << none.err;
}

// A run that records to no station database keeps its counter beside the settings; a unit that
// failed hands its value to the next, one that succeeded keeps it over its retries.
TEST_F(CliTest, TheCounterBesideTheSettingsGoesOnAndTakesBackAFailedValue) {
    const std::string sample = ReadAll(QUILL_SAMPLE_HEX);
    Write("app.hex", sample);
    const std::string path =
        Write("line.toml", "name = \"counted\"\n[firmware]\nfile = \"app.hex\"\nsha256 = \"" +
                               runs::Sha256::Of(sample) +
                               "\"\n[download]\nattempts = 2\n[[patch]]\naddress = 0x1F000\n"
                               "length = 3\nvalue = \"counter\"\nformat = \"bcd\"\n"
                               "start = 7\n");
    const auto counter = [&] {
        const std::vector<uint8_t> f = Flash();
        return f.size() == 0x20000 ? std::string(f.begin() + 0x1F000, f.begin() + 0x1F003)
                                   : std::string();
    };
    Env failing = Sim();
    failing["ORVEL_SIM_FAIL"] = "erase"; // the first attempt fails, its retry mends the unit
    ASSERT_EQ(Cli({"flash", "--recipe", path, "--record", record_}, failing).exitCode, 0);
    EXPECT_EQ(counter(), std::string("\0\0\x07", 3)) << "one value over the unit's attempts";
    EXPECT_TRUE(fs::exists(dir_ / "Quillmark-counters.db"));
    const auto records = RecordLines(record_);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["patches"], records[1]["patches"]);
    ASSERT_EQ(Cli({"flash", "--recipe", path}).exitCode, 0);
    EXPECT_EQ(counter(), std::string("\0\0\x08", 3));
    // A unit that fails for good gives its value back. The counter is the recipe name's: a recipe
    // of one attempt under that name shares it.
    std::string once = ReadAll(path);
    once.replace(once.find("attempts = 2"), 12, "attempts = 1");
    Env hard = Sim();
    hard["ORVEL_SIM_FAIL"] = "checksum";
    const Result failed =
        Cli({"flash", "--recipe", Write("once.toml", once), "--record", record_}, hard);
    EXPECT_NE(failed.exitCode, 0);
    EXPECT_EQ(RecordLines(record_).back()["patches"].dump(), R"({"0x1F000":"9"})");
    ASSERT_EQ(Cli({"flash", "--recipe", path}).exitCode, 0);
    EXPECT_EQ(counter(), std::string("\0\0\x09", 3)) << "the failed unit's value";
    ASSERT_EQ(Cli({"flash", "--recipe", path}).exitCode, 0);
    EXPECT_EQ(counter(), std::string("\0\0\x10", 3));
}

} // namespace
} // namespace quill::cli::test
