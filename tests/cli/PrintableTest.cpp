// Text from outside reaches the terminal without a control character: C0, DEL and C1, whether a
// UTF-8 terminal (U+0080..U+009F) or a Latin-1 one (bytes 0x80..0x9F) would obey it.
#include "cli/Console.h"
#include "cli/History.h"

#include <gtest/gtest.h>

namespace quill::cli {
namespace {

TEST(PrintableTest, ControlCharactersBecomeQuestionMarks) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain 1-2.3", "plain 1-2.3"},
        {"\x1b[2J\r\n\t\x7f", "?[2J????"},
        {"\xc2\x9b"
         "2J \xc2\x85 \xc2\x80\xc2\x9f",
         "?2J ? ??"},
        {"\x9b"
         "31m \x85",
         "?31m ?"},
        // Printable characters beyond ASCII stay, and so do bytes outside UTF-8 that no terminal
        // takes for a control.
        {"caf\xc3\xa9 \xc2\xa0\xc2\xb4 \xe2\x82\xac \xf0\x9f\x94\xa7",
         "caf\xc3\xa9 \xc2\xa0\xc2\xb4 \xe2\x82\xac \xf0\x9f\x94\xa7"},
        {"caf\xe9 \xc2", "caf\xe9 \xc2"},
        // An overlong form of CSI is no character: its bytes are taken one by one.
        {"\xe0\x82\x9b"
         "2J",
         "\xe0??2J"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.text), c.shown) << c.text;
    }
    EXPECT_EQ(Latin1ToUtf8("a\x1b\x9b\xb4"), "a??\xc2\xb4");
}

// history's table shows what the stores hold, which came from command lines, paths and devices.
TEST(PrintableTest, HistoryTableShowsNoControlCharacter) {
    records::Fields run(records::kFieldCount);
    const auto set = [&run](std::string_view name, std::string text) {
        run[records::FieldIndex(name)] = {records::FieldValue::Kind::Text, std::move(text)};
    };
    set("time", "2026-12-16T10:00:00.000Z");
    set("station", "st\x1b]0;owned\x07");
    set("command", "flash");
    set("result", "ok");
    set("hex_file", "/fw/\xc2\x9b"
                    "2Jfw.hex");
    set("dongle_serial", "\x9b"
                         "31m81");
    set("unit", "u\xc2\x85x");
    const std::string table = Table({run});
    for (const char c : table) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F)) << table;
    }
    EXPECT_NE(table.find("st?]0;owned?"), std::string::npos) << table;
    EXPECT_NE(table.find("?2Jfw.hex"), std::string::npos) << table;
    EXPECT_NE(table.find("?31m81"), std::string::npos) << table;
    EXPECT_NE(table.find("u?x"), std::string::npos) << table;
}

// history's table reads the typed record: the number columns as numbers, the dongle's port where
// it has no serial, the target as SUPPLIER:FUNCTION[:VARIANT], the file's name without its folder.
TEST(PrintableTest, HistoryTableShowsTheRecordsColumns) {
    records::RunRecord r;
    r.time = "2026-12-16T10:00:00.000Z";
    r.station = "bench-7";
    r.command = "flash";
    r.result = "erase failed";
    r.exitCode = 6;
    r.hexFile = "/fw/ecu.hex";
    r.hexSha256 = std::string(64, 'a');
    r.donglePort = "1-2.3";
    r.durationS = 12.3456;
    r.targetSupplier = "003a";
    r.targetFunction = "4d30";
    r.cause = "dongle lost";
    r.runId = "79c0abe2-0000-4000-8000-000000000000";
    const std::string table = Table({records::ToFields(r)});
    const std::string row = table.substr(table.find('\n') + 1);
    std::vector<std::string> cells;
    for (size_t at = 0; at < row.size() && row[at] != '\n';) {
        const size_t end = std::min(row.find("  ", at), row.find('\n', at));
        cells.push_back(row.substr(at, end - at));
        at = row.find_first_not_of(' ', end);
    }
    const std::vector<std::string> want = {"2026-12-16T10:00:00.000Z",
                                           "bench-7",
                                           "flash",
                                           "erase failed",
                                           "6",
                                           "ecu.hex",
                                           "aaaaaaaaaaaa",
                                           "1-2.3",
                                           "12.346",
                                           "-",
                                           "003a:4d30",
                                           "dongle lost",
                                           "79c0abe2"};
    EXPECT_EQ(cells, want) << table;
}

} // namespace
} // namespace quill::cli
