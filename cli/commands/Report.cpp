// report: yield figures over the recorded downloads of a station database or of the line's server,
// with history's filters, as a table, CSV, JSON or one HTML page with charts.
#include "records/report/Report.h"
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "records/Outcomes.h"
#include "records/Stores.h"

#include <algorithm>
#include <ctime>

namespace quill::cli {

// Declared with history's, which reads the same stores through the same filters.
const std::string* QueryStore(CommandContext& context, std::string_view command);
records::Filter QueryFilter(const Options& options);
int QueryEnd(CommandContext& context, std::string_view command, bool read, const std::string& name,
             const std::string& error);
// Used twice: as this command's option table and by FilterText for the page heading. An option
// added there appears in the heading unless FilterText excludes it.
extern const std::span<const OptionDecl> kQueryOptionsOfReport;

namespace {

using records::Figures;
using records::Group;
using records::GroupBy;

// Turns a missing figure into "-" so that it cannot be mistaken for zero. The format must consume
// exactly one double: 97.46 with "%.1f %%" gives "97.5 %".
std::string Fixed(std::optional<double> v, const char* format) {
    if (!v) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, format, *v);
    return text;
}

// Columns aligned: the first to the left, the figures to the right.
std::string Aligned(const std::vector<std::vector<std::string>>& rows) {
    // Two passes are needed, since no row can be padded until the widest cell of each column is
    // known. Rows may differ in length; the width list grows to the longest.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // The subtraction cannot wrap below zero, because the width is the maximum over these
            // same rows.
            const std::string pad(widths[i] - row[i].size(), ' ');
            // With widths 5 and 3, the row "A", "7" becomes "A" and four spaces, then the
            // two-space gap, two spaces of padding and "7".
            line += i == 0 ? row[i] + pad : "  " + pad + row[i];
        }
        out += line + "\n";
    }
    return out;
}

std::string Label(const records::Report& report, const Group& g) {
    if (!g.key) {
        return "(none)";
    }
    std::string text = Printable(*g.key);
    // Files are told apart by the start of their key and recognised by their base name: key
    // 0123456789abcdef with name /fw/app.hex becomes "0123456789ab app.hex". A name without a
    // slash is used whole.
    if (report.by == GroupBy::File) {
        const size_t slash = g.name.rfind('/');
        text = text.substr(0, 12) + " " +
               Printable(slash == std::string::npos ? g.name : g.name.substr(slash + 1));
    }
    // Counted in bytes: close enough for the ASCII keys nearly always are.
    return text.substr(0, 40);
}

// The runs and units the yields leave out, by class.
std::string ApartLine(const Figures& f) {
    using records::OutcomeClass;
    std::string line = "yields count units with a real attempt (passed or a unit defect); apart:";
    for (const OutcomeClass kind :
         {OutcomeClass::FixtureFault, OutcomeClass::Refused, OutcomeClass::Aborted}) {
        // The enum's value indexes both arrays, so its order and theirs must stay in step.
        const size_t k = static_cast<size_t>(kind);
        // Three runs with two units apart read "3 runs (2 units with no other)"; with no units
        // apart the bracket is dropped. The comma follows each class but Aborted, which therefore
        // has to stay last in the loop's list.
        line += " " + std::string(records::ClassName(kind)) + " " + std::to_string(f.classRuns[k]) +
                (f.classRuns[k] == 1 ? " run" : " runs") +
                (f.unitsApart[k] ? " (" + std::to_string(f.unitsApart[k]) + " units with no other)"
                                 : "") +
                (kind == OutcomeClass::Aborted ? "" : ",");
    }
    return line + "\n";
}

// The groups and the total, each with the figures; then, where there are any, the runs by result
// and the failed runs by step, one column each.
std::string Table(const records::Report& report) {
    // Holds pointers into the report, not copies, so the report must outlive these lines. Every
    // table below reuses them, which keeps the rows in the same order with the total last.
    std::vector<std::pair<std::string, const Figures*>> lines;
    // Ungrouped, the total is the only row; listing the groups as well would repeat it.
    if (report.by != GroupBy::All) {
        for (const Group& g : report.groups) {
            lines.emplace_back(Label(report, g), &g.figures);
        }
    }
    lines.emplace_back("total", &report.total);
    const std::string title = report.by == GroupBy::All ? "" : std::string(GroupByWord(report.by));
    std::vector<std::vector<std::string>> rows = {
        {title, "units", "first pass", "final", "runs", "failed", "median s", "p95 s"}};
    for (const auto& [label, f] : lines) {
        // Yields are fractions, scaled to percent only when present: 0.975 shows as "97.5 %", and
        // a group without a yield shows "-".
        rows.push_back(
            {label, std::to_string(f->units),
             Fixed(f->FirstPassYield() ? std::optional(*f->FirstPassYield() * 100) : std::nullopt,
                   "%.1f %%"),
             Fixed(f->FinalYield() ? std::optional(*f->FinalYield() * 100) : std::nullopt,
                   "%.1f %%"),
             std::to_string(f->runs), std::to_string(f->failed), Fixed(f->medianS, "%.3f"),
             Fixed(f->p95S, "%.3f")});
    }
    std::string out = Aligned(rows);
    // The pointer to member lets one lambda build both breakdowns. The columns come from the
    // total, so each row has the same ones, and a word missing from the total would not be shown
    // at all.
    const auto byWord = [&](const char* heading, records::Counts Figures::*counts) {
        const records::Counts& columns = report.total.*counts;
        // Without this, a report with no failed runs would print a heading over a table without
        // figures.
        if (columns.empty()) {
            return;
        }
        std::vector<std::vector<std::string>> table{{heading}};
        for (const auto& [word, n] : columns) {
            table[0].push_back(Printable(word));
        }
        for (const auto& [label, f] : lines) {
            std::vector<std::string> row{label};
            for (const auto& column : columns) {
                const records::Counts& mine = f->*counts;
                const auto at = std::find_if(mine.begin(), mine.end(), [&](const auto& c) {
                    return c.first == column.first;
                });
                // A group that never saw this word still needs a cell, or its later figures would
                // slide under the wrong headings.
                row.push_back(std::to_string(at == mine.end() ? 0 : at->second));
            }
            table.push_back(std::move(row));
        }
        out += "\n" + Aligned(table);
    };
    byWord("runs by result", &Figures::results);
    byWord("failed runs by step", &Figures::failedSteps);
    out += "\n" + ApartLine(report.total);
    if (!report.failuresByStepAndStation.empty()) {
        std::vector<std::vector<std::string>> table{{"failed runs at", "step", "runs"}};
        for (const records::StepAtStation& s : report.failuresByStepAndStation) {
            table.push_back({Printable(s.station).substr(0, 40),
                             s.step.empty() ? "(none)" : Printable(s.step),
                             std::to_string(s.runs)});
        }
        out += "\n" + Aligned(table);
    }
    return out;
}

// The filters as given, for the page's heading.
std::string FilterText(const Options& options) {
    std::vector<std::string> args;
    for (const OptionDecl& decl : kQueryOptionsOfReport) {
        // These choose how the report is grouped, judged or printed rather than which runs it
        // covers, so they do not belong among the filters.
        if (decl.name != "--format" && decl.name != "--by" && decl.name != "--shifts" &&
            decl.name != "--min-yield") {
            decl.write(options, args);
        }
    }
    // The dongle and station filters are appended by hand after those the table writes.
    if (options.dongle) {
        args.insert(args.end(), {"--dongle", *options.dongle});
    }
    if (!options.station.empty()) {
        args.insert(args.end(), {"--station", options.station});
    }
    std::string text;
    for (const std::string& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

// Streams the store's runs through a ReportBuilder, renders the finished report in one format, and
// only then applies the --min-yield test to its total.
int RunReport(CommandContext& context) {
    const Options& options = context.options;
    const std::string* store = QueryStore(context, "report");
    if (store == nullptr) {
        return kExitUsage;
    }
    const std::string name = records::StoreName(*store);
    GroupBy by = GroupBy::All;
    if (!options.by.empty()) {
        records::ParseGroupBy(options.by, &by);
    }
    // --json wins over --format. With neither, a terminal gets the table and a pipe or file gets
    // JSON.
    const std::string format = options.json              ? "json"
                               : !options.format.empty() ? options.format
                               : context.io.outTerminal  ? "table"
                                                         : "json";
    const auto source = records::OpenStore(*store, records::Access::Read,
                                           context.session.Setup().outbox, &Interrupted);
    std::vector<int> shifts;
    std::string shiftError;
    records::ParseShifts(options.shifts, &shifts, &shiftError); // checked with the options
    records::ReportBuilder builder(by, shifts);
    std::string error;
    // One unit's runs after another: the report holds one unit at a time.
    records::Filter filter = QueryFilter(options);
    filter.byUnit = true;
    // The callback returns nothing and so cannot stop the query; once interrupted it just ignores
    // further runs. The second Interrupted() test catches a query that still ended well, so
    // figures over part of the runs are never printed.
    if (!source->Query(
            filter,
            [&](const records::Fields& run) {
                if (!Interrupted()) {
                    builder.Add(run);
                }
            },
            &error) ||
        Interrupted()) {
        return QueryEnd(context, "report", false, Printable(name), error);
    }
    const records::Report report = builder.Finish();
    if (report.nonFiniteDurations > 0) {
        context.out.Warning(std::string(kTool) + ": " +
                            records::NotFiniteNote(report.nonFiniteDurations));
    }
    std::string text;
    if (format == "table") {
        text = Table(report);
    } else if (format == "csv") {
        text = records::ReportCsv(report);
    } else if (format == "html") {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        text = records::ReportHtml(report, {name, FilterText(options), records::UtcStamp(now)});
    } else {
        // The fallback branch: "json" lands here, as would any word not matched above.
        text = records::ReportJson(report);
    }
    // Printed before the yield is judged, so a run that fails --min-yield still delivers its
    // report.
    context.out.Output(text);
    const int end = QueryEnd(context, "report", true, Printable(name), error);
    // A failure reported by QueryEnd takes precedence; the yield can only replace a successful
    // exit code.
    if (end == kExitOk && options.minYield) {
        // No unit with a real attempt is no yield at all: a timer that alerts must hear of it.
        const std::optional<double> yield = report.total.FirstPassYield();
        // The yield is scaled to percent to match the option: 0.948 against 95 compares 94.8 and
        // fails, while a yield exactly at the minimum passes.
        if (!yield || *yield * 100 < *options.minYield) {
            context.out.Error(std::string(kTool) + ": first-pass yield " +
                              Fixed(yield ? std::optional(*yield * 100) : std::nullopt, "%.1f %%") +
                              " is below --min-yield " + Fixed(options.minYield, "%g %%"));
            return records::kExitYieldBelow;
        }
    }
    return end;
}

} // namespace

// Shares its option table with history's declarations above, and needs extern to be visible
// outside this source file.
extern const Command kReportCommand = {
    "report",
    "",
    "first-pass and final yield, runs by result and by failed step, median and 95th percentile "
    "duration of the recorded downloads, grouped with --by",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords,
    kQueryOptionsOfReport,
    false,
    nullptr,
    &RunReport,
};

} // namespace quill::cli
