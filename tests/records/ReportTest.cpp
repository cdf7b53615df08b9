// The report's figures from runs handed over as a store hands them: what a unit is, when it passed
// first time and in the end, where it and its runs count, the percentiles, and a page that shows
// every text from a record as text.
#include "records/report/Report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include <string>
#include <vector>

namespace quill::records {
namespace {

// One row's worth of a run for the case tables. It is filled by position, so time and command stay
// last with defaults: {1, "ok", "A", true} is a whole flash run, and only rows about dates or
// other commands spell the last two out.
struct Attempt {
    int attempt;
    std::string result;
    std::optional<std::string> unitRun;
    std::optional<bool> last;
    std::string time = "2026-03-02T10:00:00.000Z";
    std::string command = "flash";
};

// Turns a table row into a full record at station st-1 lasting 200 s. Tests that need another
// station, step, file or duration overwrite the field afterwards.
RunRecord Record(const Attempt& a) {
    RunRecord r;
    r.time = a.time;
    r.tool = "quillmark-cli 1.0.0";
    r.command = a.command;
    r.result = a.result;
    // Every result but ok gets this step, an abort or a missing dongle included, so a test about
    // steps has to set or clear it itself.
    if (a.result != "ok") {
        r.failedStep = "program";
    }
    // Two rows with the same values still become two runs, which the cases without a unit_run
    // depend on.
    r.runId = NewRunId();
    r.station = "st-1";
    r.attempt = a.attempt;
    r.unitRun = a.unitRun;
    r.lastAttempt = a.last;
    r.durationS = 200;
    return r;
}

// As the stores hand them: one unit's runs after another, each unit's in the order given.
Report Build(const std::vector<RunRecord>& runs, GroupBy by = GroupBy::All) {
    // Sorts by the builder's own unit key, so a test may list its runs in whatever order reads
    // best and the builder still gets one unit's runs side by side.
    std::vector<Fields> fields;
    for (const RunRecord& r : runs) {
        fields.push_back(ToFields(r));
    }
    // The sort must be stable: in the case that lists attempt 2 before attempt 1 of unit A, both
    // have the same key and must reach the builder in that order, or the case would not show that
    // the attempt number decides and not the position.
    std::stable_sort(fields.begin(), fields.end(), [](const Fields& a, const Fields& b) {
        return ReportBuilder::UnitKey(a) < ReportBuilder::UnitKey(b);
    });
    // No shift list is passed here, so the test of shifts makes its own builder.
    ReportBuilder builder(by);
    for (const Fields& f : fields) {
        builder.Add(f);
    }
    return builder.Finish();
}

// Each row gives runs and the four totals expected of them. Runs and units are counted apart: a
// lone "wrong target" is 1 run but 0 units, while info and connect runs count as neither.
TEST(ReportTest, AUnitPassesFirstTimeOrInTheEnd) {
    const std::string fail = "programming failed";
    const std::optional<std::string> none;
    const struct {
        const char* name;
        std::vector<Attempt> runs;
        // In "the mark beats a later attempt" these are 3, 1, 0, 1: three runs of one unit, no
        // first pass because attempt 1 failed, and a final pass because attempt 2 carries the mark
        // although attempt 3 failed. With an aborted attempt 1, attempt 2 is the first real one,
        // so a good attempt 2 gives a first pass as well.
        size_t runsCounted, units, firstPass, finalPass;
    } cases[] = {
        {"one good attempt", {{1, "ok", "A", true}}, 1, 1, 1, 1},
        {"good on the retry", {{1, fail, "A", false}, {2, "ok", "A", true}}, 2, 1, 0, 1},
        {"every attempt failed", {{1, fail, "A", false}, {2, fail, "A", true}}, 2, 1, 0, 0},
        {"unmarked: the highest attempt is the last",
         {{2, "ok", "A", std::nullopt}, {1, fail, "A", std::nullopt}},
         2,
         1,
         0,
         1},
        {"the mark beats a later attempt",
         {{1, fail, "A", false}, {2, "ok", "A", true}, {3, fail, "A", false}},
         3,
         1,
         0,
         1},
        // Only a real attempt counts: an abort, a fixture fault or a refusal says nothing of
        // the unit.
        {"an aborted first attempt is no attempt",
         {{1, "aborted", "A", false}, {2, "ok", "A", true}},
         2,
         1,
         1,
         1},
        {"nor is a dongle missing",
         {{1, "no dongle", "A", false}, {2, "ok", "A", true}},
         2,
         1,
         1,
         1},
        {"a unit only refused is no unit of the yields",
         {{1, "wrong target", "A", true}},
         1,
         0,
         0,
         0},
        {"without unit_run each run is a unit",
         {{1, fail, none, std::nullopt}, {2, "ok", none, std::nullopt}},
         2,
         2,
         0,
         1},
        {"two units",
         {{1, "ok", "A", true}, {1, fail, "B", false}, {2, "ok", "B", true}},
         3,
         2,
         1,
         2},
        {"no download, no unit",
         {{1, "ok", "A", true, "2026-03-02T10:00:00.000Z", "info"},
          {1, "ok", none, std::nullopt, "2026-03-02T10:00:00.000Z", "connect"}},
         0,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        std::vector<RunRecord> runs;
        for (const Attempt& a : c.runs) {
            runs.push_back(Record(a));
        }
        const Figures f = Build(runs).total;
        EXPECT_EQ(f.runs, c.runsCounted) << c.name;
        EXPECT_EQ(f.units, c.units) << c.name;
        EXPECT_EQ(f.firstPass, c.firstPass) << c.name;
        EXPECT_EQ(f.finalPass, c.finalPass) << c.name;
    }
}

// A shift that starts at 22:00 ends the next morning; an hour is its day and hour. Bad shift lists
// are refused.
TEST(ReportTest, RunsFallInTheirHourAndShift) {
    std::vector<int> shifts;
    std::string error;
    ASSERT_TRUE(ParseShifts("22:00,06:00,14:00", &shifts, &error)) << error;
    // Shifts are held as minutes after midnight in ascending order, whatever order they were typed
    // in: 22:00 is 22 * 60 = 1320 and moves from first to last.
    EXPECT_EQ(shifts, (std::vector<int>{360, 840, 1320}));
    // In turn: an empty list, an hour without its leading zero, a start given twice, an hour past
    // 23, a minute past 59, a trailing comma and a wrong separator.
    for (const char* bad : {"", "6:00", "06:00,06:00", "24:00", "06:60", "06:00,", "06.00"}) {
        EXPECT_FALSE(ParseShifts(bad, &shifts, &error)) << bad;
    }
    // Parsed anew, so the cases below do not rest on what the refused calls left in the list.
    ASSERT_TRUE(ParseShifts("06:00,14:00,22:00", &shifts, &error));
    // A shift's key is the day and time it started. 05:59:59.999 on 1 March is minute 359, before
    // the first start at 360, so it belongs to the 22:00 shift of 28 February; ten past midnight
    // on 1 January likewise goes back into the old year.
    const struct {
        const char* time;
        const char* shift;
        const char* hour;
    } cases[] = {
        {"2026-03-01T05:59:59.999Z", "2026-02-28 22:00", "2026-03-01 05:00"},
        {"2026-03-01T06:00:00.000Z", "2026-03-01 06:00", "2026-03-01 06:00"},
        {"2026-03-01T21:59:00.000Z", "2026-03-01 14:00", "2026-03-01 21:00"},
        {"2026-03-01T23:30:00.000Z", "2026-03-01 22:00", "2026-03-01 23:00"},
        {"2026-01-01T00:10:00.000Z", "2025-12-31 22:00", "2026-01-01 00:00"},
    };
    for (const auto& c : cases) {
        RunRecord r;
        r.time = c.time;
        r.command = "flash";
        r.result = "ok";
        r.runId = NewRunId();
        r.station = "st-1";
        // The hour grouping is handed the shift list too, and its keys must not be affected by it.
        for (const GroupBy by : {GroupBy::Shift, GroupBy::Hour}) {
            ReportBuilder builder(by, shifts);
            builder.Add(ToFields(r));
            const Report report = builder.Finish();
            // Stops the test here if the count is off, since the next line indexes the first
            // group.
            ASSERT_EQ(report.groups.size(), 1u);
            EXPECT_EQ(report.groups[0].key.value_or(""), by == GroupBy::Shift ? c.shift : c.hour)
                << c.time;
        }
    }
}

// A unit started before midnight at one station and retried after it at another belongs to its
// first run's day and station; each run counts where it ran.
TEST(ReportTest, AUnitCountsWhereItsFirstRunIs) {
    std::vector<RunRecord> runs = {
        Record({1, "erase failed", "A", false, "2026-03-02T23:59:58.000Z"}),
        Record({2, "ok", "A", true, "2026-03-03T00:00:31.000Z"}),
    };
    // Record puts both runs at st-1; moving the retry lets the same two runs split by station as
    // well as by day.
    runs[1].station = "st-2";
    // The first run's group sorts first either way (2 March before 3 March, st-1 before st-2), so
    // one set of expectations serves both groupings.
    for (const GroupBy by : {GroupBy::Day, GroupBy::Station}) {
        const Report report = Build(runs, by);
        ASSERT_EQ(report.groups.size(), 2u) << GroupByWord(by);
        const Figures& first = report.groups[0].figures;
        const Figures& second = report.groups[1].figures;
        // The final pass is credited here although the good run itself took place in the other
        // group: the unit and its outcome stay with the first run.
        EXPECT_EQ(std::make_tuple(first.runs, first.units, first.firstPass, first.finalPass),
                  std::make_tuple(size_t{1}, size_t{1}, size_t{0}, size_t{1}))
            << GroupByWord(by);
        EXPECT_EQ(std::make_tuple(second.runs, second.units, second.failed),
                  std::make_tuple(size_t{1}, size_t{0}, size_t{0}))
            << GroupByWord(by);
        EXPECT_FALSE(second.FirstPassYield()) << "no unit, no yield";
    }
}

TEST(ReportTest, GroupKeysAndTheGroupWithoutOneLast) {
    // Starts from a passing flash without a unit_run and lets the caller change just the fields
    // its case is about.
    const auto run = [](auto change) {
        RunRecord r = Record({1, "ok", std::nullopt, std::nullopt});
        change(r);
        return r;
    };
    const struct {
        GroupBy by;
        std::vector<RunRecord> runs;
        // Compared as a whole list, so the order of the groups is checked too. The run without a
        // key is listed second for targets and first for dongles, yet its group must come last in
        // both.
        std::vector<std::optional<std::string>> keys;
    } cases[] = {
        {GroupBy::Target,
         {run([](RunRecord& r) {
              // Without a variant the key keeps its closing colon, "0012:0034:", and so stays a
              // group of its own, apart from "0012:0034:01".
              r.targetSupplier = "0012";
              r.targetFunction = "0034";
          }),
          run([](RunRecord&) {}), run([](RunRecord& r) {
              r.targetSupplier = "0012";
              r.targetFunction = "0034";
              r.targetVariant = "01";
          })},
         {"0012:0034:", "0012:0034:01", std::nullopt}},
        {GroupBy::Dongle,
         {run([](RunRecord&) {}), run([](RunRecord& r) { r.dongle = "Zorva LIN-Combi 2.3"; }),
          run([](RunRecord& r) {
              r.dongle = "Zorva LIN-Combi 2.3";
              // With both a name and a serial the serial is the key; the name serves only for the
              // run that has no serial.
              r.dongleSerial = "FT01";
          })},
         {"FT01", "Zorva LIN-Combi 2.3", std::nullopt}},
        {GroupBy::Day,
         {run([](RunRecord& r) { r.time = "2026-03-03T00:00:00.000Z"; }),
          run([](RunRecord& r) { r.time = "2026-03-02T23:59:59.999Z"; })},
         {"2026-03-02", "2026-03-03"}},
    };
    for (const auto& c : cases) {
        const Report report = Build(c.runs, c.by);
        std::vector<std::optional<std::string>> keys;
        for (const Group& g : report.groups) {
            keys.push_back(g.key);
        }
        EXPECT_EQ(keys, c.keys) << GroupByWord(c.by);
    }

    // A file is its content; its name is the one its latest run gave (runs come oldest first).
    std::vector<RunRecord> files;
    for (const auto& [time, name] : {std::pair{"2026-03-02T10:00:00.000Z", "old/ecu.hex"},
                                     std::pair{"2026-03-03T10:00:00.000Z", "mid/ecu.hex"},
                                     std::pair{"2026-03-04T10:00:00.000Z", "new/ecu.hex"},
                                     std::pair{"2026-03-05T10:00:00.000Z", ""}}) {
        // Plain copies: clang 14 cannot capture structured bindings.
        const char* at = time;
        const char* file = name;
        files.push_back(run([&](RunRecord& r) {
            r.time = at;
            // The empty name stands for a run that recorded none. It is the latest of the four, so
            // the expected "new/ecu.hex" shows that a missing name does not replace an earlier
            // one.
            r.hexFile = *file ? std::optional<std::string>(file) : std::nullopt;
            r.hexSha256 = std::string(64, 'a');
        }));
    }
    // It has a file name but no hash. A name alone makes no key, so this run lands in the group
    // without one, although "old/ecu.hex" was also a name of the hashed file.
    files.push_back(run([](RunRecord& r) { r.hexFile = "old/ecu.hex"; }));
    const Report byFile = Build(files, GroupBy::File);
    ASSERT_EQ(byFile.groups.size(), 2u);
    EXPECT_EQ(byFile.groups[0].key, std::string(64, 'a'));
    EXPECT_EQ(byFile.groups[0].name, "new/ecu.hex");
    EXPECT_EQ(byFile.groups[0].figures.runs, 4u);
    EXPECT_FALSE(byFile.groups[1].key);
}

TEST(ReportTest, ResultsFailuresAndPercentiles) {
    std::vector<RunRecord> runs;
    // An empty step and a negative number of seconds stand for fields the run does not have.
    for (const auto& [result, step, seconds] :
         {std::tuple{"ok", "", 1.0}, std::tuple{"ok", "", 2.0},
          std::tuple{"aborted", "program", 3.0}, std::tuple{"erase failed", "erase", 4.0},
          std::tuple{"no target", "", -1.0}}) {
        RunRecord r = Record({1, result, std::nullopt, std::nullopt});
        r.failedStep = *step ? std::optional<std::string>(step) : std::nullopt;
        r.durationS = seconds < 0 ? std::nullopt : std::optional<double>(seconds);
        runs.push_back(r);
    }
    const Figures f = Build(runs).total;
    // The most frequent result comes first: ok with 2, then the three with 1 each.
    EXPECT_EQ(f.results,
              (Counts{{"ok", 2}, {"aborted", 1}, {"erase failed", 1}, {"no target", 1}}));
    // The two are "erase failed" and "no target".
    EXPECT_EQ(f.failed, 2u) << "an abort is no failure";
    // The abort names the step "program" but is no failure, and "no target" names no step here,
    // which leaves only the erase.
    EXPECT_EQ(f.failedSteps, (Counts{{"erase", 1}}));
    // Aborted and failed runs are timed like good ones; only the run without a duration is
    // missing.
    EXPECT_EQ(f.timed, 4u);
    EXPECT_DOUBLE_EQ(*f.medianS, 2.5);
    // Percentiles interpolate between sorted neighbours. For 1, 2, 3, 4 the 95th sits at 0.95 * 3
    // = 2.85, which is 0.85 of the way from 3 to 4; the median sits at 1.5, halfway between 2 and
    // 3.
    EXPECT_DOUBLE_EQ(*f.p95S, 3.85);

    // Values come unsorted on purpose, and p is a fraction: 0 gives the smallest, 1 the largest.
    // {20, 10} at 0.95 is 10 + 0.95 * 10 = 19.5, a single value is every percentile of itself, and
    // no values give no percentile.
    const struct {
        std::vector<double> values;
        double p;
        std::optional<double> value;
    } percentiles[] = {
        {{}, 0.5, std::nullopt},  {{7}, 0.95, 7.0},       {{20, 10}, 0.95, 19.5},
        {{3, 1, 2}, 0.5, 2.0},    {{10, 2, 3, 1}, 1, 10}, {{1, 10, 3, 2}, 0, 1},
        {{4, 1, 3, 2}, 0.5, 2.5},
    };
    for (const auto& c : percentiles) {
        EXPECT_EQ(Percentile(c.values, c.p), c.value) << c.values.size() << " values at " << c.p;
    }
}

// Durations in JSON to the millisecond and yields to four decimals as written, never with the
// tail of a binary fraction (1.3900000000000001).
TEST(ReportTest, JsonFiguresHaveTheirDecimalsAndNoMore) {
    const struct {
        std::vector<double> seconds;
        // The exact text expected in the JSON. A whole number keeps one decimal ("2.0"), and a
        // duration under half a millisecond becomes "0.0".
        std::string median;
    } cases[] = {
        {{1.39}, "1.39"},
        {{1.3899999}, "1.39"},
        {{0.1 + 0.2}, "0.3"},
        {{241.3914}, "241.391"},
        {{1.0005, 1.0005}, "1.001"},
        {{2}, "2.0"},
        {{0.0001}, "0.0"},
        {{1e9 + 0.123}, "1000000000.123"},
    };
    for (const auto& c : cases) {
        std::vector<RunRecord> runs;
        for (const double s : c.seconds) {
            runs.push_back(Record({1, "ok", std::nullopt, std::nullopt}));
            runs.back().durationS = s;
        }
        const std::string json = ReportJson(Build(runs));
        // The comma after the number matters: without it "1.39" would also be found at the start
        // of 1.3900000000000001, the very output this test rules out.
        EXPECT_NE(json.find("\"duration_median_s\":" + c.median + ","), std::string::npos)
            << c.median << ": " << json;
    }
    // Two of three units passed: 0.6667, not 0.6667000000000001.
    std::vector<RunRecord> units;
    for (const char* result : {"ok", "ok", "erase failed"}) {
        units.push_back(Record({1, result, std::nullopt, std::nullopt}));
    }
    const std::string json = ReportJson(Build(units));
    // Each run here is a unit with a single attempt, so the first-pass and final yields are the
    // same 2/3.
    EXPECT_NE(json.find("\"first_pass_yield\":0.6667,\"final_yield\":0.6667,"), std::string::npos)
        << json;
}

// A duration that is no finite number (only a database edited by hand holds one) is left out of
// the durations and counted, never shown as "nan s" nor drawn; durations far apart still draw.
TEST(ReportTest, DurationsThatAreNoNumbersAreLeftOutAndSaidSo) {
    const struct {
        // The third row's span, 3.4e308, is more than a double can hold, so a width taken as
        // largest minus smallest would be infinite. The fourth row has the opposite trouble,
        // values almost too close to tell apart.
        std::vector<double> seconds;
        size_t timed, left;
        // A placeholder 0 where no run is timed; it is compared only when there is a median.
        double median;
    } cases[] = {
        {{1.0, std::nan(""), 3.0, HUGE_VAL, -HUGE_VAL, 2.0}, 3, 3, 2.0},
        {{std::nan("")}, 0, 1, 0},
        {{-1.7e308, 0.0, 1.7e308}, 3, 0, 0.0},
        {{1e-300, 2e-300}, 2, 0, 1.5e-300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds.size());
        // As a store hands them over: a record's own duration is rounded to milliseconds.
        ReportBuilder builder(GroupBy::All);
        for (const double s : c.seconds) {
            Fields run = ToFields(Record({1, "ok", std::nullopt, std::nullopt}));
            // Written after the conversion, so NaN, the infinities and 1e-300 reach the builder as
            // they are.
            run[FieldIndex("duration_s")].real = s;
            builder.Add(run);
        }
        const Report report = builder.Finish();
        EXPECT_EQ(report.nonFiniteDurations, c.left);
        EXPECT_EQ(report.total.timed, c.timed);
        size_t timed = 0;
        // The report holds durations as values with the number of runs at each; these add up to
        // the timed runs, so nothing left out of the median slips into the spread.
        for (const auto& [value, runs] : report.durations) {
            timed += runs;
        }
        EXPECT_EQ(timed, c.timed);
        EXPECT_EQ(report.total.medianS.has_value(), c.timed > 0);
        if (c.timed > 0) {
            EXPECT_DOUBLE_EQ(*report.total.medianS, c.median);
        }
        const std::string html = ReportHtml(report, {"station.db", "", ""});
        // The patterns are framed by a quote, a bracket or a unit because the page may rightly
        // hold the note with its words "NaN" and "infinite": a bare "inf" would match that, and
        // "nan" does not only because the search minds case.
        for (const char* broken : {"nan", "\"inf", "\"-inf", ">inf", ">-inf", "inf s"}) {
            EXPECT_EQ(html.find(broken), std::string::npos) << broken;
        }
        EXPECT_EQ(html.find(NotFiniteNote(c.left)) != std::string::npos, c.left > 0);
        // With no usable duration the chart is left out altogether, not drawn empty.
        EXPECT_EQ(html.find("aria-label=\"duration spread\"") != std::string::npos, c.timed > 0);
        const std::string json = ReportJson(report);
        EXPECT_NE(json.find("\"timed_runs\":" + std::to_string(c.timed) + ","), std::string::npos)
            << json;
    }
    EXPECT_EQ(NotFiniteNote(1), "1 run has a duration that is not a finite number (NaN or "
                                "infinite) and is left out of the durations.");
}

TEST(ReportTest, HtmlTextEscapesAndMendsEveryByte) {
    // U+FFFD in UTF-8. Broken sequences give one for each byte, so the cut-off E2 82 gives two,
    // while C2 85 is a well-formed character that is merely a control and gives one.
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"st-1 ok", "st-1 ok"},
        {"<b>a&b</b>", "&lt;b&gt;a&amp;b&lt;/b&gt;"},
        {"\"'", "&quot;&#39;"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7"},
        {"caf\xE9", "caf" + replacement},                          // Latin-1, not UTF-8
        {"\xC0\xAF", replacement + replacement},                   // overlong '/'
        {"\xED\xA0\x80", replacement + replacement + replacement}, // a surrogate
        {"a\x1B[2Jb\x7F", "a" + replacement + "[2Jb" + replacement},
        {"\xC2\x85", replacement}, // a C1 control
        {"\xE2\x82", replacement + replacement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HtmlText(c.in), c.out) << c.in;
    }
}

TEST(ReportTest, ThePageShowsRecordTextsAsTextAndNeedsNothingFromOutside) {
    const std::string hostile = "<script>alert('x')</script>";
    std::vector<RunRecord> runs;
    // The result itself carries markup. Not being "ok", it counts as a failure, so the step below
    // gets into the failure chart.
    RunRecord r = Record({1, "</table>" + hostile, "U", true});
    r.station = hostile + "\xE9";
    r.failedStep = "<img onerror=alert(1)>";
    r.hexFile = "/fw/<i>.hex";
    // With a hash the file forms a group, whose name is the hostile file name, so the File
    // grouping shows that as well.
    r.hexSha256 = std::string(64, 'b');
    runs.push_back(r);
    for (const GroupBy by : {GroupBy::Station, GroupBy::File, GroupBy::Day}) {
        const std::string page =
            ReportHtml(Build(runs, by), {"postgresql://au:****@h/line<x>", "--station " + hostile,
                                         "2026-03-07T00:00:00.000Z"});
        // Each is planted by another text: the script by station, result and filter, the image by
        // the failed step, <i> by the file name and <x> by the source.
        for (const char* raw : {"<script", "<img", "<i>", "<x>"}) {
            EXPECT_EQ(page.find(raw), std::string::npos)
                << raw << " under --by " << GroupByWord(by);
        }
        // Finding the escaped form shows that the text is still on the page and was not simply
        // dropped.
        EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
        for (const char* outside : {"src=", "href=", "url(", "@import", "<link", "<iframe"}) {
            EXPECT_EQ(page.find(outside), std::string::npos) << outside;
        }
        // The one address in it names SVG's namespace, which nothing fetches.
        std::string rest = page;
        for (size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
            // 26 is the length of the address searched for. Each turn removes one occurrence, so
            // the loop ends, and what is left must hold no other web address.
            rest.erase(at, 26);
        }
        EXPECT_EQ(rest.find("http"), std::string::npos);
        size_t charts = 0;
        for (size_t at = page.find("<svg"); at != std::string::npos;
             at = page.find("<svg", at + 1)) {
            ++charts;
        }
        EXPECT_EQ(charts, 4u) << "yield per day and by station, failures by step, duration spread "
                                 "(no run names a dongle: no chart of its faults)";
    }
    // The same texts in JSON stay one valid document, bytes that are not UTF-8 included.
    const auto json = nlohmann::json::parse(ReportJson(Build(runs, GroupBy::Station)));
    // JSON treats the stray byte differently from the page: E9 is read as Latin-1 and becomes a
    // proper "é" (C3 A9), where the HTML shows a replacement character.
    EXPECT_EQ(json["groups"][0]["key"], hostile + "\xC3\xA9");
}

} // namespace
} // namespace quill::records
