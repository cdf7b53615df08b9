#include "records/Report.h"

#include "base/Csv.h"
#include "records/Outcomes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quill::records {
namespace {

constexpr size_t kTime = FieldIndex("time");
constexpr size_t kCommand = FieldIndex("command");
constexpr size_t kHexFile = FieldIndex("hex_file");
constexpr size_t kHexSha256 = FieldIndex("hex_sha256");
constexpr size_t kDongle = FieldIndex("dongle");
constexpr size_t kResult = FieldIndex("result");
constexpr size_t kFailedStep = FieldIndex("failed_step");
constexpr size_t kRunId = FieldIndex("run_id");
constexpr size_t kStation = FieldIndex("station");
constexpr size_t kDongleSerial = FieldIndex("dongle_serial");
constexpr size_t kDurationS = FieldIndex("duration_s");
constexpr size_t kAttempt = FieldIndex("attempt");
constexpr size_t kTargetSupplier = FieldIndex("target_supplier");
constexpr size_t kTargetFunction = FieldIndex("target_function");
constexpr size_t kTargetVariant = FieldIndex("target_variant");
constexpr size_t kUnitRun = FieldIndex("unit_run");
constexpr size_t kLastAttempt = FieldIndex("last_attempt");

constexpr std::pair<GroupBy, std::string_view> kGroupWords[] = {
    {GroupBy::Station, "station"}, {GroupBy::Dongle, "dongle"}, {GroupBy::File, "file"},
    {GroupBy::Day, "day"},         {GroupBy::Target, "target"},
};

bool Present(const Fields& f, size_t i) {
    return f[i].kind != FieldValue::Kind::Null;
}

const std::string* Text(const Fields& f, size_t i) {
    return f[i].kind == FieldValue::Kind::Text ? &f[i].text : nullptr;
}

// The run's key under `by` in `key` (a buffer used again for every run); false: it has none.
bool KeyOf(const Fields& f, GroupBy by, std::string& key) {
    const auto text = [&](size_t i) {
        if (const std::string* t = Text(f, i)) {
            key = *t;
            return true;
        }
        return false;
    };
    switch (by) {
    case GroupBy::All:
        return false;
    case GroupBy::Station:
        return text(kStation);
    case GroupBy::Dongle:
        // A run on the simulated bench has no USB serial: its identification stands in.
        return Present(f, kDongleSerial) ? text(kDongleSerial) : text(kDongle);
    case GroupBy::File:
        // The content, not the path: ecu.hex rebuilt is another file, and one firmware copied to
        // several stations' folders is one.
        return text(kHexSha256);
    case GroupBy::Day:
        key.assign(f[kTime].text, 0, 10);
        return true;
    case GroupBy::Target:
        if (!Present(f, kTargetSupplier) && !Present(f, kTargetFunction) &&
            !Present(f, kTargetVariant)) {
            return false;
        }
        key.clear();
        for (const size_t i : {kTargetSupplier, kTargetFunction, kTargetVariant}) {
            key += i == kTargetSupplier ? "" : ":";
            if (const std::string* t = Text(f, i)) {
                key += *t;
            }
        }
        return true;
    }
    return false;
}

// A figure for JSON with `digits` decimals: divided by the power of ten rather than multiplied by
// its inverse, which is no exact double, so 1.39 s is written 1.39, not 1.3900000000000001.
double Rounded(double value, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(value * scale) / scale + 0.0; // + 0.0: never "-0.0"
}

} // namespace

bool ParseGroupBy(std::string_view word, GroupBy* by) {
    for (const auto& [value, name] : kGroupWords) {
        if (name == word) {
            *by = value;
            return true;
        }
    }
    return false;
}

std::string_view GroupByWord(GroupBy by) {
    for (const auto& [value, name] : kGroupWords) {
        if (value == by) {
            return name;
        }
    }
    return "";
}

std::string NotFiniteNote(size_t runs) {
    return std::to_string(runs) + (runs == 1 ? " run has" : " runs have") +
           " a duration that is not a finite number (NaN or infinite) and " +
           (runs == 1 ? "is" : "are") + " left out of the durations.";
}

std::optional<double> Figures::FirstPassYield() const {
    return units ? std::optional<double>(static_cast<double>(firstPass) / units) : std::nullopt;
}

std::optional<double> Figures::FinalYield() const {
    return units ? std::optional<double>(static_cast<double>(finalPass) / units) : std::nullopt;
}

std::optional<double> Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return std::nullopt;
    }
    // By selection: a day of 100,000 runs needs no full sort.
    const double at = p * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(std::floor(at));
    const auto lowAt = values.begin() + static_cast<std::ptrdiff_t>(low);
    std::nth_element(values.begin(), lowAt, values.end());
    const double lowValue = *lowAt;
    const double highValue =
        low + 1 < values.size() ? *std::min_element(lowAt + 1, values.end()) : lowValue;
    return lowValue + (at - static_cast<double>(low)) * (highValue - lowValue);
}

uint32_t ReportBuilder::Texts::Id(std::string_view text) {
    if (last != kNone && all[last] == text) {
        return last;
    }
    if (const auto found = index.find(text); found != index.end()) {
        return last = found->second;
    }
    last = static_cast<uint32_t>(all.size());
    index.emplace(std::string(text), last);
    all.emplace_back(text);
    return last;
}

ReportBuilder::Tally& ReportBuilder::Tallies::Of(uint32_t key) {
    if (key == kNone) {
        return none;
    }
    if (key >= byKey.size()) {
        byKey.resize(key + 1);
    }
    return byKey[key];
}

void ReportBuilder::Add(const Fields& f) {
    if (f.size() != kFieldCount || f[kCommand].kind != FieldValue::Kind::Text ||
        f[kCommand].text != "flash") {
        return;
    }
    const std::string& time = f[kTime].text;
    if (first_.empty() || time < first_) {
        first_ = time;
    }
    if (time > last_) {
        last_ = time;
    }
    const std::string& result = f[kResult].text;
    const uint32_t resultWord = words_.Id(result);
    const bool ok = result == ResultName(kExitOk);
    const bool failure = !ok && result != ResultName(kExitAborted);
    const uint32_t step =
        failure && Present(f, kFailedStep) ? words_.Id(f[kFailedStep].text) : kNone;
    const uint32_t key = KeyOf(f, by_, scratch_) ? keys_.Id(scratch_) : kNone;
    const uint32_t day = days_.Id(std::string_view(time).substr(0, 10));
    const uint32_t name =
        by_ == GroupBy::File && Present(f, kHexFile) ? names_.Id(f[kHexFile].text) : kNone;
    // NaN or infinity (only a database edited by hand holds them) would make every duration
    // figure and the chart meaningless: such a run is left out of the durations, and counted.
    const bool timed = Present(f, kDurationS) && std::isfinite(f[kDurationS].real);
    nonFinite_ += Present(f, kDurationS) && !timed ? 1 : 0;
    for (Tally* t : {&groups_.Of(key), &byDay_.Of(day), &total_.none}) {
        ++t->runs;
        if (t->results.size() < words_.all.size()) {
            t->results.resize(words_.all.size());
            t->steps.resize(words_.all.size());
        }
        ++t->results[resultWord];
        t->failed += failure ? 1 : 0;
        if (step != kNone) {
            ++t->steps[step];
        }
        if (timed) {
            t->durations.push_back(f[kDurationS].real);
        }
        if (name != kNone) {
            t->name = name; // runs come oldest first
        }
    }

    const std::string& unitKey = Present(f, kUnitRun) ? f[kUnitRun].text : f[kRunId].text;
    const int64_t attempt = f[kAttempt].integer;
    const bool marked = Present(f, kLastAttempt) && f[kLastAttempt].integer != 0;
    const auto [at, added] = unitIndex_.try_emplace(unitKey, static_cast<uint32_t>(units_.size()));
    if (added) {
        units_.push_back({attempt, key, day, attempt, marked, ok, attempt == 1 && ok});
        return;
    }
    Unit& u = units_[at->second];
    if (attempt < u.firstAttempt) {
        u.firstAttempt = attempt;
        u.key = key;
        u.day = day;
    }
    // Of two runs alike the later one, which is this one.
    if (std::make_pair(marked, attempt) >= std::make_pair(u.lastMarked, u.lastAttempt)) {
        u.lastMarked = marked;
        u.lastAttempt = attempt;
        u.lastOk = ok;
    }
    u.firstPass = u.firstPass || (attempt == 1 && ok);
}

namespace {

Counts Ranked(const std::vector<size_t>& counts, const std::vector<std::string>& words) {
    Counts out;
    for (size_t word = 0; word < counts.size(); ++word) {
        if (counts[word] > 0) {
            out.emplace_back(words[word], counts[word]);
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return out;
}

} // namespace

std::vector<Group> ReportBuilder::Groups(const Tallies& tallies, const Texts& keys,
                                         const UnitCounts& units) const {
    const auto group = [&](const Tally& t, uint32_t key) {
        Group g;
        if (key != kNone) {
            g.key = keys.all[key];
        }
        if (t.name != kNone) {
            g.name = names_.all[t.name];
        }
        Figures& f = g.figures;
        f.runs = t.runs;
        const std::array<size_t, 3>& u = units[key == kNone ? units.size() - 1 : key];
        f.units = u[0];
        f.firstPass = u[1];
        f.finalPass = u[2];
        f.failed = t.failed;
        f.results = Ranked(t.results, words_.all);
        f.failedSteps = Ranked(t.steps, words_.all);
        f.timed = t.durations.size();
        f.medianS = Percentile(t.durations, 0.5);
        f.p95S = Percentile(t.durations, 0.95);
        return g;
    };
    // By key, the group without one last.
    std::vector<uint32_t> order;
    for (uint32_t key = 0; key < tallies.byKey.size(); ++key) {
        if (tallies.byKey[key].runs > 0) {
            order.push_back(key);
        }
    }
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return keys.all[a] < keys.all[b]; });
    std::vector<Group> out;
    for (const uint32_t key : order) {
        out.push_back(group(tallies.byKey[key], key));
    }
    if (tallies.none.runs > 0) {
        out.push_back(group(tallies.none, kNone));
    }
    return out;
}

Report ReportBuilder::Finish() const {
    // Each unit counts where its first run does.
    UnitCounts byKey(keys_.all.size() + 1), byDay(days_.all.size() + 1), total(1);
    for (const Unit& u : units_) {
        for (auto [counts, key] : {std::pair{&byKey, u.key}, {&byDay, u.day}, {&total, kNone}}) {
            std::array<size_t, 3>& c = (*counts)[key == kNone ? counts->size() - 1 : key];
            ++c[0];
            c[1] += u.firstPass ? 1 : 0;
            c[2] += u.lastOk ? 1 : 0;
        }
    }
    Report report;
    report.by = by_;
    report.groups = Groups(groups_, keys_, byKey);
    report.days = Groups(byDay_, days_, byDay);
    const std::vector<Group> all = Groups(total_, keys_, total);
    if (!all.empty()) {
        report.total = all.front().figures;
    }
    if (by_ == GroupBy::All) {
        report.groups = all;
    }
    report.durations = total_.none.durations;
    report.first = first_;
    report.last = last_;
    report.nonFiniteDurations = nonFinite_;
    return report;
}

namespace {

using Json = nlohmann::ordered_json;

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
    return Json{{"runs", f.runs},
                {"units", f.units},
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
    return Json::parse(JsonUtf8(text));
}

std::string Fixed(std::optional<double> v, int digits) {
    if (!v) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, *v);
    return text;
}

} // namespace

std::string ReportJson(const Report& report) {
    Json groups = Json::array();
    for (const Group& g : report.groups) {
        Json one = {{"key", g.key ? Utf8(*g.key) : Json(nullptr)}};
        if (report.by == GroupBy::File) {
            one["file"] = g.name.empty() ? Json(nullptr) : Utf8(g.name);
        }
        one.update(FiguresJson(g.figures));
        groups.push_back(std::move(one));
    }
    const std::string_view by = GroupByWord(report.by);
    const Json out = {{"by", by.empty() ? Json(nullptr) : Json(std::string(by))},
                      {"first", report.first.empty() ? Json(nullptr) : Json(report.first)},
                      {"last", report.last.empty() ? Json(nullptr) : Json(report.last)},
                      {"groups", groups},
                      {"total", FiguresJson(report.total)}};
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string ReportCsv(const Report& report) {
    // The columns every row has, then one per result word and per failed step that occurs.
    std::vector<std::string> results, steps;
    for (const auto& [word, count] : report.total.results) {
        results.push_back(word);
    }
    for (const auto& [step, count] : report.total.failedSteps) {
        steps.push_back(step);
    }
    std::string out = "by,key,file,runs,units,first_pass,final_pass,first_pass_yield,final_yield,"
                      "failed,timed_runs,duration_median_s,duration_p95_s";
    for (const std::string& word : results) {
        out += "," + base::CsvText("result " + word);
    }
    for (const std::string& step : steps) {
        out += "," + base::CsvText("failed_step " + step);
    }
    out += "\r\n";
    const auto row = [&](std::string_view by, const std::optional<std::string>& key,
                         const std::string& file, const Figures& f) {
        out += std::string(by) + "," + base::CsvText(key.value_or("")) + "," + base::CsvText(file) +
               "," + std::to_string(f.runs) + "," + std::to_string(f.units) + "," +
               std::to_string(f.firstPass) + "," + std::to_string(f.finalPass) + "," +
               Fixed(f.FirstPassYield(), 4) + "," + Fixed(f.FinalYield(), 4) + "," +
               std::to_string(f.failed) + "," + std::to_string(f.timed) + "," +
               Fixed(f.medianS, 3) + "," + Fixed(f.p95S, 3);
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
    if (report.by != GroupBy::All) {
        for (const Group& g : report.groups) {
            row(GroupByWord(report.by), g.key, g.name, g.figures);
        }
    }
    row("total", std::nullopt, "", report.total);
    return out;
}

namespace {

// The unit of a run: its unit_run, else the run itself.
constexpr const char* kUnitKey = "coalesce(unit_run, run_id::text)";

const std::string kUnitsView =
    std::string("CREATE OR REPLACE VIEW run_units AS\n"
                "SELECT unit_key, unit, (time AT TIME ZONE 'UTC')::date AS day, time AS started,\n"
                "  station, dongle, hex_sha256, hex_file, target, runs, first_pass,\n"
                "  final_result = ") +
    SqlResultWord(kExitOk) +
    " AS final_pass, final_result\n"
    "FROM (SELECT " +
    kUnitKey +
    " AS unit_key, unit, time, station,\n"
    "    coalesce(dongle_serial, dongle) AS dongle, hex_sha256, hex_file,\n"
    "    CASE WHEN coalesce(target_supplier, target_function, target_variant) IS NULL THEN NULL\n"
    "      ELSE coalesce(target_supplier, '') || ':' || coalesce(target_function, '') || ':' ||\n"
    "        coalesce(target_variant, '') END AS target,\n"
    "    count(*) OVER units AS runs,\n"
    "    bool_or(attempt = 1 AND result = " +
    SqlResultWord(kExitOk) +
    ") OVER units AS first_pass,\n"
    "    row_number() OVER (units ORDER BY attempt, time, run_id) AS n,\n"
    "    first_value(result) OVER (units ORDER BY last_attempt IS TRUE DESC, attempt DESC,\n"
    "      time DESC, run_id DESC) AS final_result\n"
    "  FROM runs WHERE command = 'flash'\n"
    "  WINDOW units AS (PARTITION BY " +
    kUnitKey +
    ")) u\n"
    "WHERE n = 1";

const std::string kFailuresByStepView =
    "CREATE OR REPLACE VIEW run_failures_by_step AS\n"
    "SELECT (time AT TIME ZONE 'UTC')::date AS day, failed_step, count(*) AS runs\n"
    "FROM runs WHERE command = 'flash' AND result NOT IN (" +
    SqlNoFailureWords() +
    ")\n"
    "  AND failed_step IS NOT NULL GROUP BY 1, 2";

} // namespace

const std::vector<ReportView>& ReportViews() {
    static const std::vector<ReportView> views = {
        // One row per unit: where and when its first run was, whether it passed first time and
        // in the end. Group it by station, dongle, file or target for those yields.
        {"run_units", kUnitsView},
        {"run_yield_daily",
         "CREATE OR REPLACE VIEW run_yield_daily AS\n"
         "SELECT day, count(*) AS units, count(*) FILTER (WHERE first_pass) AS first_pass,\n"
         "  count(*) FILTER (WHERE final_pass) AS final_pass,\n"
         "  (count(*) FILTER (WHERE first_pass))::double precision / count(*) AS "
         "first_pass_yield,\n"
         "  (count(*) FILTER (WHERE final_pass))::double precision / count(*) AS final_yield\n"
         "FROM run_units GROUP BY day"},
        {"run_results_daily",
         "CREATE OR REPLACE VIEW run_results_daily AS\n"
         "SELECT (time AT TIME ZONE 'UTC')::date AS day, result, count(*) AS runs\n"
         "FROM runs WHERE command = 'flash' GROUP BY 1, 2"},
        {"run_failures_by_step", kFailuresByStepView},
        {"run_duration_daily",
         "CREATE OR REPLACE VIEW run_duration_daily AS\n"
         "SELECT (time AT TIME ZONE 'UTC')::date AS day, count(*) AS runs,\n"
         "  percentile_cont(0.5) WITHIN GROUP (ORDER BY duration_s) AS median_s,\n"
         "  percentile_cont(0.95) WITHIN GROUP (ORDER BY duration_s) AS p95_s\n"
         "FROM runs WHERE command = 'flash' AND duration_s IS NOT NULL\n"
         "  AND duration_s NOT IN ('NaN', 'Infinity', '-Infinity') GROUP BY 1"},
    };
    return views;
}

} // namespace quill::records
