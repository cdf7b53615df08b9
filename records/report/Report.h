// Yield figures over recorded downloads: first-pass and final yield per unit, runs by result and
// by failed step, the spread of durations; grouped by station, dongle, file, day or target. The
// same figures come from the line's server as SQL views (ReportViews), so a dashboard and the
// tool agree.
#pragma once

#include "records/Record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::records {

enum class GroupBy { All, Station, Dongle, File, Day, Target, Hour, Shift };

// "station", "dongle", "file", "day", "target", "hour", "shift"; false for any other word.
bool ParseGroupBy(std::string_view word, GroupBy* by);
// The word of `by`; "" for All.
std::string_view GroupByWord(GroupBy by);

// Durations in seconds, each with how many runs took it: the memory grows with the distinct
// durations (milliseconds), not the runs.
using Spread = std::map<double, size_t>;

// Counts by a text (a result word, a failed step), the largest first.
using Counts = std::vector<std::pair<std::string, size_t>>;

// The start of each shift of a day, UTC, as minutes after midnight, ascending: "06:00,14:00,22:00".
// A run before the first start belongs to the previous day's last shift. False with `error` for
// anything but one to 24 distinct times HH:MM.
bool ParseShifts(std::string_view text, std::vector<int>* starts, std::string* error);

struct Figures {
    size_t runs = 0;  // downloads
    size_t units = 0; // units with a real attempt (passed or a unit defect) whose first falls here
    size_t firstPass = 0; // of those, units whose first real attempt succeeded
    size_t finalPass = 0; // units whose last real attempt succeeded
    // Runs by class of the outcome table, in OutcomeClass's order.
    std::array<size_t, 5> classRuns{};
    // Units that had no real attempt (only fixture faults, refusals or aborts), by the class of
    // their last run: left out of the yields and shown apart.
    std::array<size_t, 5> unitsApart{};
    Counts results;     // runs by result
    Counts failedSteps; // failed runs (neither ok nor aborted) by the step that failed
    size_t failed = 0;  // those failed runs
    size_t timed = 0;   // runs with a duration
    std::optional<double> medianS, p95S;
    // Yields as fractions; none without units.
    std::optional<double> FirstPassYield() const;
    std::optional<double> FinalYield() const;
};

struct Group {
    std::optional<std::string> key; // none: the runs that lack the grouping's field
    std::string name;               // file: the file name of its latest run; else empty
    Figures figures;
};

// Failed runs at one station that failed at one step.
struct StepAtStation {
    std::string station, step;
    size_t runs = 0;
};

// Fixture faults at one dongle (its USB serial, else its identification).
struct DongleFaults {
    std::string dongle;
    size_t faults = 0, runs = 0;
};

struct Report {
    GroupBy by = GroupBy::All;
    std::vector<Group> groups; // by key, the group without a key last; one group for All
    Figures total;
    std::vector<Group> days;       // always by UTC day, oldest first: the chart of yield per day
    Spread durations;              // every timed run's: the chart of their spread
    std::string first, last;       // times of the earliest and the latest run
    size_t nonFiniteDurations = 0; // runs left out of the durations: NaN or infinite
    std::vector<Group> stations;   // always by station: the chart of yield per station
    std::vector<StepAtStation> failuresByStepAndStation; // by station, then step
    std::vector<DongleFaults> dongles;                   // by dongle: the chart of fixture faults
};

// Collects the runs a store's query hands over, oldest first, then works out the figures. Only
// downloads count (command "flash", from quillmark-cli and the window alike): a connect or an info
// run is no unit.
//
// A unit is its target's serial (identifier 1) where the run read it, else the serial scanned
// with --unit, else the run's `unit_run` (shared by the attempts of one run), else the run itself:
// a unit flashed again later is the same unit. Each run falls in one class of the outcome table;
// only a real attempt (passed or a unit defect) counts for the yields, the others are counted
// apart. A unit passed first time when its first real attempt in the selection (the lowest attempt
// of its first session) succeeded, unless that is a retry recorded without `unit_run`, and in
// the end when its last one did: of its latest session (unit_run) the attempt marked
// `last_attempt`, else the highest (of two alike, the later). A unit belongs to the group of its
// first real attempt: a unit started on Monday and finished on Tuesday is Monday's. Runs, their
// results, failures and durations count in the group of each run.
//
// The runs of one unit must come one after another, oldest first, as the stores hand them with
// Filter::byUnit. Each run is tallied as it comes and only the current unit's state is kept: the
// memory grows with the groups, days, stations, dongles, result words and distinct durations,
// never with the runs or the units.
class ReportBuilder {
  public:
    explicit ReportBuilder(GroupBy by, std::vector<int> shifts = {})
        : by_(by), shifts_(std::move(shifts)) {}
    // The unit a run belongs to, the key the runs must come grouped by.
    static std::string_view UnitKey(const Fields& run);
    void Add(const Fields& run);
    Report Finish() const;

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Index = std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>>;
    // Distinct texts, each with its number.
    struct Texts {
        std::vector<std::string> all;
        Index index;
        uint32_t last = kNone; // runs come in time order: the same day or key as the run before
        uint32_t Id(std::string_view text);
    };
    // The figures of one group so far.
    struct Tally {
        size_t runs = 0, units = 0, firstPass = 0, finalPass = 0, failed = 0;
        std::vector<size_t> results, steps; // by word
        std::array<size_t, 5> classes{};    // by class
        Spread durations;
        uint32_t name = kNone; // the file name its latest run gave
        std::string nameTime;  // and that run's time
    };
    // The groups of one grouping by key number; the last one is the group without a key.
    struct Tallies {
        std::vector<Tally> byKey;
        Tally none;
        Tally& Of(uint32_t key);
    };
    // A unit so far: its first run (lowest attempt, the earlier of two alike) places it, its last
    // run (marked last, else highest attempt, the later of two alike) ends it.
    struct Unit {
        uint64_t firstSession = 0, lastSession = 0; // hashes of the unit_runs of both
        int64_t firstAttempt = 0, lastAttempt = 0;
        uint32_t key = kNone, day = kNone, station = kNone; // of its first real attempt
        bool real = false, firstPass = false, lastMarked = false, lastOk = false;
        uint8_t lastKind = 0; // the class of its last run
    };
    // The units placed in each group, by key number, then none.
    struct UnitCount {
        size_t units = 0, firstPass = 0, finalPass = 0;
        std::array<size_t, 5> apart{};
    };
    using UnitCounts = std::vector<UnitCount>;
    std::vector<Group> Groups(const Tallies& tallies, const Texts& keys,
                              const UnitCounts& units) const;

    GroupBy by_;
    std::vector<int> shifts_;
    std::string scratch_; // a run's key while it is added
    Texts words_;         // results and failed steps
    Texts keys_, days_, names_, stationNames_, dongleNames_;
    // The unit whose runs are coming, and the units counted so far in each grouping.
    std::string unitKey_;
    std::optional<Unit> unit_;
    UnitCounts unitsByKey_, unitsByDay_, unitsByStation_, unitsTotal_;
    void Count(const Unit& u, UnitCounts& byKey, UnitCounts& byDay, UnitCounts& byStation,
               UnitCounts& total) const;
    Tallies groups_, byDay_, byStation_, total_;
    std::vector<std::pair<size_t, size_t>> dongleFaults_; // by dongle: faults, runs
    std::unordered_map<uint64_t, size_t> stepAtStation_;  // station << 32 | step: runs
    std::string first_, last_; // times of the earliest and the latest run
    size_t nonFinite_ = 0;     // runs whose duration is NaN or infinite
};

// The value at fraction `p` (0 to 1) of `values` in ascending order, interpolated between its
// neighbours as SQL's percentile_cont does; none for no values.
std::optional<double> Percentile(std::vector<double> values, double p);
std::optional<double> Percentile(const Spread& values, double p);

// What the HTML page says about where its runs came from.
struct ReportSource {
    std::string store;   // the store's name, a connection string masked
    std::string filters; // the filters given, as typed ("--since 2024-05-01 ..."); empty: none
    std::string made;    // when the page was made, UTC
};

// The report as one JSON object on one line; figures rounded to milliseconds and 1e-4.
std::string ReportJson(const Report& report);
// One line per group, then the total ("by" is "total"), RFC 4180; a column for each result word
// and each failed step that occurs.
std::string ReportCsv(const Report& report);
// One HTML file that needs nothing from outside: the summary, charts as inline SVG (yield per
// day, failures by step, spread of durations) and the groups' table. Every text from a record is
// escaped.
std::string ReportHtml(const Report& report, const ReportSource& source);

// What the report says of the runs it left out of the durations (Report::nonFiniteDurations).
std::string NotFiniteNote(size_t runs);

// Text for HTML: & < > " ' escaped, bytes that are not UTF-8 and control characters as U+FFFD.
std::string HtmlText(std::string_view text);

// The line's views of the same figures, for the server's admin to create and grant: each is a
// name and its CREATE OR REPLACE VIEW statement, in the order they depend on one another.
struct ReportView {
    std::string_view name;
    std::string_view sql;
};
const std::vector<ReportView>& ReportViews();

} // namespace quill::records
