// CSV cells: what a spreadsheet would run as a formula is made text, what a reader would split or
// cut stays in its one cell.
#include "base/Csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::base {
namespace {

// The cells of one CSV line as RFC 4180 reads them; false when the quoting is broken.
bool ReadLine(const std::string& line, std::vector<std::string>* cells) {
    cells->assign(1, {});
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c != '"') {
                cells->back().push_back(c);
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                cells->back().push_back('"');
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && cells->back().empty()) {
            quoted = true;
        } else if (c == ',') {
            cells->emplace_back();
        } else if (c == '"') {
            return false; // a quote inside an unquoted cell
        } else {
            cells->back().push_back(c);
        }
    }
    return !quoted;
}

TEST(Csv, FormulasBecomeTextAndEveryCellStaysWhole) {
    struct Case {
        std::string text, cell;
    };
    const Case cases[] = {
        {"ecu.hex", "ecu.hex"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        // What a spreadsheet runs: a leading quote, and the cell quoted.
        {"=HYPERLINK(\"http://x\",\"ok\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"ok\"\")\""},
        {"+1+2", "\"'+1+2\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tcmd", "\"'\tcmd\""},
        {"\rcmd", "\"'\rcmd\""},
        // Only the first character makes a formula.
        {"a=b", "a=b"},
        {" =1", " =1"},
        // A zero byte would end the line for many readers.
        {std::string("be\0fore", 7), "be\xEF\xBF\xBD"
                                     "fore"},
        {std::string("\0=1", 3), "\xEF\xBF\xBD=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CsvText(c.text), c.cell);
    }
    // A line of them reads back as one cell each.
    std::string line;
    for (const Case& c : cases) {
        line += (line.empty() ? "" : ",") + CsvText(c.text);
    }
    std::vector<std::string> cells;
    ASSERT_TRUE(ReadLine(line, &cells)) << line;
    ASSERT_EQ(cells.size(), std::size(cases));
    for (size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i].find('\0'), std::string::npos);
        const char first = cases[i].text.empty() ? 0 : cases[i].text[0];
        if (std::string("=+-@\t\r").find(first) != std::string::npos) {
            EXPECT_EQ(cells[i], "'" + cases[i].text) << i;
        }
    }
}

} // namespace
} // namespace quill::base
