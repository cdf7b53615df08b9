// Progress as lines where no bar is drawn: how often, and what each says.
#include "cli/Events.h"
#include "sequences/Sequences.h"

#include <gtest/gtest.h>

namespace quill::cli {
namespace {

// The lines of one phase of `total` pages (and `after` steps after them), a second a step.
std::vector<std::string> Phase(ProgressLines& lines, const char* phase, int total, int after) {
    std::vector<std::string> shown;
    for (int step = 0; step <= total + after; ++step) {
        const PageFigures f = PageProgressFigures(step, total, step * 1000, after);
        if (std::string line = lines.Take(phase, f); !line.empty()) {
            shown.push_back(line);
        }
    }
    return shown;
}

TEST(ProgressLinesTest, OnePerPageOrPerFivePercentWhicheverIsLessOften) {
    const struct {
        int total, after;
        size_t lines; // a phase's start shows none: its status line says it began
    } cases[] = {
        {1, 0, 1}, {4, 0, 4}, {4, 1, 5}, {20, 0, 20}, {64, 0, 20}, {64, 1, 20}, {128, 0, 20},
    };
    for (const auto& c : cases) {
        ProgressLines lines;
        const std::vector<std::string> shown = Phase(lines, "program", c.total, c.after);
        EXPECT_EQ(shown.size(), c.lines) << c.total << "+" << c.after;
        ASSERT_FALSE(shown.empty());
        EXPECT_NE(shown.back().find(", 100%"), std::string::npos) << shown.back();
    }
}

TEST(ProgressLinesTest, EachLineNamesThePhasePageAndTimeLeft) {
    ProgressLines lines;
    const std::vector<std::string> erase = Phase(lines, "erase", 4, 0);
    const std::vector<std::string> expected = {
        "  erase: page 1 of 4, 25%, 0:03 left",
        "  erase: page 2 of 4, 50%, 0:02 left",
        "  erase: page 3 of 4, 75%, 0:01 left",
        "  erase: page 4 of 4, 100%",
    };
    EXPECT_EQ(erase, expected);
    // Programming counts the checksum word as its last step, which ends in its own phase.
    const std::vector<std::string> program = Phase(lines, "program", 4, 1);
    EXPECT_EQ(program.back(), "  program: page 4 of 4, 100%");
    EXPECT_EQ(program[3], "  program: page 4 of 4, 80%, 0:01 left");
    EXPECT_EQ(lines.Take("checksum", PageProgressFigures(5, 4, 5000, 1)), "  checksum: done, 100%");
    EXPECT_EQ(lines.Take("checksum", PageProgressFigures(5, 4, 5000, 1)), "") << "shown once";
}

} // namespace
} // namespace quill::cli
