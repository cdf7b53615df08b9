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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::records {

enum class GroupBy { All, Station, Dongle, File, Day, Target };

// "station", "dongle", "file", "day", "target"; false for any other word.
bool ParseGroupBy(std::string_view word, GroupBy* by);
// The word of `by`; "" for All.
std::string_view GroupByWord(GroupBy by);

// Counts by a text (a result word, a failed step), the largest first.
using Counts = std::vector<std::pair<std::string, size_t>>;

struct Figures {
    size_t runs = 0;      // downloads
    size_t units = 0;     // units whose first run falls here
    size_t firstPass = 0; // units whose attempt 1 succeeded
    size_t finalPass = 0; // units whose last attempt succeeded
    Counts results;       // runs by result
    Counts failedSteps;   // failed runs (neither ok nor aborted) by the step that failed
    size_t failed = 0;    // those failed runs
    size_t timed = 0;     // runs with a duration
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

struct Report {
    GroupBy by = GroupBy::All;
    std::vector<Group> groups; // by key, the group without a key last; one group for All
    Figures total;
    std::vector<Group> days;       // always by UTC day, oldest first: the chart of yield per day
    std::vector<double> durations; // every timed run's: the chart of their spread
    std::string first, last;       // times of the earliest and the latest run
    size_t nonFiniteDurations = 0; // runs left out of the durations: NaN or infinite
};

// Collects the runs a store's query hands over, oldest first, then works out the figures. Only
// downloads count (command "flash", from quillmark-cli and the window alike): a connect or an info
// run is no unit.
//
// A unit is the runs that share `unit_run`; a run without one (recorded before the field existed)
// is a unit of its own. A unit passed first time when its attempt 1 succeeded, and in the end
// when its last run did: the one marked `last_attempt`, else its highest attempt (of two alike,
// the later). A unit belongs to the group of its first run (lowest attempt, then earliest): a
// unit started on Monday and finished on Tuesday is Monday's. Runs, their results, failures and
// durations count in the group of each run.
//
// Each run is tallied as it comes and only its unit's state is kept, so 100,000 runs cost no more
// memory than their units.
class ReportBuilder {
  public:
    explicit ReportBuilder(GroupBy by) : by_(by) {}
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
        std::vector<double> durations;
        uint32_t name = kNone; // the file name its latest run gave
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
        int64_t firstAttempt;
        uint32_t key, day; // of its first run
        int64_t lastAttempt;
        bool lastMarked, lastOk;
        bool firstPass;
    };
    // The units placed in each group: units, first pass, final pass; by key number, then none.
    using UnitCounts = std::vector<std::array<size_t, 3>>;
    std::vector<Group> Groups(const Tallies& tallies, const Texts& keys,
                              const UnitCounts& units) const;

    GroupBy by_;
    std::string scratch_; // a run's key while it is added
    Texts words_;         // results and failed steps
    Texts keys_, days_, names_;
    Index unitIndex_;
    std::vector<Unit> units_;
    Tallies groups_, byDay_, total_;
    std::string first_, last_; // times of the earliest and the latest run
    size_t nonFinite_ = 0;     // runs whose duration is NaN or infinite
};

// The value at fraction `p` (0 to 1) of `values` in ascending order, interpolated between its
// neighbours as SQL's percentile_cont does; none for no values.
std::optional<double> Percentile(std::vector<double> values, double p);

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
