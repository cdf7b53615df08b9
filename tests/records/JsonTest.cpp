// The run record: JSON that a strict reader accepts whatever bytes the texts hold, and lines that
// stay whole when many processes append at once.
#include "records/Record.h"

#include "JsonObject.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quill::records {
namespace {

namespace fs = std::filesystem;
using test::JsonObject;

// Follows a run record from its members to a JSON line, back from its fields, and into a file
// shared by several processes. The encoders and RecordLine are checked by parsing their output
// with a strict reader, JsonLine by comparing it with the library's own output, and FromFields by
// a round trip through ToFields. The order of kFieldNames ties these together: it is the order of
// the members in the line and of the values in Fields. The append tests fork children, which
// report through their exit status, and work in folders named by process id.
TEST(RecordJsonTest, StringsSurviveAnyBytes) {
    // Text that is not valid UTF-8 is taken as Latin-1 as a whole, byte by byte: in "\xFC\xC3.hex"
    // FC becomes C3 BC and C3 becomes C3 83. The same happens to C0 AF, an overlong form, and to
    // ED A0 80, a surrogate. Texts with a zero byte need the explicit length, or they would end at
    // it.
    const struct {
        const char* name;
        std::string json;
        std::string expected; // UTF-8 after unescaping
    } cases[] = {
        {"Latin-1 acute accent", JsonLatin1("Can\xB4t read data"), "Can\xC2\xB4t read data"},
        {"Latin-1 quotes, backslash, controls", JsonLatin1(std::string("a\"b\\c\n\x01\x7F", 8)),
         std::string("a\"b\\c\n\x01\x7F", 8)},
        {"Latin-1 zero byte", JsonLatin1(std::string("x\0y", 3)), std::string("x\0y", 3)},
        {"UTF-8 path kept", JsonUtf8("/tmp/F\xC3\xBCr/\xE2\x82\xAC.hex"),
         "/tmp/F\xC3\xBCr/\xE2\x82\xAC.hex"},
        {"invalid UTF-8 as Latin-1", JsonUtf8("/tmp/\xFC\xC3.hex"), "/tmp/\xC3\xBC\xC3\x83.hex"},
        {"overlong UTF-8 refused", JsonUtf8("\xC0\xAF"), "\xC3\x80\xC2\xAF"},
        {"surrogate in UTF-8 refused", JsonUtf8("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80"},
    };
    for (const auto& c : cases) {
        std::string error;
        // The encoders write the quotes themselves, so the value goes in without any.
        const auto members = JsonObject("{\"v\":" + c.json + "}", &error);
        ASSERT_TRUE(members) << c.name << ": " << error << " in " << c.json;
        EXPECT_EQ(members->at("v").get<std::string>(), c.expected) << c.name;
    }
}

TEST(RecordJsonTest, LineHoldsEveryField) {
    RunRecord r;
    // Seconds and nanoseconds: 123456789 ns show up as .123 in the expected time.
    r.time = UtcStamp({1700000000, 123456789});
    r.tool = "quillmark-cli 1.0.0";
    r.program = "Orvel 1.05   Release   2014-04-17";
    r.library = "Orvel 1.12   Release   2014-04-17";
    r.command = "flash";
    r.backend = "sim";
    r.hexFile = "a \"b\".hex";
    r.hexSha256 = std::string(64, 'a');
    r.importedBytes = 4612;
    r.pages = 4;
    r.highestAddress = 0x100FF;
    r.checksum = "calc";
    r.nad = 5;
    r.variant = '1';
    r.dongle = "Zorva LIN-Combi 2.3";
    r.result = "erase failed";
    r.exitCode = 6;
    r.failedStep = "erase";
    r.message = "Error in Erase Sequence \xB4";
    r.runId = NewRunId();
    r.station = "bench-7";
    r.dongleSerial = "FT5X0Q1A";
    r.donglePort = "1-2.3";
    r.durationS = 12.3456;
    r.attempt = 2;
    r.meta = {{"operator", "J\xC3\xBCrgen"}, {"order", "WO \"17\""}};
    r.inputFormat = "Intel HEX";
    r.targetSupplier = "7fff";
    r.targetFunction = "0042";
    r.targetVariant = "01";
    r.targetSerial = "0a0b0c0d";
    r.unit = "SN \xFC"; // not UTF-8: taken as Latin-1
    r.unitRun = NewRunId();
    r.batch = NewRunId();
    r.lastAttempt = true;
    r.cause = "dongle lost";
    const std::string line = RecordLine(r);
    ASSERT_EQ(line.back(), '\n');
    // The first line end is also the last character, so no text inside the record brought in a raw
    // one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    std::string error;
    const auto m = JsonObject(line, &error);
    ASSERT_TRUE(m) << error << "\n" << line;
    // Every field, in the one order, the fields of version 1 first.
    std::vector<std::string> keys;
    // The reader keeps members in the order written. The plain nlohmann::json type would sort them
    // by name, and the order could not be checked.
    for (const auto& member : m->items()) {
        keys.push_back(member.key());
    }
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kFieldNames), std::end(kFieldNames)));
    EXPECT_EQ(m->at("time"), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(m->at("hex_file"), "a \"b\".hex");
    EXPECT_EQ(m->at("imported_bytes"), 4612);
    EXPECT_EQ(m->at("highest_address"), 65791);
    EXPECT_EQ(m->at("nad"), 5);
    EXPECT_EQ(m->at("variant"), "1");
    EXPECT_EQ(m->at("exit_code"), 6);
    EXPECT_EQ(m->at("failed_step"), "erase");
    EXPECT_EQ(m->at("message"), "Error in Erase Sequence \xC2\xB4");
    EXPECT_EQ(m->at("run_id"), r.runId);
    EXPECT_EQ(m->at("station"), "bench-7");
    EXPECT_EQ(m->at("dongle_serial"), "FT5X0Q1A");
    EXPECT_EQ(m->at("dongle_port"), "1-2.3");
    // Looked up in the raw line, since a parsed number no longer shows how it was written: 12.3456
    // has to appear as 12.346.
    EXPECT_NE(line.find("\"duration_s\":12.346,"), std::string::npos) << "milliseconds";
    EXPECT_EQ(m->at("attempt"), 2);
    EXPECT_TRUE(m->at("meta").is_object());
    EXPECT_EQ(m->at("input_format"), "Intel HEX");
    EXPECT_EQ(m->at("target_supplier"), "7fff");
    EXPECT_EQ(m->at("target_serial"), "0a0b0c0d");
    EXPECT_EQ(m->at("unit"), "SN \xC3\xBC");
    EXPECT_EQ(m->at("last_attempt"), true);
    EXPECT_EQ(m->at("cause"), "dongle lost");
    EXPECT_NE(line.find("\"meta\":{\"operator\":\"J\xC3\xBCrgen\",\"order\":\"WO \\\"17\\\"\"},"),
              std::string::npos)
        << line;

    // Fields without a value are written as null and not left out, so a reader finds the same
    // names in each line.
    RunRecord empty;
    const auto e = JsonObject(RecordLine(empty), &error);
    ASSERT_TRUE(e) << error;
    for (const char* name :
         {"hex_file",       "hex_sha256",    "imported_bytes", "pages",           "nad",
          "variant",        "dongle",        "failed_step",    "message",         "dongle_serial",
          "dongle_port",    "duration_s",    "input_format",   "target_supplier", "target_function",
          "target_variant", "target_serial", "unit",           "unit_run",        "batch",
          "last_attempt",   "cause"}) {
        EXPECT_TRUE(e->at(name).is_null()) << name;
    }
}

// A store's fields read back as the record they came from, every member through the one table;
// a field of the wrong kind or beyond its member's range leaves the member alone.
// The line is written without the JSON library, for speed: it must be byte for byte what the
// library writes for the same values, which files already written and their readers hold.
TEST(RecordJsonTest, TheLineIsWhatTheJsonLibraryWrites) {
    // Each byte value but zero. As a whole this is not valid UTF-8, so it takes the Latin-1 way.
    std::string every;
    for (int c = 1; c < 256; ++c) {
        every += static_cast<char>(c);
    }
    const std::string texts[] = {"",    "plain",          "quote \" and \\ back",
                                 every, "\xC3\xA9 t\xE9", "tab\there\r\n\x7F\x1F\x0B"};
    const std::string metas[] = {"{}", R"({"lot":"7\n","b":"\u00e9"})", "not an object", "[1]"};
    // Six texts with four metas make 24 records, so each of these eight numbers comes up three
    // times. Rounding has its edges here: -0.0004 becomes negative zero, and 1e-7 becomes zero.
    const double reals[] = {0, 2, 1.5, 0.1 + 0.2, 1234.5678, 1e-7, 3e15, -0.0004};
    size_t i = 0;
    for (const std::string& text : texts) {
        for (const std::string& meta : metas) {
            RunRecord r;
            r.time = "2026-03-02T10:00:00.000Z";
            r.command = text;
            r.message = text;
            r.dongle = text;
            r.durationS = reals[i++ % std::size(reals)];
            r.lastAttempt = i % 2 == 0;
            // The meta text is put in after ToFields, because the record's own meta holds name and
            // value pairs and could not carry text that is no object.
            const Fields fields = [&] {
                Fields f = ToFields(r);
                f[FieldIndex("meta")] = {FieldValue::Kind::Object, meta};
                return f;
            }();
            nlohmann::ordered_json want = nlohmann::ordered_json::object();
            for (size_t k = 0; k < kFieldCount; ++k) {
                const FieldValue& v = fields[k];
                // Access by name creates the member as null at once, so a field of none of the
                // kinds below stays null in its place.
                auto& out = want[std::string(kFieldNames[k])];
                if (v.kind == FieldValue::Kind::Text) {
                    // The library refuses to dump invalid UTF-8, so the text first goes through
                    // JsonUtf8, which turns such bytes into letters.
                    out = nlohmann::ordered_json::parse(JsonUtf8(v.text));
                } else if (v.kind == FieldValue::Kind::Integer) {
                    out = v.integer;
                } else if (v.kind == FieldValue::Kind::Boolean) {
                    // A boolean travels in the integer member.
                    out = v.integer != 0;
                } else if (v.kind == FieldValue::Kind::Real) {
                    out = std::round(v.real * 1000.0) / 1000.0;
                } else if (v.kind == FieldValue::Kind::Object) {
                    // With exceptions switched off, bad JSON comes back as a discarded value,
                    // which the next check turns into a string.
                    out = nlohmann::ordered_json::parse(v.text, nullptr, false);
                    if (out.is_discarded() || !out.is_object()) {
                        out = nlohmann::ordered_json::parse(JsonUtf8(v.text));
                    }
                }
            }
            EXPECT_EQ(JsonLine(fields), want.dump() + "\n") << meta;
        }
    }
}

TEST(RecordJsonTest, FieldsReadBackAsTheRecord) {
    RunRecord r;
    r.time = "2024-05-01T12:00:00.000Z";
    r.tool = "quillmark-cli 1.0.0";
    r.program = "Orvel 1.05";
    r.library = "Orvel 1.12";
    r.command = "flash";
    r.backend = "sim";
    r.hexFile = "/tmp/F\xC3\xBCr.hex";
    r.hexSha256 = std::string(64, 'b');
    // The largest unsigned 32-bit value: a signed 32-bit step on the way would turn it negative.
    r.importedBytes = 4294967295u;
    r.pages = 64;
    r.highestAddress = 0x1FFFF;
    r.checksum = "dev";
    r.nad = 127;
    r.variant = '\xB4'; // Latin-1, held as UTF-8 by the stores
    r.dongle = "Zorva";
    r.result = "programming failed";
    r.exitCode = 7;
    r.failedStep = "program";
    r.message = "Error";
    r.runId = NewRunId();
    r.station = "bench-7";
    r.dongleSerial = "FT5X0Q1A";
    r.donglePort = "1-2.3";
    r.durationS = 1.25;
    r.attempt = 3;
    r.meta = {{"operator", "J\xC3\xBCrgen"}, {"order", "17"}};
    r.inputFormat = "ELF";
    r.targetSupplier = "003a";
    r.targetFunction = "4d30";
    r.targetVariant = "01";
    r.targetSerial = "0001e240";
    r.unit = "SN1";
    r.unitRun = NewRunId();
    r.batch = NewRunId();
    // False is a value of its own here and must not come back as unset.
    r.lastAttempt = false;
    r.cause = "verify mismatch";
    const Fields fields = ToFields(r);
    const RunRecord back = FromFields(fields);
    EXPECT_EQ(back.variant, r.variant);
    EXPECT_EQ(back.meta, r.meta);
    EXPECT_EQ(back.importedBytes, r.importedBytes);
    EXPECT_EQ(back.lastAttempt, r.lastAttempt);
    // Comparing the lines covers the fields not compared one by one above.
    EXPECT_EQ(RecordLine(back), RecordLine(r));

    // Each change spoils one field of a good list. The expected values are the defaults of a new
    // record, not those of the record above: attempt falls back to 1 and not to 3, and the text
    // "2" is not converted.
    Fields odd = fields;
    odd[FieldIndex("attempt")] = {FieldValue::Kind::Text, "2"};
    // 2 to the power of 40 does not fit a 32-bit int, so the exit code stays unset instead of
    // being cut to its low bits.
    odd[FieldIndex("exit_code")] = {FieldValue::Kind::Integer, {}, int64_t{1} << 40};
    odd[FieldIndex("pages")] = {FieldValue::Kind::Integer, {}, -1};
    odd[FieldIndex("variant")] = {FieldValue::Kind::Text, "\xE2\x82\xAC"}; // no Latin-1 letter
    odd[FieldIndex("meta")] = {FieldValue::Kind::Object, "[1]"};
    // FromFields has to accept a list shorter than kFieldCount and leave the fields past its end
    // unset.
    odd.resize(FieldIndex("input_format")); // a table of the first version
    const RunRecord partial = FromFields(odd);
    EXPECT_EQ(partial.attempt, 1);
    EXPECT_FALSE(partial.exitCode);
    EXPECT_FALSE(partial.pages);
    EXPECT_FALSE(partial.variant);
    EXPECT_TRUE(partial.meta.empty());
    EXPECT_FALSE(partial.inputFormat);
    // A good field is still read although its neighbours are spoiled.
    EXPECT_EQ(partial.result, r.result);
}
TEST(RecordJsonTest, RunIdsAreRandomVersion4Uuids) {
    // The fixed 4 is the UUID's version; the letter set [89ab] holds its variant bits.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = NewRunId();
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a repeated id would make it smaller than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(RecordAppendTest, ConcurrentWritersNeverMixLines) {
    const fs::path dir =
        fs::temp_directory_path() / ("quill_cli_record_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "runs.jsonl").string();
    // Has to stay at 10 or below: the check further down reads the writer from a single digit.
    constexpr int kWriters = 8;
    constexpr int kLines = 40;
    // Long lines, well past what a single buffered write would carry in one piece.
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit on both ways. A return would carry on with the test
        // runner in a second process, and a normal exit would flush output buffers copied from the
        // parent.
        if (pid == 0) {
            for (int i = 0; i < kLines; ++i) {
                // A line is the writer's digit, a colon and one repeated letter, from 6000 letters
                // in the first line to 9783 in the last.
                const std::string line =
                    std::to_string(w) + ":" +
                    std::string(6000 + 97 * static_cast<size_t>(i), static_cast<char>('a' + w)) +
                    "\n";
                std::string error;
                if (!AppendLine(path, line, &error)) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    // All children have ended before the file is read, so the count below is final.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // Makes sure that the digit at 0 and the letter at 2 exist before they are read.
        ASSERT_GE(line.size(), 3u);
        const int w = line[0] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << "line " << lines;
        // Writer 3 uses the letter d, so after "3:" nothing but d may follow. The order of the
        // lines among the writers is left open.
        EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + w), 2), std::string::npos)
            << "line " << lines << " mixes writers";
    }
    // 8 writers with 40 lines each give 320. A lost line or one broken in two changes the count.
    EXPECT_EQ(lines, kWriters * kLines);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(RecordAppendTest, UnwritableFileIsReported) {
    std::string error;
    EXPECT_FALSE(AppendLine("/nonexistent-folder/runs.jsonl", "{}\n", &error));
    EXPECT_FALSE(error.empty());
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text, the
// same as an empty file.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A full disk, as a file size limit in a child stands for it (root is bound by it too): the line
// that does not fit leaves no fragment, and the next one lands whole on a line of its own.
TEST(RecordAppendTest, AShortWriteLeavesTheFileAsItWas) {
    const fs::path dir =
        fs::temp_directory_path() / ("quill_record_full_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "runs.jsonl").string();
    const std::string before = "{\"run\":1}\n{\"run\":2}\n";
    // The temporary stream closes at the end of the statement, so the 20 bytes are in the file
    // before the fork.
    std::ofstream(path, std::ios::binary) << before;
    const std::string line = "{\"run\":3,\"pad\":\"" + std::string(4000, 'x') + "\"}\n";

    // The limit is set in a child because it binds the whole process, and the parent still has to
    // append past it below.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN); // the write comes back short instead of ending the child
        const rlimit limit{before.size() + 100, before.size() + 100};
        std::string error;
        // The limit has to be in force before the append is tried, otherwise the line would fit
        // and land in the file.
        const bool refused = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                             !AppendLine(path, line, &error) && !error.empty();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the short write was reported";
    // The 100 bytes that did fit must be gone again.
    EXPECT_EQ(FileText(path), before);

    std::string error;
    // The same line goes in without the limit, directly behind the old text.
    ASSERT_TRUE(AppendLine(path, line, &error)) << error;
    EXPECT_EQ(FileText(path), before + line);

    // A fragment left by something else gets its line end before ours.
    std::ofstream(path, std::ios::binary | std::ios::app) << "{\"run\":4,\"cut";
    // The file now ends without a line end, so AppendLine has to add one first. The fragment stays
    // as a broken line of its own and does not spoil the new record.
    ASSERT_TRUE(AppendLine(path, "{\"run\":5}\n", &error)) << error;
    EXPECT_EQ(FileText(path), before + line + "{\"run\":4,\"cut\n{\"run\":5}\n");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace
} // namespace quill::records
