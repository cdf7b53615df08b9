// The report as one HTML page for a browser or a mail: no script, font or picture from anywhere
// else, its charts drawn as inline SVG, so it opens the same on a station without a network.
#include "records/Outcomes.h"
#include "records/report/Report.h"

#include "base/Utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quill::records {
namespace {

// YieldChart draws its bars and its legend from the same constants, so a colour changed here stays
// right in both. kFailColour also marks the 95th percentile in DurationChart.
constexpr const char* kFirstColour = "#1f5fa8";
constexpr const char* kFinalColour = "#5aae61";
constexpr const char* kFailColour = "#c0392b";
constexpr const char* kSpreadColour = "#6b7b8c";
constexpr const char* kFixtureColour = "#d68910";

// The format must take exactly one double; the callers pass literals.
std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// SVG coordinates: one decimal is a tenth of a unit on a drawing 1000 units wide, too fine to see.
std::string Num(double value) {
    return Format("%.1f", value);
}

std::string Percent(std::optional<double> fraction) {
    return fraction ? Format("%.1f %%", *fraction * 100) : "–";
}

std::string Seconds(std::optional<double> s) {
    if (!s || !std::isfinite(*s)) {
        return "–";
    }
    return Format(*s < 10 ? "%.2f s" : "%.1f s", *s);
}

std::string Count(size_t n) {
    return std::to_string(n);
}

// The last part of a path, as a file's group shows it.
std::string BaseName(const std::string& path) {
    // Only a forward slash separates: "build/ecu.hex" gives "ecu.hex", and a name without a slash
    // comes back whole.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns finished markup with the key and name already escaped, so the caller must not pass it
// through HtmlText again.
std::string GroupLabel(const Report& report, const Group& g) {
    if (!g.key) {
        return "<span class=\"none\">(none)</span>";
    }
    if (report.by == GroupBy::File) {
        // For a file the key is the hash of its content: its first 12 characters are shown and the
        // title attribute holds the whole. substr takes a shorter key as it is.
        return "<span class=\"hash\" title=\"" + HtmlText(*g.key) + "\">" +
               HtmlText(g.key->substr(0, 12)) + "</span> " + HtmlText(BaseName(g.name));
    }
    return HtmlText(*g.key);
}

// The label is escaped here but the body is inserted as it stands, so it must be markup already.
// The width is fixed at 1000 units, and the charts lay out their columns for that; the style sheet
// scales the drawing to the page.
std::string Svg(int height, const std::string& label, const std::string& body) {
    return "<svg viewBox=\"0 0 1000 " + std::to_string(height) + "\" role=\"img\" aria-label=\"" +
           HtmlText(label) + "\" xmlns=\"http://www.w3.org/2000/svg\">\n" + body + "</svg>\n";
}

// The title element is what a browser shows as a tooltip over the bar. It is not escaped here:
// callers pass names that have been through HtmlText.
std::string Rect(double x, double y, double w, double h, const char* fill,
                 const std::string& title) {
    return "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" +
           Num(h) + "\" fill=\"" + fill + "\"><title>" + title + "</title></rect>\n";
}

// The text must arrive escaped. The extra attributes follow directly on a closing quote, so they
// have to begin with a space, as they do for Line.
std::string Text(double x, double y, const char* anchor, const std::string& text,
                 const char* extra = "") {
    return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + anchor + "\"" +
           extra + ">" + text + "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const char* stroke,
                 const char* extra = "") {
    return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" +
           Num(y2) + "\" stroke=\"" + stroke + "\"" + extra + "/>\n";
}

std::string Empty(const std::string& what) {
    return "<p class=\"empty\">" + what + "</p>\n";
}

// Two bars a group (a day, a station), first pass and final, on a 0-100 % scale.
std::string YieldChart(const std::vector<Group>& days, const char* label = "yield per day") {
    // Holds pointers into days, which outlives the chart. Groups without a key have no label to
    // stand under and are dropped before the slots are shared out.
    std::vector<const Group*> shown;
    for (const Group& d : days) {
        if (d.key) {
            shown.push_back(&d);
        }
    }
    if (shown.empty()) {
        return Empty("No downloads.");
    }
    constexpr double left = 56, top = 34, width = 928, height = 240;
    std::string body;
    for (int p = 0; p <= 100; p += 25) {
        // SVG's y grows downwards, so the percentage is taken off the bottom edge: 0 % lies at
        // 274, 25 % at 214 and 100 % at 34.
        const double y = top + height - height * p / 100;
        body += Line(left, y, left + width, y, "#d8dde5");
        body += Text(left - 8, y + 4, "end", std::to_string(p) + " %");
    }
    const double slot = width / static_cast<double>(shown.size());
    // The two bars take at most 76 % of a slot, and the cap keeps them slim when there are few
    // groups: 10 groups have slots of 92.8 and bars of 28, 40 groups have slots of 23.2 and bars
    // of about 8.8.
    const double bar = std::min(slot * 0.38, 28.0);
    // Rounded up so that at most ten labels are drawn: 31 days give 4, which labels the days 0, 4,
    // 8 and so on to 28.
    const size_t every = (shown.size() + 9) / 10;
    for (size_t i = 0; i < shown.size(); ++i) {
        const Group& d = *shown[i];
        const Figures& f = d.figures;
        const double middle = left + slot * (static_cast<double>(i) + 0.5);
        const std::string day = HtmlText(*d.key);
        // The yields are dereferenced untested below, so both must have a value whenever units is
        // above zero. A group without units keeps its slot and may keep its label, leaving a
        // visible gap.
        if (f.units > 0) {
            const double first = *f.FirstPassYield(), final = *f.FinalYield();
            // The bar hangs from its yield down to the axis: at 0.95 it starts at 46 and is 228
            // high, ending at 274. The offsets of 1 leave a gap of 2 between the pair.
            body += Rect(middle - bar - 1, top + height * (1 - first), bar, height * first,
                         kFirstColour,
                         day + ": first pass " + Percent(first) + " (" + Count(f.firstPass) +
                             " of " + Count(f.units) + " units)");
            body += Rect(middle + 1, top + height * (1 - final), bar, height * final, kFinalColour,
                         day + ": final " + Percent(final) + " (" + Count(f.finalPass) + " of " +
                             Count(f.units) + " units)");
            // A slot of about 53 units is needed for this, so up to 17 groups get figures; with 18
            // the bar is 19.6 wide and they are left out.
            if (bar >= 20) {
                // Room for the figures above the bars.
                body += Text(middle - bar / 2 - 1, top + height * (1 - first) - 4, "middle",
                             Format("%.0f", first * 100), " class=\"small\"");
                body += Text(middle + bar / 2 + 1, top + height * (1 - final) - 4, "middle",
                             Format("%.0f", final * 100), " class=\"small\"");
            }
        }
        if (i % every == 0) {
            body += Text(middle, top + height + 18, "middle", day);
        }
    }
    body += Line(left, top + height, left + width, top + height, "#8a94a3");
    // The legend sits between y 6 and 18, clear of the figure above a 100 % bar, whose baseline is
    // at 30.
    body += Rect(left + width - 250, 6, 12, 12, kFirstColour, "first pass") +
            Text(left + width - 232, 16, "start", "first pass");
    body += Rect(left + width - 140, 6, 12, 12, kFinalColour, "final") +
            Text(left + width - 122, 16, "start", "final");
    return Svg(static_cast<int>(top + height + 30), label, body);
}

// One bar per step, the most frequent first.
std::string FailureChart(const Figures& total) {
    // Failed runs may carry no step, so an empty list alone does not mean that nothing failed; the
    // count of failed runs picks the message.
    if (total.failedSteps.empty()) {
        return Empty(total.failed ? "The failed runs name no step." : "No failed runs.");
    }
    constexpr double label = 170, top = 8, row = 30, span = 700;
    // Takes the first count as the largest, so failedSteps must come sorted by falling count;
    // otherwise a bar would run past the span.
    const size_t most = total.failedSteps.front().second;
    std::string body;
    double y = top;
    for (const auto& [step, count] : total.failedSteps) {
        // The floor of 2 units keeps a rare step visible: 1 run against 700 would be a bar 1 unit
        // wide.
        const double w = std::max(2.0, span * static_cast<double>(count) / most);
        const std::string name = HtmlText(step);
        body += Text(label - 10, y + 19, "end", name);
        body += Rect(label, y + 4, w, row - 8, kFailColour,
                     name + ": " + Count(count) + (count == 1 ? " run" : " runs"));
        body += Text(label + w + 8, y + 19, "start", Count(count));
        y += row;
    }
    // y already includes the top margin, and the second top adds the same margin below: three
    // steps give 8 + 90 + 8 = 106.
    return Svg(static_cast<int>(y + top), "failures by step", body);
}

// One bar per dongle: its fixture faults of its runs, the dongle that keeps failing stands out.
std::string DongleChart(const std::vector<DongleFaults>& dongles) {
    size_t most = 0;
    // Searches for the largest count instead of trusting the order of the list.
    for (const DongleFaults& d : dongles) {
        most = std::max(most, d.faults);
    }
    // Returns before the division by most below, and tells a store that names no dongle from one
    // whose dongles had no faults.
    if (most == 0) {
        return Empty(dongles.empty() ? "No run names its dongle." : "No fixture faults.");
    }
    constexpr double label = 170, top = 8, row = 30, span = 700;
    std::string body;
    double y = top;
    for (const DongleFaults& d : dongles) {
        // The length follows the number of faults, not their share: 3 of 4 runs and 3 of 300 draw
        // equal bars, and the figure beside them tells the difference. A dongle without faults
        // keeps its row but gets no bar.
        const double w =
            d.faults == 0 ? 0 : std::max(2.0, span * static_cast<double>(d.faults) / most);
        const std::string name = HtmlText(d.dongle);
        const std::string figure = Count(d.faults) + " of " + Count(d.runs) + " runs";
        body += Text(label - 10, y + 19, "end", name);
        if (w > 0) {
            body += Rect(label, y + 4, w, row - 8, kFixtureColour,
                         name + ": " + figure + " fixture faults");
        }
        body += Text(label + w + 8, y + 19, "start", figure);
        y += row;
    }
    return Svg(static_cast<int>(y + top), "fixture faults by dongle", body);
}

// A histogram of the run durations with the median and the 95th percentile marked.
std::string DurationChart(const Spread& durations, const Figures& total) {
    if (durations.empty()) {
        return Empty("No run durations.");
    }
    constexpr double left = 56, top = 36, width = 928, height = 200;
    // Spread is ordered by duration, so its first and last keys are the ends of the scale.
    const double low = durations.begin()->first;
    // When all runs took the same time the scale would have no width and fraction would divide by
    // zero, so it is widened by a second: runs of 4 s are drawn on a scale from 4 to 5.
    const double high = durations.rbegin()->first > low ? durations.rbegin()->first : low + 1;
    // Halves, so that durations a double's range apart (a database edited by hand) still give a
    // finite span: where a value lies on the scale (0 to 1), and the value at a place on it.
    const double half = high / 2 - low / 2;
    // From 2 to 10 s half is 4, so 4 s lies at (2 - 1) / 4 = 0.25, and valueAt(0.25) leads back to
    // (1 + 1) * 2 = 4.
    const auto fraction = [&](double s) { return (s / 2 - low / 2) / half; };
    const auto valueAt = [&](double f) { return (low / 2 + half * f) * 2; };
    // One bin per timed run up to 40, so a handful of runs is not scattered over a mostly empty
    // chart. The lower bound of 1 keeps the divisions by bins valid.
    const size_t bins = std::clamp<size_t>(total.timed, 1, 40);
    std::vector<size_t> counts(bins);
    for (const auto& [s, runs] : durations) {
        // Compared as a double first: a value below the scale has no size_t.
        const double at = fraction(s) * static_cast<double>(bins);
        // The longest duration falls exactly on bins, one past the end, and is put in the last
        // bin. With four bins from 2 to 10 s, 5 s gives 1.5 and goes to bin 1, while 10 s gives 4
        // and goes to bin 3.
        counts[at >= 0 && at < static_cast<double>(bins) ? static_cast<size_t>(at)
               : at >= 0                                 ? bins - 1
                                                         : 0] += runs;
    }
    // Four gridlines at whole run counts.
    const size_t step = (*std::max_element(counts.begin(), counts.end()) + 3) / 4;
    const size_t most = step * 4;
    std::string body;
    for (size_t q = 0; q <= 4; ++q) {
        const double y = top + height - height * static_cast<double>(q) / 4;
        body += Line(left, y, left + width, y, "#d8dde5");
        body += Text(left - 8, y + 4, "end", Count(step * q));
    }
    const double binWidth = width / static_cast<double>(bins);
    const auto xOf = [&](double s) { return left + width * fraction(s); };
    for (size_t b = 0; b < bins; ++b) {
        const double from = valueAt(static_cast<double>(b) / static_cast<double>(bins));
        const double to = valueAt(static_cast<double>(b + 1) / static_cast<double>(bins));
        const double h = height * static_cast<double>(counts[b]) / static_cast<double>(most);
        // Each bar gives up 2 units of its bin as a gap, and the minimum width of 1 guards against
        // a bar that vanishes.
        body += Rect(left + binWidth * static_cast<double>(b) + 1, top + height - h,
                     std::max(1.0, binWidth - 2), h, kSpreadColour,
                     Seconds(from) + " to " + Seconds(to) + ": " + Count(counts[b]) +
                         (counts[b] == 1 ? " run" : " runs"));
    }
    for (int t = 0; t <= 5; ++t) {
        const double s = valueAt(t / 5.0);
        // The outer labels are anchored inwards so that they do not run over the edges of the
        // drawing; the last tick is at 984 of 1000.
        body += Text(xOf(s), top + height + 18,
                     t == 0   ? "start"
                     : t == 5 ? "end"
                              : "middle",
                     Seconds(s));
    }
    body += Line(left, top + height, left + width, top + height, "#8a94a3");
    if (total.medianS && total.p95S) {
        // The lines, and their legend above the chart where no bar reaches.
        const char* const solid = " stroke-width=\"2\"";
        const char* const dashed = " stroke-width=\"2\" stroke-dasharray=\"6 4\"";
        // The markers are drawn after the bars, since SVG paints later elements on top. They start
        // at y 32, below the legend's baseline at 18.
        body +=
            Line(xOf(*total.medianS), top - 4, xOf(*total.medianS), top + height, "#1d2330", solid);
        body +=
            Line(xOf(*total.p95S), top - 4, xOf(*total.p95S), top + height, kFailColour, dashed);
        body += Line(left, 14, left + 24, 14, "#1d2330", solid) +
                Text(left + 30, 18, "start", "median " + Seconds(total.medianS));
        body += Line(left + 200, 14, left + 224, 14, kFailColour, dashed) +
                Text(left + 230, 18, "start", "95th percentile " + Seconds(total.p95S));
    }
    return Svg(static_cast<int>(top + height + 30), "duration spread", body);
}

// Neither text is escaped here, so both must be plain figures or fixed words, as in ReportHtml.
std::string Tile(const std::string& value, const std::string& what) {
    return "<div class=\"tile\"><b>" + value + "</b><span>" + what + "</span></div>\n";
}

std::string GroupTable(const Report& report) {
    std::string rows;
    for (const Group& g : report.groups) {
        const Figures& f = g.figures;
        // GroupLabel returns markup and goes in unchanged; the other cells are figures formatted
        // here and need no escaping.
        rows += "<tr><td>" + GroupLabel(report, g) + "</td><td>" + Count(f.units) + "</td><td>" +
                Percent(f.FirstPassYield()) + "</td><td>" + Percent(f.FinalYield()) + "</td><td>" +
                Count(f.runs) + "</td><td>" + Count(f.failed) + "</td><td>" + Seconds(f.medianS) +
                "</td><td>" + Seconds(f.p95S) + "</td></tr>\n";
    }
    return "<table>\n<tr><th>" + HtmlText(GroupByWord(report.by)) +
           "</th><th>units</th><th>first-pass yield</th><th>final yield</th><th>runs</th>"
           "<th>failed</th><th>median</th><th>95 %</th></tr>\n" +
           rows + "</table>\n";
}

// The failed runs by station and step, and the runs the yields leave out.
std::string StepStationTable(const Report& report) {
    if (report.failuresByStepAndStation.empty()) {
        return Empty("No failed runs.");
    }
    std::string rows;
    for (const StepAtStation& s : report.failuresByStepAndStation) {
        // A failed run without a step is still listed, under "(none)", so the table accounts for
        // it where FailureChart has no bar to show.
        rows += "<tr><td>" + HtmlText(s.station) + "</td><td>" +
                (s.step.empty() ? "<span class=\"none\">(none)</span>" : HtmlText(s.step)) +
                "</td><td>" + Count(s.runs) + "</td></tr>\n";
    }
    return "<table class=\"narrow\">\n<tr><th>station</th><th>step</th><th>failed "
           "runs</th></tr>\n" +
           rows + "</table>\n";
}

std::string ClassTable(const Figures& total) {
    std::string rows;
    for (size_t k = 0; k < total.classRuns.size(); ++k) {
        // Relies on the order of OutcomeClass: FixtureFault and what follows it are the classes
        // without a real attempt. The classes before it show a dash, as a 0 would suggest that
        // such units were counted.
        const bool apart = k >= static_cast<size_t>(OutcomeClass::FixtureFault);
        rows += "<tr><td>" + HtmlText(kOutcomeClassNames[k]) + "</td><td>" +
                Count(total.classRuns[k]) + "</td><td>" +
                (apart ? Count(total.unitsApart[k]) : std::string("–")) + "</td></tr>\n";
    }
    return "<table class=\"narrow\">\n<tr><th>class</th><th>runs</th><th>units with no real "
           "attempt</th></tr>\n" +
           rows + "</table>\n";
}

std::string ResultTable(const Figures& total) {
    std::string rows;
    for (const auto& [word, count] : total.results) {
        rows += "<tr><td>" + HtmlText(word) + "</td><td>" + Count(count) + "</td></tr>\n";
    }
    return "<table class=\"narrow\">\n<tr><th>result</th><th>runs</th></tr>\n" + rows +
           "</table>\n";
}

// The class names here are the ones the functions above write into the markup, so renaming one
// means changing both.
constexpr const char* kStyle = R"(
body{font-family:"DejaVu Sans",Verdana,Arial,sans-serif;color:#1d2330;background:#fff;
max-width:1040px;margin:24px auto;padding:0 16px}
h1{font-size:26px;margin:0 0 4px}
h2{font-size:18px;margin:28px 0 8px;padding-bottom:4px;border-bottom:1px solid #d8dde5}
.meta{color:#5a6472;font-size:13px;margin:2px 0}
.tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(130px,1fr));gap:10px;
margin:18px 0}
.tile{border:1px solid #d8dde5;border-radius:6px;padding:10px 12px;background:#f5f7fa}
.tile b{display:block;font-size:22px}.tile span{font-size:12px;color:#5a6472}
svg{display:block;width:100%;height:auto}
svg text{font-size:12px;fill:#3a4350}svg text.small{font-size:10px}
table{border-collapse:collapse;font-size:13px;width:100%}
table.narrow{width:auto;min-width:320px}
th,td{padding:4px 10px;border-bottom:1px solid #e4e8ee;text-align:right}
th{background:#f5f7fa}th:first-child,td:first-child{text-align:left}
.note{margin-top:16px}.none,.empty{color:#8a94a3}.hash{font-family:"DejaVu Sans Mono",monospace}
)";

} // namespace

std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    constexpr const char* kReplacement = "\xEF\xBF\xBD";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t point = 0;
        const size_t length = base::Utf8Sequence(text, i, &point);
        // Length 0 means that no valid sequence starts here. Only one byte is skipped, so the loop
        // moves on and a valid character right after the bad byte is still read.
        if (length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Control characters, tab and line break included, are replaced as well, so a text from a
        // record stays on one line of the page.
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
            out += kReplacement;
        } else if (length == 1) {
            // Both kinds of quote are escaped besides the markup signs, because the result also
            // goes into attribute values, such as the title in GroupLabel and the aria-label in
            // Svg.
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(static_cast<char>(c));
            }
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Joins the page from top to bottom out of the helpers above. Texts from the report and its source
// pass through HtmlText on the way, either here or in the helper that writes them; a new field has
// to do the same.
std::string ReportHtml(const Report& report, const ReportSource& source) {
    const Figures& t = report.total;
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>Quillmark yield report</title>\n<style>" +
                       std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>Yield report</h1>\n";
    html += "<p class=\"meta\">Store: " + HtmlText(source.store) +
            (source.filters.empty() ? "" : " &middot; " + HtmlText(source.filters)) + "</p>\n";
    // An empty first stands for a report without downloads, and last is then not used.
    html += "<p class=\"meta\">" +
            (report.first.empty() ? std::string("No downloads recorded")
                                  : "Downloads from " + HtmlText(report.first) + " to " +
                                        HtmlText(report.last) + " (UTC)") +
            (source.made.empty() ? "" : " &middot; made " + HtmlText(source.made)) + "</p>\n";
    html += "<div class=\"tiles\">\n" + Tile(Percent(t.FirstPassYield()), "first-pass yield") +
            Tile(Percent(t.FinalYield()), "final yield") + Tile(Count(t.units), "units") +
            Tile(Count(t.runs), "runs") + Tile(Count(t.failed), "failed runs") +
            Tile(Seconds(t.medianS), "median duration") + Tile(Seconds(t.p95S), "95th percentile") +
            "</div>\n";
    html += "<p class=\"meta\">The yields count the units that had a real attempt (passed, or "
            "failed as a unit defect); fixture faults, refused and aborted runs are shown apart: " +
            Count(t.classRuns[static_cast<size_t>(OutcomeClass::FixtureFault)]) +
            " fixture faults, " + Count(t.classRuns[static_cast<size_t>(OutcomeClass::Refused)]) +
            " refused, " + Count(t.classRuns[static_cast<size_t>(OutcomeClass::Aborted)]) +
            " aborted.</p>\n";
    // Days and stations are both lists of groups, so one chart serves for both and only its label
    // differs.
    html += "<h2>Yield per day</h2>\n" + YieldChart(report.days);
    html += "<h2>Yield by station</h2>\n" + YieldChart(report.stations, "yield by station");
    html += "<h2>Fixture faults by dongle</h2>\n" + DongleChart(report.dongles);
    html += "<h2>Failures by step</h2>\n" + FailureChart(t);
    html += "<h2>Failures by station and step</h2>\n" + StepStationTable(report);
    html += "<h2>Duration spread</h2>\n" + DurationChart(report.durations, t);
    // Under GroupBy::All there is no word for the heading or the first column, and the tiles
    // already show the total.
    if (report.by != GroupBy::All) {
        html += "<h2>By " + HtmlText(GroupByWord(report.by)) + "</h2>\n" + GroupTable(report);
    }
    html += "<h2>Runs by class</h2>\n" + ClassTable(t);
    html += "<h2>Runs by result</h2>\n" + ResultTable(t);
    html += "<p class=\"meta note\">A unit is its target's serial number, else the serial scanned, "
            "else one run's attempts: a unit flashed again later is the same unit. First pass: its "
            "first real attempt succeeded; final: its last did. Times are UTC.";
    // Tells the reader why the chart and the percentiles may cover fewer runs than the page
    // counts.
    if (report.nonFiniteDurations > 0) {
        html += " " + NotFiniteNote(report.nonFiniteDurations);
    }
    html += "</p>\n</body>\n</html>\n";
    return html;
}

} // namespace quill::records
