// The command line: what is taken, and what is refused with a message (exit code 2).
#include "cli/Options.h"
#include "cli/Cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

namespace quill::cli {
namespace {

// Feeds command lines to ParseOptions as argument lists and checks the fields it fills or the
// message it gives. Split makes such a list by cutting at spaces; it knows no quoting, so an
// argument that contains a space has to be passed as a list element of its own. Accepted and
// Refused cover the parser, while the last two tests take AllOptions and Commands as the reference
// and hold the README table and the help text against them.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    // The added space flushes the last word. Runs of spaces give no empty words, and an empty line
    // gives an empty list, which is the "no command" case.
    for (char c : line + " ") {
        if (c == ' ') {
            if (!word.empty()) {
                out.push_back(word);
            }
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return out;
}

// One Options object serves all the calls, so the checks also show that nothing carries over:
// `records` holds exactly two entries later on, although earlier calls set others. ASSERT is used
// for the parse because the field checks after it mean nothing if it failed.
TEST(OptionsTest, Accepted) {
    Options o;
    std::string error;
    // Mixes the two spellings of a value, `--nad 0x10` and `--record=r.jsonl`, and puts options
    // after the file name.
    ASSERT_TRUE(ParseOptions(Split("flash a.hex --checksum calc --nad 0x10 --yes --reset -q "
                                   "--record=r.jsonl --trace --settings s.ini"),
                             &o, &error))
        << error;
    EXPECT_EQ(o.command, "flash");
    EXPECT_EQ(o.hexFile, "a.hex");
    // 0 stands for calc; the next call shows 1 for dev.
    EXPECT_EQ(o.checksum, 0);
    EXPECT_EQ(o.nad, 16);
    EXPECT_TRUE(o.yes && o.reset && o.quiet && o.trace);
    EXPECT_EQ(o.records, std::vector<std::string>{"r.jsonl"});
    EXPECT_EQ(o.settings, "s.ini");

    // Options may come before the command, and `--` ends them, so a file name with a leading dash
    // is taken as a name.
    ASSERT_TRUE(ParseOptions(Split("--checksum dev flash -- -odd.hex"), &o, &error)) << error;
    EXPECT_EQ(o.hexFile, "-odd.hex");
    EXPECT_EQ(o.checksum, 1);
    ASSERT_TRUE(ParseOptions(Split("read-id --nad 127"), &o, &error)) << error;
    EXPECT_EQ(o.nad, 127);
    ASSERT_TRUE(ParseOptions(Split("info x.hex --record r"), &o, &error)) << error;
    // Decimal or 0x hex: a leading zero is no octal prefix.
    for (const auto& [text, nad] :
         {std::pair{"010", 10}, std::pair{"08", 8}, std::pair{"0xff", 255}, std::pair{"0X7F", 127},
          std::pair{"0", 0}, std::pair{"255", 255}}) {
        // The values include both ends of the range, 0 and 255. Read as octal, 010 would be 8 and
        // 08 would be invalid.
        ASSERT_TRUE(ParseOptions({"connect", "--nad", text}, &o, &error)) << text << ": " << error;
        EXPECT_EQ(o.nad, nad) << text;
    }
    ASSERT_TRUE(ParseOptions(Split("flash a.hex --record r.db --record postgresql://l@db/r "
                                   "--station bench-7 --meta op=anna --meta wo=1 --meta op=ben "
                                   "--meta note=a=b --outbox o.db"),
                             &o, &error))
        << error;
    // A repeated --record adds a target, and the order given is kept.
    EXPECT_EQ(o.records, (std::vector<std::string>{"r.db", "postgresql://l@db/r"}));
    EXPECT_EQ(o.station, "bench-7");
    EXPECT_EQ(o.outbox, "o.db");
    using Meta = std::vector<std::pair<std::string, std::string>>;
    // A repeated key keeps its first place but takes the last value, so op is still first and is
    // now ben. Only the first equals sign separates key from value, which leaves a=b as the value
    // of note.
    EXPECT_EQ(o.meta, (Meta{{"op", "ben"}, {"wo", "1"}, {"note", "a=b"}}));
    ASSERT_TRUE(ParseOptions(Split("history --since 2024-05-01 --until 2024-05-01T12:34:56.7Z "
                                   "--hex-sha256 " +
                                   std::string(64, 'A') + " --format csv"),
                             &o, &error))
        << error;
    // Times are brought to one form with milliseconds: a bare date becomes midnight, and the
    // fraction .7 becomes .700. The hash is turned to lower case.
    EXPECT_EQ(o.since, "2024-05-01T00:00:00.000Z");
    EXPECT_EQ(o.until, "2024-05-01T12:34:56.700Z");
    EXPECT_EQ(o.hexSha256, std::string(64, 'a'));
    // 29 February in a year divisible by 4 and in a century divisible by 400. Refused has the
    // counterparts 2026 and 2100.
    ASSERT_TRUE(ParseOptions(Split("history --since 2024-02-29 --until 2000-02-29T23:59:59.999"),
                             &o, &error))
        << error;
    // Relative bounds: a day starts at 00:00 UTC; -N[mhd] counts back from now.
    ASSERT_TRUE(
        ParseOptions(Split("history --since today --until -30m --result failed"), &o, &error))
        << error;
    // Both are dereferenced below, so the test has to stop here if either is unset.
    ASSERT_TRUE(o.since && o.until);
    // Dropping the ten characters of the date leaves the time, which is midnight whatever day the
    // test runs.
    EXPECT_EQ(o.since->substr(10), "T00:00:00.000Z");
    EXPECT_LT(*o.since, *o.until);
    EXPECT_EQ(o.result, "failed");
    // Split cuts the result in two, so `failed` arrives as a separate argument and the line is
    // refused. The next call passes the same result as one element and is accepted.
    ASSERT_TRUE(ParseOptions(Split("history --since yesterday --until today --result "
                                   "programming failed"),
                             &o, &error) == false);
    // -7d is taken as the value of --since although it starts with a dash.
    ASSERT_TRUE(
        ParseOptions({"history", "--since", "-7d", "--result", "programming failed"}, &o, &error))
        << error;
    ASSERT_TRUE(
        ParseOptions(Split("flash a.hex --dongles 81819788,1-2.3 --attempts 3"), &o, &error))
        << error;
    // The list is cut at commas, and a serial and a port path may stand side by side.
    EXPECT_EQ(o.dongles, (std::vector<std::string>{"81819788", "1-2.3"}));
    EXPECT_EQ(o.attempts, 3);
    ASSERT_TRUE(ParseOptions(Split("list --json --dongle 1-4"), &o, &error)) << error;
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.dongle, "1-4");
    // Help needs no command, unlike an empty line.
    ASSERT_TRUE(ParseOptions(Split("--help"), &o, &error));
    EXPECT_TRUE(o.help);
}

// Each line must be refused for the expected reason, not just refused. Numeric cases sit right at
// the limits: 256 and 0x100 for --nad, 0 and 101 for --attempts.
TEST(OptionsTest, Refused) {
    const struct {
        const char* line;
        // A part of the message, so the wording around it can change without breaking the test.
        const char* says;
    } cases[] = {
        {"", "no command"},
        {"erase", "unknown command"},
        {"flash", "needs a HEX file"},
        {"info", "needs a HEX file"},
        {"connect extra", "unexpected argument"},
        {"flash a.hex b.hex", "unexpected argument"},
        {"flash a.hex --checksum crc", "calc, dev or file"},
        {"flash a.hex --checksum", "needs a value"},
        {"connect --nad 256", "0 to 255"},
        {"connect --nad -1", "0 to 255"},
        {"connect --nad 5x", "0 to 255"},
        {"connect --reset", "flash only"},
        {"info a.hex --checksum calc", "flash only"},
        {"info a.hex --yes", "commands that connect"},
        {"dongle --nad 5", "commands that connect"},
        {"flash a.hex --yes=1", "takes no value"},
        {"flash a.hex --record=", "needs a file name"},
        {"flash a.hex --force", "unknown option"},
        {"connect --nad 0x", "0 to 255"},
        {"connect --nad 0x100", "0 to 255"},
        {"connect --nad +5", "0 to 255"},
        {"connect --nad 0o7", "0 to 255"},
        {"connect --nad 0b1", "0 to 255"},
        {"--help=x", "takes no value"},
        {"--version=1", "takes no value"},
        {"--version extra", "unexpected argument"},
        {"flash a.hex --meta op", "key=value"},
        {"flash a.hex --meta =x", "key=value"},
        {"history --meta a=b", "record a run"},
        {"flash a.hex --since 2024-05-01", "history, report only"},
        {"history --format xml", "table, csv, json or html"},
        {"history --since 2024-13-01", "UTC time"},
        {"history --since 2026-02-29", "UTC time"},
        {"history --until 2100-02-29T00:00", "UTC time"},
        {"history --since 2026-04-31", "UTC time"},
        {"history --since 0000-01-01", "UTC time"},
        {"history --since 2024-05-01T12", "UTC time"},
        {"history --until 2024-05-01T12:34:5", "UTC time"},
        {"history --since 2024-05-01T12:34:60.5", "UTC time"},
        {"history --until 2024-05-01x", "UTC time"},
        {"history --hex-sha256 abc", "64 hexadecimal"},
        {"history --result bogus", "one of: failed, ok,"},
        {"history --result Failed", "one of:"},
        {"history --since -24x", "UTC time"},
        {"history --since -h", "UTC time"},
        {"history --until tomorrow", "UTC time"},
        {"flash a.hex --station=", "1 to 1024"},
        {"connect --dongle", "needs a value"},
        {"connect --dongle=a,b", "USB serial or a port path"},
        {"connect --dongle=", "USB serial or a port path"},
        {"flash a.hex --dongles 1-1,,1-2", "separated by commas"},
        {"flash a.hex --dongles A,B,A", "names A twice"},
        {"connect --dongles all", "flash only"},
        {"flash a.hex --dongles all --dongle A", "exclude each other"},
        {"flash a.hex --dongles A,B --unit 0001E240", "--unit names one unit"},
        {"flash a.hex --attempts 0", "from 1 to 100"},
        {"flash a.hex --attempts 101", "from 1 to 100"},
        {"flash a.hex --attempts 2x", "from 1 to 100"},
        {"reset --attempts 2", "flash only"},
        {"flash a.hex --progress-lines",
         "unknown option --progress-lines"}, // the events took its place
    };
    // Options and error are new for each case, so a message left by one case cannot satisfy the
    // next. EXPECT lets the remaining cases run after a failure.
    for (const auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(Split(c.line), &o, &error)) << c.line;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << " said: " << error;
    }
}

// cli/README.md's option table is what users read: it names every declared option and alias,
// and nothing that is not declared.
TEST(OptionsTest, TheReadmeTableMatchesTheDeclarations) {
    std::ifstream readme(QUILL_CLI_README);
    // Without this stop, a file that cannot be opened would look like a table with no options in
    // it.
    ASSERT_TRUE(readme) << QUILL_CLI_README;
    std::set<std::string> documented;
    // Captures the name without the backtick and ends at the first character that cannot belong to
    // it, so `--nad N` in backticks gives --nad.
    const std::regex name("`(--?[a-z][a-z0-9-]*)");
    bool inTable = false;
    for (std::string line; std::getline(readme, line);) {
        // rfind with position 0 tests only the start of the line, so it works as a starts-with
        // check.
        if (line.rfind("| Option |", 0) == 0) {
            inTable = true;
            continue;
        }
        // The first line without a leading bar ends the table; later tables in the README are not
        // read.
        if (inTable && line.rfind("|", 0) != 0) {
            break;
        }
        if (!inTable || line.rfind("|---", 0) == 0) {
            continue;
        }
        // Only the first cell counts, so an option mentioned in another one's description is not
        // taken as documented. The search starts after the row's leading bar.
        const std::string first = line.substr(0, line.find(" | ", 1));
        // One cell can name an option and its alias, so all matches in it are collected.
        for (auto m = std::sregex_iterator(first.begin(), first.end(), name);
             m != std::sregex_iterator(); ++m) {
            documented.insert((*m)[1]);
        }
    }
    std::set<std::string> declared;
    for (const OptionDecl* decl : AllOptions()) {
        declared.insert(std::string(decl->name));
        // An empty alias means there is none. Inserting it would add an empty name that the
        // pattern above can never produce.
        if (!decl->alias.empty()) {
            declared.insert(std::string(decl->alias));
        }
    }
    // Comparing whole sets catches a missing row as well as a stale one.
    EXPECT_EQ(documented, declared);
}

// Every option reaches --help, every command too.
TEST(OptionsTest, HelpIsMadeFromTheDeclarations) {
    const std::string help = HelpText();
    for (const OptionDecl* decl : AllOptions()) {
        // The two leading spaces look for the name at the start of a column, not within a
        // sentence.
        EXPECT_NE(help.find("  " + std::string(decl->name)), std::string::npos) << decl->name;
    }
    for (const Command* command : Commands()) {
        // The trailing space makes the whole command name match, so a longer name that begins the
        // same way does not count.
        EXPECT_NE(help.find("  " + std::string(command->name) + " "), std::string::npos)
            << command->name;
    }
}

} // namespace
} // namespace quill::cli
