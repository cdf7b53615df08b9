// The station's model: slots in the fixture's order, scans into waiting slots, each run's
// result on its tile, the shift's counts by the outcome table, the last results.
#include "station/StationModel.h"
#include "station/Arguments.h"
#include "station/ChildEvents.h"
#include "station/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quill::station {
namespace {

// Drives StationModel by hand: a test lists dongles, may scan units, calls Start, then reports
// outcomes through Result, Ended or ApplyEventLine and reads back the slots, shift counts and last
// results. Reports are addressed by port path, not slot number, since numbers can shift between
// batches. Each started slot needs a final report before Start accepts another batch. Ports and
// Units flatten the slots into one string, so a single comparison covers order and state. The
// closing tests cover the arguments a child gets and those the station accepts.
std::vector<Dongle> Four() {
    return {{"81819790", "1-3"}, {"81819788", "1-1"}, {"81819791", "1-10"}, {"81819789", "1-2"}};
}

// The blank after each slot is kept at the end too, so expected strings finish with one. A slot
// whose dongle has left the listing still appears, marked "(gone)".
std::string Ports(const StationModel& m) {
    std::string out;
    for (const Slot& s : m.Slots()) {
        out += std::to_string(s.number) + "=" + s.dongle.port + (s.present ? "" : "(gone)") + " ";
    }
    return out;
}

std::string Units(const StationModel& m) {
    std::string out;
    for (const Slot& s : m.Slots()) {
        out += (s.unit.empty() ? "-" : s.unit) + ":" + std::string(StateName(s.state)) + " ";
    }
    return out;
}

// The true marks the last attempt, so this one call ends the slot's run. An empty target stands
// for a run that reported no target serial.
void Pass(StationModel& m, const std::string& port, const std::string& target = {}) {
    m.Result(port, 0, "ok", "", "", target, "r", true, "10:00:00");
}

TEST(StationModel, SlotsFollowThePortPathsNumerically) {
    StationModel m;
    m.SetDongles(Four());
    // Sorted as text, 1-10 would come before 1-2; the parts of a path are compared as numbers,
    // giving 1, 2, 3, 10.
    EXPECT_EQ(Ports(m), "1=1-1 2=1-2 3=1-3 4=1-10 ");
    // A path that is the start of a longer one comes first, and an earlier part outweighs a later
    // one: 1-9 precedes 2-1 although 9 is more than 1.
    EXPECT_TRUE(PortBefore("1-2", "1-2.1"));
    EXPECT_TRUE(PortBefore("1-9", "2-1"));
    EXPECT_FALSE(PortBefore("1-10", "1-9"));
}

TEST(StationModel, ScansFillTheWaitingSlotsInOrderAndAreChecked) {
    StationModel m;
    m.SetDongles(Four());
    std::string error;
    EXPECT_FALSE(m.CanStart(&error));
    EXPECT_EQ(error, "scan a unit first");
    ASSERT_TRUE(m.Scan("U1", &error));
    ASSERT_TRUE(m.Scan("U2", &error));
    EXPECT_EQ(Units(m), "U1:ready U2:ready -:idle -:idle ");
    // Each refusal names its own reason. The long entry is one character over kMaxScan, and the
    // last one carries an ESC control byte, which must not reach a tile.
    const struct {
        std::string scan;
        std::string why;
    } refused[] = {
        {"", "the scan is empty"},
        {"U2", "U2 is in slot 2 already"},
        {std::string(kMaxScan + 1, 'A'), "not a unit's serial"},
        {"U\x1b[2J", "not a unit's serial"},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(m.Scan(r.scan, &error)) << r.scan;
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
    }
    // The refused scans took no slot, so U3 and U4 still land in slots 3 and 4.
    ASSERT_TRUE(m.Scan("U3", &error));
    ASSERT_TRUE(m.Scan("U4", &error));
    EXPECT_FALSE(m.Scan("U5", &error));
    EXPECT_EQ(error, "every slot has a unit: press F7 to start");
    // Clear takes the slot's number, counted from 1, not an index. U4 stays in slot 4 rather than
    // moving up into the gap.
    m.Clear(3);
    EXPECT_EQ(Units(m), "U1:ready U2:ready -:idle U4:ready ");
}

TEST(StationModel, StartRunsTheSlotsWithAUnitOrEverySlotWithoutScans) {
    StationModel m;
    m.SetDongles(Four());
    std::string error;
    ASSERT_TRUE(m.Scan("U1", &error));
    ASSERT_TRUE(m.Scan("U2", &error));
    std::vector<Slot> started = m.Start();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1].unit, "U2");
    EXPECT_EQ(started[1].dongle.port, "1-2");
    EXPECT_TRUE(m.Running());
    EXPECT_TRUE(m.Start().empty()) << "one batch at a time";
    // The batch ends once both started slots have reported; slots 3 and 4 had no unit and are not
    // waited for.
    Pass(m, "1-1");
    Pass(m, "1-2");
    EXPECT_FALSE(m.Running());

    // Without scans all four slots start, and the units scanned for the previous batch must not be
    // carried into this one.
    m.SetScans(false);
    started = m.Start();
    EXPECT_EQ(started.size(), 4u);
    EXPECT_TRUE(
        std::all_of(started.begin(), started.end(), [](const Slot& s) { return s.unit.empty(); }));
}

TEST(StationModel, EventsDriveTheTileAndItsResultStaysUntilTheNextScan) {
    StationModel m;
    m.SetDongles(Four());
    std::string error;
    ASSERT_TRUE(m.Scan("U1", &error));
    m.Start();
    const std::string port = "1-1";
    // The return value tells a result from other events: false here, true for the result line
    // below.
    EXPECT_FALSE(ApplyEventLine(m, port, R"({"event":"start","attempt":1})", "t"));
    ApplyEventLine(m, port, R"({"event":"phase","phase":"program"})", "t");
    ApplyEventLine(m, port,
                   R"({"event":"progress","phase":"program","page":3,"pages":64,"percent":4,)"
                   R"("seconds_left":75})",
                   "t");
    ApplyEventLine(m, port, "not json at all", "t");
    ApplyEventLine(m, port, R"({"event":"progress","page":"x","pages":[1]})", "t");
    EXPECT_EQ(StateLine(m.Slots()[0]), "program") << "wrong types are passed over";
    // This event names no phase, so "program" comes from the earlier phase event. 75 seconds are
    // shown as 1:15.
    ApplyEventLine(m, port, R"({"event":"progress","page":3,"pages":64,"seconds_left":75})", "t");
    EXPECT_EQ(StateLine(m.Slots()[0]), "program: page 3 of 64, 1:15 left");
    // The result and exit code sit at the top level, while cause, target serial and last_attempt
    // are read from the nested record.
    EXPECT_TRUE(ApplyEventLine(m, port,
                               R"({"event":"result","result":"programming failed","exit_code":7,)"
                               R"("record":{"cause":"verify mismatch","target_serial":"T1",)"
                               R"("last_attempt":true}})",
                               "10:01:02"));
    // This reference is used only up to the next SetDongles call, which may change the slots; the
    // checks after it ask Slots() again.
    const Slot& s = m.Slots()[0];
    EXPECT_EQ(s.state, SlotState::Failed);
    EXPECT_EQ(StateLine(s), "FAIL programming failed (verify mismatch)");
    EXPECT_EQ(s.targetUnit, "T1");
    ASSERT_EQ(m.LastResults().size(), 1u);
    EXPECT_EQ(m.LastResults()[0].time, "10:01:02");
    EXPECT_EQ(m.LastResults()[0].unit, "U1");
    m.SetDongles(Four());
    EXPECT_EQ(m.Slots()[0].state, SlotState::Failed) << "a listing keeps the result";
    // A slot with a finished run takes the next scan before the idle ones do: U9 replaces U1 in
    // slot 1 instead of going to slot 2.
    ASSERT_TRUE(m.Scan("U9", &error));
    EXPECT_EQ(Units(m), "U9:ready -:idle -:idle -:idle ");
}

// The shift by the outcome table: a unit is counted once however often it is flashed, a retry
// that passes is a pass but not a first pass, a fixture fault, a refusal and an abort are
// counted apart from the yield.
TEST(StationModel, TheShiftCountsUnitsByTheOutcomeTable) {
    StationModel m;
    m.SetDongles(Four());
    std::string error;
    // Scans fill slots in port order: A is at 1-1, B at 1-2, C at 1-3 and D at 1-10.
    for (const char* unit : {"A", "B", "C", "D"}) {
        ASSERT_TRUE(m.Scan(unit, &error));
    }
    m.Start();
    Pass(m, "1-1", "A");
    // B: a unit defect on its first attempt, a pass on its second.
    m.Result("1-2", 7, "programming failed", "target silent", "", "B", "r1", false, "t");
    EXPECT_EQ(m.Slots()[1].state, SlotState::Running) << "another attempt follows";
    m.Result("1-2", 0, "ok", "", "", "B", "r2", true, "t");
    // Same exit code and result text as B's first attempt; only the cause "dongle lost" turns it
    // into a fixture fault, so the code alone does not decide.
    m.Result("1-3", 7, "programming failed", "dongle lost", "", "", "r3", true, "t");
    // The tile shows a failure, but the shift counts it as refused, outside both units and failed.
    m.Result("1-10", 10, "wrong target", "", "", "X", "r4", true, "t");
    EXPECT_EQ(m.Slots()[2].state, SlotState::FixtureFault);
    EXPECT_EQ(m.Slots()[3].state, SlotState::Failed);
    Shift s = m.ShiftCounts();
    EXPECT_EQ(s.units, 2);
    EXPECT_EQ(s.passed, 2);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.firstPass, 1);
    EXPECT_EQ(s.fixtureFaults, 1);
    EXPECT_EQ(s.refused, 1);
    // Only A and B count as units, and only A passed on its first attempt: 1 of 2 is 50 percent.
    EXPECT_DOUBLE_EQ(*s.FirstPassYield(), 50.0);

    // A again (the same target serial): still one unit; it fails now, its last attempt counts.
    ASSERT_TRUE(m.Scan("A", &error));
    m.Start();
    m.Result("1-1", 8, "checksum word failed", "target silent", "", "A", "r5", true, "t");
    // Slot 1 is free for a scan again after A's result, so E's run is also reported at 1-1.
    ASSERT_TRUE(m.Scan("E", &error));
    m.Start();
    m.Result("1-1", 130, "aborted", "", "", "", "r6", true, "t");
    s = m.ShiftCounts();
    EXPECT_EQ(s.units, 2);
    EXPECT_EQ(s.passed, 1);
    EXPECT_EQ(s.failed, 1);
    // A's passing first attempt stands even though its latest run failed: passed drops from 2 to
    // 1, firstPass stays 1. The aborted run of E adds no unit.
    EXPECT_EQ(s.firstPass, 1);
    EXPECT_EQ(s.aborted, 1);
    EXPECT_EQ(m.Slots()[0].state, SlotState::Aborted);
}

// Killed or without a dongle, the run's end is unknown: the station's fault. A setup the tool
// refused is no unit's either, but no fixture's: it fails the slot as refused.
TEST(StationModel, AChildThatEndsWithoutAResult) {
    StationModel m;
    m.SetDongles(Four());
    m.SetScans(false);
    m.Start();
    m.Ended("1-1", 137, true, "killed by SIGKILL", "t");
    Pass(m, "1-2");
    // A run can deliver its result and then its exit; the second must not count the unit again or
    // replace the tile.
    m.Ended("1-2", 0, false, "", "t");
    m.Ended("1-3", 2, false, "the settings file is damaged", "t");
    m.Ended("1-10", 3, false, "no dongle", "t");
    EXPECT_EQ(StateLine(m.Slots()[0]), "FIXTURE FAULT failed (killed by SIGKILL)");
    EXPECT_EQ(m.Slots()[1].state, SlotState::Passed) << "an end after the result changes nothing";
    EXPECT_EQ(StateLine(m.Slots()[2]), "FAIL usage (the settings file is damaged)");
    EXPECT_EQ(m.Slots()[3].state, SlotState::FixtureFault);
    // The two faults are the killed child at 1-1 and the missing dongle at 1-10.
    EXPECT_EQ(m.ShiftCounts().fixtureFaults, 2);
    EXPECT_EQ(m.ShiftCounts().refused, 1);
    // The pass at 1-2 carried neither a scanned unit nor a target serial and still counts as one
    // unit.
    EXPECT_EQ(m.ShiftCounts().units, 1);
}

TEST(StationModel, APulledDongleKeepsItsTileUntilTheNextBatchAndNewOnesWaitForIt) {
    StationModel m;
    m.SetDongles(Four());
    m.SetScans(false);
    m.Start();
    std::vector<Dongle> three = Four();
    // Four() lists 1-3 first, so this removes the dongle of slot 3, not of slot 1.
    three.erase(three.begin()); // 1-3 pulled
    three.push_back({"81819799", "1-4"});
    m.SetDongles(three);
    EXPECT_EQ(Ports(m), "1=1-1 2=1-2 3=1-3(gone) 4=1-10 ") << "numbers stay during a batch";
    for (const char* port : {"1-1", "1-2", "1-10"}) {
        Pass(m, port);
    }
    // The pulled dongle's run still reports under its port. As the last open result it ends the
    // batch, which lets 1-4 in and moves 1-10 from slot 4 to 5.
    m.Result("1-3", 7, "programming failed", "dongle lost", "", "", "r", true, "t");
    EXPECT_EQ(Ports(m), "1=1-1 2=1-2 3=1-3(gone) 4=1-4 5=1-10 ");
    EXPECT_EQ(m.Slots()[2].state, SlotState::FixtureFault);
    // Starting drops the gone slot and renumbers before the run, so five tiles become four started
    // slots.
    EXPECT_EQ(m.Start().size(), 4u);
    EXPECT_EQ(Ports(m), "1=1-1 2=1-2 3=1-4 4=1-10 ");
}

TEST(StationModel, TheListKeepsTheLastTwentyResultsLatestFirst) {
    StationModel m;
    m.SetDongles({{"81819788", "1-1"}});
    m.SetScans(false);
    for (int i = 0; i < 25; ++i) {
        m.Start();
        m.Result("1-1", 0, "ok", "", "", "S" + std::to_string(i), "r", true, std::to_string(i));
    }
    ASSERT_EQ(m.LastResults().size(), kKeptResults);
    EXPECT_EQ(m.LastResults().front().time, "24");
    // Times run from 0 to 24; the latest twenty are 24 down to 5.
    EXPECT_EQ(m.LastResults().back().time, "5");
    // The shift is not counted from the trimmed list: all 25 serials remain in it.
    EXPECT_EQ(m.ShiftCounts().units, 25);
}

TEST(StationRunner, EachChildIsToldItsDongleUnitBatchAndOperator) {
    BatchSetup setup;
    std::string error;
    ASSERT_TRUE(cli::ParseOptions({"flash", "app.hex", "--dongles", "all", "--station", "L1",
                                   "--meta", "operator=old", "--read-serial"},
                                  &setup.options, &error))
        << error;
    setup.batch = "B1";
    // The operator's name and the unit both contain text that looks like an option. Each must stay
    // inside one argument, as the value of --meta or --unit.
    setup.operatorName = "Anna --yes";
    Slot slot;
    slot.dongle = {"81819788", "1-2"};
    slot.unit = "--record=/tmp/x";
    const std::vector<std::string> args = ChildArguments(setup, slot);
    std::string line;
    for (const std::string& a : args) {
        // Brackets mark where each argument ends, so a value split in two or joined to its option
        // would show.
        line += "[" + a + "]";
    }
    // The file comes after "--", which by convention ends the options, so a name beginning with a
    // dash stays a file. The dongle is named by its port, not its serial.
    for (const char* part : {"[flash]", "[--][app.hex]", "[--json]", "[--quiet]", "[--dongle][1-2]",
                             "[--read-serial]", "[--station][L1]", "[--meta][operator=Anna --yes]",
                             "[--unit][--record=/tmp/x]", "[--batch][B1]"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    // The batch-wide choice of dongles must not reach a child that has one dongle, and the
    // window's operator replaces the one from the command line.
    EXPECT_EQ(line.find("--dongles"), std::string::npos) << line;
    EXPECT_EQ(line.find("operator=old"), std::string::npos) << line;
}

// The station's command line is flash's: a .toml FILE is a recipe with every check --recipe has,
// and what the window gives each slot itself is refused.
TEST(StationArguments, FlashsOptionsWithTheWindowsOwnRefused) {
    // The arguments start after the program name and carry no "flash". In the second case r.db is
    // the value of --record, so line.toml is the FILE.
    const struct {
        std::vector<std::string> args;
        std::string recipe; // expected, when accepted
        std::string hexFile;
        std::string error; // expected part of the refusal; empty: accepted
    } cases[] = {
        {{"app.hex", "--station", "L1"}, "", "app.hex", ""},
        {{"--record", "r.db", "line.toml"}, "line.toml", "", ""},
        {{"--recipe", "line.toml"}, "line.toml", "", ""},
        {{"line.toml", "--read-serial"}, "", "", "--read-serial is fixed by the recipe"},
        {{"line.toml", "--attempts", "3"}, "", "", "--attempts is fixed by the recipe"},
        {{"app.hex", "--unit", "U1"}, "", "", "takes no --unit"},
        {{"app.hex", "--batch", "B"}, "", "", "takes no --batch"},
        {{"app.hex", "--dongle", "1-2"}, "", "", "takes no --dongle"},
        {{"app.hex", "--json"}, "", "", "takes no --json"},
        {{"app.hex", "--nad", "300"}, "", "", "--nad"},
    };
    for (const auto& c : cases) {
        cli::Options o;
        std::string error;
        bool help = false;
        const bool ok = ParseStationArguments(c.args, &o, &error, &help);
        if (c.error.empty()) {
            ASSERT_TRUE(ok) << c.args[0] << ": " << error;
            EXPECT_EQ(o.recipe, c.recipe);
            EXPECT_EQ(o.hexFile, c.hexFile);
            // No case asks for dongles; the parser sets "all" itself.
            EXPECT_EQ(o.dongles, std::vector<std::string>{"all"});
        } else {
            // The message prints the second argument too, so a refused case needs at least two.
            EXPECT_FALSE(ok) << c.args[0] << " " << c.args[1];
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

} // namespace
} // namespace quill::station
