// Choosing among several dongles, and the pieces of a gang flash that need no device.
#include "cli/Gang.h"
#include "platform/DongleChoice.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quill::cli {
namespace {

using orvel::platform::DongleChoice;
using orvel::platform::UsbDongle;

TEST(DongleChoiceTest, PortPathsAndSerials) {
    const struct {
        const char* text;
        bool port;
    } cases[] = {
        {"1-2", true},       {"1-2.3", true},  {"12-1.4.2", true}, {"81819788", false},
        {"A6008isP", false}, {"1-", false},    {"-2", false},      {"1-2.", false},
        {"1-.2", false},     {"1.2-3", false}, {"1-2-3", false},   {"", false},
        {"FT1-2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::platform::LooksLikePortPath(c.text), c.port) << c.text;
    }
}

TEST(DongleChoiceTest, Candidates) {
    const std::string dongle = "Zorva USB-Combi-Downloader";
    const std::vector<UsbDongle> devices = {
        {"81819788", dongle, "1-1", {}},
        {"A1", dongle, "1-2", {}},
        {"B2", "FT232R USB UART", "1-3", {}},
        {"81819788", "Renamed", "2-1.4", {}},
    };
    using V = std::vector<size_t>;
    const struct {
        DongleChoice choice;
        bool byDescription;
        std::string name;
        V expected;
    } cases[] = {
        // Nothing chosen: every device the open asks for, in the order given (port order).
        {{}, true, dongle, V{0, 1}},
        {{}, false, "81819788", V{0, 3}},
        {{}, true, "nothing", V{}},
        // A choice narrows to that device, and it must still be one the open asks for.
        {{"A1", ""}, true, dongle, V{1}},
        {{"", "2-1.4"}, true, dongle, V{}},
        {{"", "2-1.4"}, false, "81819788", V{3}},
        {{"B2", ""}, true, dongle, V{}},
        {{"81819788", "1-1"}, true, dongle, V{0}},
        {{"81819788", "1-2"}, true, dongle, V{}},
        {{"ZZ", ""}, true, dongle, V{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::platform::OpenCandidates(devices, c.choice, c.name, c.byDescription),
                  c.expected)
            << c.choice.Describe() << " / " << c.name;
    }
}

TEST(GangTest, MatchGang) {
    const std::string dongle = "Zorva USB-Combi-Downloader";
    const std::vector<UsbDongle> attached = {
        {"81819788", dongle, "1-1", {}},
        {"81819789", dongle, "1-2", {}},
        {"81819790", dongle, "1-3.4", {}},
    };
    // An operator's USB-serial cable, a dongle renamed but for its serial, one whose strings this
    // user may not read (it may be a dongle: its child says why it cannot open it).
    const std::vector<UsbDongle> mixed = {
        {"A10KZP3Q", "FT232R USB UART", "1-1", {}},
        {"81819788", "Renamed", "1-2", {}},
        {"", "", "1-3", orvel::platform::DongleState::NoAccess},
        {"81819790", dongle, "1-4", {}},
        {"FT0", "", "1-5", {}},
    };
    using N = std::vector<std::string>;
    const struct {
        N names;
        std::vector<UsbDongle> attached;
        int code;
        std::string children; // their --dongle, with serial@port, or the error line
    } cases[] = {
        {N{"all"}, attached, 0, "1-1:81819788@1-1 1-2:81819789@1-2 1-3.4:81819790@1-3.4 "},
        {N{"all"}, {}, kExitNoDongle, "no dongle is attached"},
        {N{"all"}, mixed, 0, "1-2:81819788@1-2 1-3:@1-3 1-4:81819790@1-4 skipped 1-1 1-5 "},
        {N{"all"}, {mixed[0]}, kExitNoDongle, "no dongle is attached skipped 1-1 "},
        // Named on purpose: the child says what the device is.
        {N{"A10KZP3Q"}, mixed, 0, "A10KZP3Q:A10KZP3Q@1-1 "},
        {N{"81819789", "1-3.4"}, attached, 0, "81819789:81819789@1-2 1-3.4:81819790@1-3.4 "},
        // Not attached: the child names what it could not find.
        {N{"99999999", "1-9"}, attached, 0, "99999999:99999999@ 1-9:@1-9 "},
        // One dongle by its serial and by its port path.
        {N{"81819788", "1-1"}, attached, kExitUsage,
         "--dongles names the dongle 81819788 at port 1-1 twice (as 81819788 and as 1-1)"},
        {N{"1-3.4", "81819789", "81819790"}, attached, kExitUsage,
         "--dongles names the dongle 81819790 at port 1-3.4 twice (as 1-3.4 and as 81819790)"},
    };
    for (const auto& c : cases) {
        std::vector<GangMember> members;
        std::vector<UsbDongle> skipped;
        std::string error;
        EXPECT_EQ(MatchGang(c.names, c.attached, &members, &skipped, &error), c.code) << c.children;
        std::string children;
        for (const GangMember& m : members) {
            children += m.choice + ":" + m.serial + "@" + m.port + " ";
        }
        std::string told = c.code == 0 ? children : error + " ";
        if (!skipped.empty()) {
            told += "skipped ";
            for (const UsbDongle& d : skipped) {
                told += d.port + " ";
            }
        }
        if (c.code != 0 && skipped.empty()) {
            told.pop_back();
        }
        EXPECT_EQ(told, c.children);
    }
}

// Children get the parent's parsed values: a value that looks like an option (or like the
// --dongles the child must not see) stays the value it was.
TEST(GangTest, ChildArguments) {
    using A = std::vector<std::string>;
    const auto childOf = [](const A& line, const std::string& choice) {
        Options o;
        std::string error;
        EXPECT_TRUE(ParseOptions(line, &o, &error)) << error;
        const A child = ChildArguments(o, choice);
        Options parsed;
        EXPECT_TRUE(ParseOptions(child, &parsed, &error)) << error;
        EXPECT_EQ(parsed.hexFile, o.hexFile);
        EXPECT_EQ(parsed.station, o.station);
        EXPECT_EQ(parsed.records, o.records);
        EXPECT_EQ(parsed.meta, o.meta);
        EXPECT_EQ(parsed.base, o.base);
        EXPECT_EQ(parsed.dongle, choice);
        EXPECT_TRUE(parsed.dongles.empty());
        EXPECT_TRUE(parsed.json);
        EXPECT_TRUE(parsed.quiet);
        return child;
    };
    EXPECT_EQ(childOf({"flash", "x.hex", "--dongles", "all", "--record", "r"}, "1-2"),
              (A{"flash", "--quiet", "--json", "--dongle", "1-2", "--record", "r", "--", "x.hex"}));
    childOf({"--dongles=A,B", "flash", "--json", "--", "--x.hex"}, "A");
    // A raw binary: every child loads it where the parent was told.
    childOf({"flash", "x.bin", "--base", "0x800", "--dongles", "all"}, "1-1");
    childOf({"flash", "a.hex", "--station", "--dongles", "--dongles", "all", "--meta",
             "op=--record", "--attempts", "2"},
            "B");
}

// What a window asks each child is what the tool takes: the slot's dongle and scan, the press's
// batch, the operator, and a file that looks like an option stays a file.
TEST(GangTest, FlashArgumentsAreTheToolsOptions) {
    runs::GangFlash flash;
    flash.file = "--fw.hex";
    flash.records = {"a.jsonl", "b.db"};
    flash.outbox = "out.db";
    flash.station = "fixture-7";
    flash.batch = "b-1";
    flash.meta = {{"operator", "Ann"}, {"order", "--record"}};
    flash.settings = "s.ini";
    flash.readSerial = true;
    flash.expectTarget = "003A:4D30";
    flash.options = {"--checksum", "calc"};
    const GangMember member{"1-2", "81819789", "1-2", "SN-0042"};
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions(runs::FlashArguments(flash, member), &o, &error)) << error;
    EXPECT_EQ(o.command, "flash");
    EXPECT_EQ(o.hexFile, "--fw.hex");
    EXPECT_EQ(o.dongle, "1-2");
    EXPECT_TRUE(o.dongles.empty());
    EXPECT_EQ(o.unit, "SN-0042");
    EXPECT_EQ(o.batch, "b-1");
    EXPECT_EQ(o.station, "fixture-7");
    EXPECT_EQ(o.meta, flash.meta);
    EXPECT_EQ(o.records, flash.records);
    EXPECT_EQ(o.outbox, "out.db");
    EXPECT_EQ(o.settings, "s.ini");
    EXPECT_TRUE(o.readSerial);
    EXPECT_EQ(o.expectTarget, "003A:4D30");
    EXPECT_EQ(o.checksum, 0);
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.quiet);
    // A recipe in place of the file; no scan: no --unit.
    runs::GangFlash byRecipe;
    byRecipe.recipe = "line.toml";
    Options r;
    ASSERT_TRUE(ParseOptions(runs::FlashArguments(byRecipe, {"A", "A", "", ""}), &r, &error))
        << error;
    EXPECT_EQ(r.recipe, "line.toml");
    EXPECT_TRUE(r.hexFile.empty());
    EXPECT_TRUE(r.unit.empty());
    EXPECT_EQ(r.dongle, "A");
}

TEST(GangTest, ExitCode) {
    using E = std::vector<GangEnd>;
    const GangEnd ok{0, 0, true};
    const GangEnd aborted{kExitAborted, 0, true};
    // Killed in its run: no result, no record. Killed after it: its record stands.
    const GangEnd killed{128 + SIGKILL, SIGKILL, false};
    const GangEnd killedAfter{128 + SIGHUP, SIGHUP, true};
    const struct {
        E ends;
        bool interrupted;
        int code;
    } cases[] = {
        {E{ok, ok, ok}, false, 0},
        {E{ok, {7, 0, true}, {3, 0, true}, ok}, false, 3},
        {E{ok, {1, 0, true}}, false, 1},
        {E{ok, {7, 0, true}}, true, kExitAborted},
        {E{aborted, aborted}, true, kExitAborted},
        {E{aborted, killed}, true, 128 + SIGKILL},
        {E{ok, {1, 0, true}, killed}, false, 128 + SIGKILL},
        {E{aborted, killedAfter}, true, kExitAborted},
        {E{ok, killedAfter}, false, 128 + SIGHUP},
        {E{}, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(GangExitCode(cases[i].ends, cases[i].interrupted), cases[i].code) << i;
    }
}

} // namespace
} // namespace quill::cli
