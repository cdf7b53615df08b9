// The report as JSON and as CSV.
#include "records/report/Report.h"

#include "base/Csv.h"
#include "records/Outcomes.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace quill::records {
namespace {

// A figure for JSON with `digits` decimals: divided by the power of ten rather than multiplied by
// its inverse, which is no exact double, so 1.39 s is written 1.39, not 1.3900000000000001.
double Rounded(double value, int digits) {
    // With 3 digits, 1.3861 becomes 1386.1, rounds to 1386 and is divided back to 1.386; halves
    // round away from zero.
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale + 0.0; // + 0.0: never "-0.0"
}

using Json = nlohmann::ordered_json;

// Groups, stations and the total all pass through here, so they carry the same keys in the same
// order. A yield or duration without a value becomes null, since a 0 would read as a measured
// figure.
Json FiguresJson(const Figures& f) {
    const auto number = [](std::optional<double> v, int digits) {
        return v ? Json(Rounded(*v, digits)) : Json(nullptr);
    };
    Json results = Json::object();
    for (const auto& [word, count] : f.results) {
        results[word] = count;
    }
    Json steps = Json::object();
    for (const auto& [step, count] : f.failedSteps) {
        steps[step] = count;
    }
    Json classes = Json::object(), apart = Json::object();
    for (size_t k = 0; k < f.classRuns.size(); ++k) {
        classes[std::string(kOutcomeClassNames[k])] = f.classRuns[k];
        // Passed and UnitDefect are the classes of a real attempt, which puts a unit into the
        // yields, so neither has a count of units kept out of them.
        if (k != static_cast<size_t>(OutcomeClass::Passed) &&
            k != static_cast<size_t>(OutcomeClass::UnitDefect)) {
            apart[std::string(kOutcomeClassNames[k])] = f.unitsApart[k];
        }
    }
    return Json{{"runs", f.runs},
                {"runs_by_class", classes},
                {"units", f.units},
                {"units_apart", apart},
                {"first_pass", f.firstPass},
                {"final_pass", f.finalPass},
                {"first_pass_yield", number(f.FirstPassYield(), 4)},
                {"final_yield", number(f.FinalYield(), 4)},
                {"results", results},
                {"failed", f.failed},
                {"failed_steps", steps},
                {"timed_runs", f.timed},
                {"duration_median_s", number(f.medianS, 3)},
                {"duration_p95_s", number(f.p95S, 3)}};
}

// Texts from records are UTF-8 with every byte that was not taken as Latin-1 on the way in; a
// database edited by hand may still hold other bytes, which must not break the JSON.
Json Utf8(const std::string& text) {
    // JsonUtf8 has to hand back complete JSON, quotes included, because parse throws on bare text.
    return Json::parse(JsonUtf8(text));
}

// A missing value gives an empty cell where the JSON has null. Decimals are padded: 0.5 with 4
// digits is written 0.5000.
std::string Fixed(std::optional<double> v, int digits) {
    if (!v) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, *v);
    return text;
}

} // namespace

std::string NotFiniteNote(size_t runs) {
    return std::to_string(runs) + (runs == 1 ? " run has" : " runs have") +
           " a duration that is not a finite number (NaN or infinite) and " +
           (runs == 1 ? "is" : "are") + " left out of the durations.";
}

std::string ReportJson(const Report& report) {
    Json groups = Json::array();
    for (const Group& g : report.groups) {
        // The doubled braces make an object: nlohmann reads a list so when each element is a pair
        // starting with a string. Null keeps a group without a key apart from one whose key is
        // empty text.
        Json one = {{"key", g.key ? Utf8(*g.key) : Json(nullptr)}};
        if (report.by == GroupBy::File) {
            one["file"] = g.name.empty() ? Json(nullptr) : Utf8(g.name);
        }
        one.update(FiguresJson(g.figures));
        groups.push_back(std::move(one));
    }
    Json stations = Json::array();
    for (const Group& g : report.stations) {
        Json one = {{"station", g.key ? Utf8(*g.key) : Json(nullptr)}};
        one.update(FiguresJson(g.figures));
        stations.push_back(std::move(one));
    }
    Json steps = Json::array();
    for (const StepAtStation& s : report.failuresByStepAndStation) {
        steps.push_back({{"station", Utf8(s.station)},
                         {"failed_step", s.step.empty() ? Json(nullptr) : Utf8(s.step)},
                         {"runs", s.runs}});
    }
    Json dongles = Json::array();
    for (const DongleFaults& d : report.dongles) {
        dongles.push_back(
            {{"dongle", Utf8(d.dongle)}, {"runs", d.runs}, {"fixture_faults", d.faults}});
    }
    // GroupByWord has no word for GroupBy::All and returns an empty view, which becomes null.
    const std::string_view by = GroupByWord(report.by);
    const Json out = {{"by", by.empty() ? Json(nullptr) : Json(std::string(by))},
                      {"first", report.first.empty() ? Json(nullptr) : Json(report.first)},
                      {"last", report.last.empty() ? Json(nullptr) : Json(report.last)},
                      {"groups", groups},
                      {"total", FiguresJson(report.total)},
                      {"stations", stations},
                      {"failures_by_station_and_step", steps},
                      {"dongles", dongles}};
    // Indent -1 puts the report on one line. Result words and step names serve as object keys
    // without passing through Utf8, and dump's default handler throws on bytes that are not UTF-8;
    // replace writes U+FFFD for them instead.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ReportCsv(const Report& report) {
    // The columns every row has, then one per result word and per failed step that occurs.
    std::vector<std::string> results, steps;
    // The total fixes the columns and their order; each row then looks its counts up by these
    // words, so rows of different groups line up.
    for (const auto& [word, count] : report.total.results) {
        results.push_back(word);
    }
    for (const auto& [step, count] : report.total.failedSteps) {
        steps.push_back(step);
    }
    // These 13 names must stay in the order in which row writes its cells; a column added here
    // needs its cell there at the same place.
    std::string out = "by,key,file,runs,units,first_pass,final_pass,first_pass_yield,final_yield,"
                      "failed,timed_runs,duration_median_s,duration_p95_s";
    // Runs by class, and the units left out of the yields by the class that kept them out.
    for (const std::string_view kind : kOutcomeClassNames) {
        out += ",runs " + std::string(kind);
    }
    // Starts at 2, as does the loop over unitsApart in row: the two must agree or the later
    // columns shift. Both count on the two real-attempt classes having the indexes 0 and 1.
    for (size_t k = 2; k < std::size(kOutcomeClassNames); ++k) {
        out += ",units apart " + std::string(kOutcomeClassNames[k]);
    }
    for (const std::string& word : results) {
        out += "," + base::CsvText("result " + word);
    }
    for (const std::string& step : steps) {
        out += "," + base::CsvText("failed_step " + step);
    }
    out += "\r\n";
    const auto row = [&](std::string_view by, const std::optional<std::string>& key,
                         const std::string& file, const Figures& f) {
        // A missing key and an empty one give the same cell here, unlike in the JSON.
        out += std::string(by) + "," + base::CsvText(key.value_or("")) + "," + base::CsvText(file) +
               "," + std::to_string(f.runs) + "," + std::to_string(f.units) + "," +
               std::to_string(f.firstPass) + "," + std::to_string(f.finalPass) + "," +
               Fixed(f.FirstPassYield(), 4) + "," + Fixed(f.FinalYield(), 4) + "," +
               std::to_string(f.failed) + "," + std::to_string(f.timed) + "," +
               Fixed(f.medianS, 3) + "," + Fixed(f.p95S, 3);
        for (const size_t n : f.classRuns) {
            out += "," + std::to_string(n);
        }
        for (size_t k = 2; k < f.unitsApart.size(); ++k) {
            out += "," + std::to_string(f.unitsApart[k]);
        }
        // A group without the word gets 0 rather than no cell, which keeps the columns in place. A
        // linear search is enough for these short lists.
        const auto count = [](const Counts& counts, const std::string& word) {
            for (const auto& [w, n] : counts) {
                if (w == word) {
                    return n;
                }
            }
            return size_t{0};
        };
        for (const std::string& word : results) {
            out += "," + std::to_string(count(f.results, word));
        }
        for (const std::string& step : steps) {
            out += "," + std::to_string(count(f.failedSteps, step));
        }
        out += "\r\n";
    };
    // Under GroupBy::All no group rows are written, only the station rows and the total.
    if (report.by != GroupBy::All) {
        for (const Group& g : report.groups) {
            row(GroupByWord(report.by), g.key, g.name, g.figures);
        }
    }
    // Failures by step at each station: the station rows, whatever the grouping.
    if (report.by != GroupBy::Station) {
        for (const Group& g : report.stations) {
            row(GroupByWord(GroupBy::Station), g.key, "", g.figures);
        }
    }
    // Group, station and total rows count the same runs again, so whoever sums a column has to
    // pick one value of "by" first.
    row("total", std::nullopt, "", report.total);
    return out;
}

} // namespace quill::records
