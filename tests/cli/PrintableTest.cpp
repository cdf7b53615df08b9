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

} // namespace
} // namespace quill::cli
