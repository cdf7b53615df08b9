/*
 * Turns the stored fields of flash runs into counts, yields, failed steps and durations per group,
 * per day and per station, and writes the result as JSON or CSV. Runs enter one by one through
 * Add, which numbers their texts, tallies each run four ways and follows a single open unit. A
 * unit's runs must therefore arrive one after another, in order of time, or the unit is counted
 * more than once. Finish counts the unit still open and turns the tallies into a Report, which
 * ReportJson and ReportCsv only format. The SQL views at the end apply the same rules for units
 * and sessions inside PostgreSQL, so a rule changed in Add or UnitKey has to change there too.
 */
#include "records/Report.h"

#include "base/Clock.h"
#include "base/Csv.h"
#include "records/Outcomes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace quill::records {
namespace {

// Positions in Fields, worked out at compile time from the record table. FieldIndex returns
// kFieldCount for a name the table lacks, one past the last valid position, so a field renamed
// there must be renamed here as well.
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
constexpr size_t kTargetSerial = FieldIndex("target_serial");
constexpr size_t kUnit = FieldIndex("unit");
constexpr size_t kCause = FieldIndex("cause");

// GroupBy::All has no row: ParseGroupBy cannot yield it, and GroupByWord gives it an empty word,
// which ReportJson writes as null.
constexpr std::pair<GroupBy, std::string_view> kGroupWords[] = {
    {GroupBy::Station, "station"}, {GroupBy::Dongle, "dongle"}, {GroupBy::File, "file"},
    {GroupBy::Day, "day"},         {GroupBy::Target, "target"}, {GroupBy::Hour, "hour"},
    {GroupBy::Shift, "shift"},
};

bool Present(const Fields& f, size_t i) {
    return f[i].kind != FieldValue::Kind::Null;
}

// Null for a field of another kind, so callers can test and read in one step. The pointer leads
// into `f` and is good only as long as `f` is unchanged.
const std::string* Text(const Fields& f, size_t i) {
    return f[i].kind == FieldValue::Kind::Text ? &f[i].text : nullptr;
}

// Unlike Present, this also turns down an empty text. UnitKey needs that, since an empty serial
// would otherwise join unrelated runs into one unit.
bool NonEmpty(const Fields& f, size_t i) {
    return f[i].kind == FieldValue::Kind::Text && !f[i].text.empty();
}

// The shift of a UTC time "YYYY-MM-DDTHH:MM..." as "YYYY-MM-DD HH:MM", its day and start; a time
// before the day's first start is the previous day's last shift.
bool ShiftOf(const std::string& time, const std::vector<int>& starts, std::string& key) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // All five numbers must be read; a shorter or differently formed time has no shift, and its
    // run goes to the group without a key.
    if (starts.empty() || std::sscanf(time.c_str(), "%4d-%2d-%2dT%2d:%2d", &year, &month, &day,
                                      &hour, &minute) != 5) {
        return false;
    }
    const int at = hour * 60 + minute;
    // upper_bound finds the first start after `at`, so the shift is the one before it, and a run
    // at the exact start belongs to the shift that begins. With starts 360, 840 and 1320, 14:00 is
    // 840: the search finds 1320 and the step back gives 840. The starts must be sorted, as
    // ParseShifts leaves them.
    auto start = std::upper_bound(starts.begin(), starts.end(), at);
    tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    // At 05:59 `at` is 359 and no start comes before it. Moving to the end makes the step back
    // land on 1320, so the run belongs to the 22:00 shift of the day before.
    if (start == starts.begin()) {
        start = starts.end();
        --when.tm_mday; // normalised as the day before the first
    }
    const int minutes = *(start - 1);
    tm norm{};
    // Going through a time value and back gives a real date again where the day was lowered to 0,
    // so a run early on the first of a month gets the last day of the month before.
    base::UtcFields(base::UtcTime(when), &norm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", norm.tm_year + 1900,
                  norm.tm_mon + 1, norm.tm_mday, minutes / 60, minutes % 60);
    key = text;
    return true;
}

// The run's key under `by` in `key` (a buffer used again for every run); false: it has none.
bool KeyOf(const Fields& f, GroupBy by, const std::vector<int>& shifts, std::string& key) {
    // Copies a text field into `key`; where the field is not a text, `key` keeps what the run
    // before left there, so callers must heed the false.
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
        // The first ten characters, "YYYY-MM-DD", are the UTC day. Starting at position 0 is valid
        // even for an empty time, which gives an empty key.
        key.assign(f[kTime].text, 0, 10);
        return true;
    case GroupBy::Hour:
        // "2026-03-02T10" reads as the hour it is.
        key.assign(f[kTime].text, 0, 13);
        key += ":00";
        // "2026-03-02T10" has become "2026-03-02T10:00", and replacing the T gives "2026-03-02
        // 10:00". The length test keeps a time that is too short from being written past its end.
        if (key.size() > 10) {
            key[10] = ' ';
        }
        return true;
    case GroupBy::Shift:
        return ShiftOf(f[kTime].text, shifts, key);
    case GroupBy::Target:
        // A target with at least one of the three parts has a key. A missing part stays empty
        // between its colons, so supplier "12" and variant "34" without a function give "12::34"
        // and cannot be taken for a supplier and function.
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

// An unknown word returns false and leaves `by` as it was.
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

// Fills `starts` with minutes after midnight in rising order, the form ShiftOf needs:
// "22:00,06:00" gives 360 and 1320. The list is cleared first and may hold the times read so far
// when the result is false, so it is usable only after true.
bool ParseShifts(std::string_view text, std::vector<int>* starts, std::string* error) {
    starts->clear();
    size_t from = 0;
    // The test is <= so that the empty part after a final comma is looked at and refused, as is an
    // empty text. For the last part `comma` is the text's size, and `from` then moves one past it
    // and ends the loop.
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view one = text.substr(from, comma - from);
        const bool digits = one.size() == 5 && one[2] == ':' &&
                            std::all_of(one.begin(), one.end(),
                                        [](char c) { return c == ':' || (c >= '0' && c <= '9'); });
        // 99 stands for a part of the wrong form: it is out of range for both hours and minutes,
        // so the one test below refuses it along with times such as 24:00.
        const int hour = digits ? (one[0] - '0') * 10 + (one[1] - '0') : 99;
        const int minute = digits ? (one[3] - '0') * 10 + (one[4] - '0') : 99;
        if (hour > 23 || minute > 59 || starts->size() >= 24) {
            *error = "--shifts takes up to 24 times HH:MM separated by commas, such as "
                     "06:00,14:00,22:00";
            return false;
        }
        starts->push_back(hour * 60 + minute);
        from = comma + 1;
    }
    std::sort(starts->begin(), starts->end());
    // Sorting has put equal times side by side, so comparing neighbours finds each repeat,
    // whatever order the times were given in.
    if (std::adjacent_find(starts->begin(), starts->end()) != starts->end()) {
        *error = "--shifts names one time twice";
        return false;
    }
    return true;
}

std::string NotFiniteNote(size_t runs) {
    return std::to_string(runs) + (runs == 1 ? " run has" : " runs have") +
           " a duration that is not a finite number (NaN or infinite) and " +
           (runs == 1 ? "is" : "are") + " left out of the durations.";
}

// Without units there is no yield, which is not the same as a yield of 0: the JSON shows null and
// the CSV an empty cell.
std::optional<double> Figures::FirstPassYield() const {
    return units ? std::optional<double>(static_cast<double>(firstPass) / units) : std::nullopt;
}

std::optional<double> Figures::FinalYield() const {
    return units ? std::optional<double>(static_cast<double>(finalPass) / units) : std::nullopt;
}

// Takes its values by copy because the selection reorders them. Five values 10, 20, 30, 40 and 50
// at p = 0.95 give position 3.8, so the result lies 0.8 of the way from 40 to 50, which is 48.
std::optional<double> Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return std::nullopt;
    }
    // By selection: a day of 100,000 runs needs no full sort.
    const double at = p * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(std::floor(at));
    const auto lowAt = values.begin() + static_cast<std::ptrdiff_t>(low);
    // After this the value at `low` is the one a full sort would put there, and none after it is
    // smaller. The next value in order is therefore the minimum of the rest, and at the last
    // position there is no rest, so the low value serves for both.
    std::nth_element(values.begin(), lowAt, values.end());
    const double lowValue = *lowAt;
    const double highValue =
        low + 1 < values.size() ? *std::min_element(lowAt + 1, values.end()) : lowValue;
    return lowValue + (at - static_cast<double>(low)) * (highValue - lowValue);
}

// The same figure from values with their run counts, without spreading them out. The walk relies
// on the values coming in rising order. With 2.0 and 4.0 once each and p = 0.5, the position is
// 0.5: the first step sets the low value 2.0, the second passes position 1 and returns 3.0.
std::optional<double> Percentile(const Spread& values, double p) {
    size_t count = 0;
    for (const auto& [value, runs] : values) {
        count += runs;
    }
    if (count == 0) {
        return std::nullopt;
    }
    // The values at floor and ceiling of p * (n - 1), interpolated as percentile_cont does.
    const double at = p * static_cast<double>(count - 1);
    const size_t low = static_cast<size_t>(std::floor(at));
    size_t seen = 0;
    std::optional<double> lowValue;
    for (const auto& [value, runs] : values) {
        seen += runs;
        if (!lowValue && seen > low) {
            lowValue = value;
        }
        // Returns once the value at position low + 1 is reached too, which may be this same value
        // when several runs share it; the difference is then 0. When `low` is the last position
        // there is no next one, and the low value itself is returned.
        if (lowValue && (seen > low + 1 || low + 1 >= count)) {
            return *lowValue + (at - static_cast<double>(low)) * (value - *lowValue);
        }
    }
    return lowValue;
}

// Gives each distinct text a number, counting from 0 in the order of first sight, which is also
// its position in `all`. Tallies use these numbers as indexes, so `all` and `index` must grow
// together and nothing may be removed or moved.
uint32_t ReportBuilder::Texts::Id(std::string_view text) {
    // Successive runs often repeat a text, and comparing with the one looked up last then spares
    // the search.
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

// Creates the tally on first use. The reference holds only until a later call makes the same
// object grow.
ReportBuilder::Tally& ReportBuilder::Tallies::Of(uint32_t key) {
    if (key == kNone) {
        return none;
    }
    // kNone was dealt with above because it is a marker and no position: used as one, it would
    // drive the size of the list.
    if (key >= byKey.size()) {
        byKey.resize(key + 1);
    }
    return byKey[key];
}

// Takes a run into every grouping at once, then into its unit. Runs of other commands and field
// lists of another length are passed over without a trace; the length test comes first because the
// fixed positions below are valid only for a full list.
void ReportBuilder::Add(const Fields& f) {
    if (f.size() != kFieldCount || f[kCommand].kind != FieldValue::Kind::Text ||
        f[kCommand].text != "flash") {
        return;
    }
    const std::string& time = f[kTime].text;
    // Times are compared as text, which matches their order in time because the stamps are UTC
    // with the same layout and width.
    if (first_.empty() || time < first_) {
        first_ = time;
    }
    if (time > last_) {
        last_ = time;
    }
    const std::string& result = f[kResult].text;
    const uint32_t resultWord = words_.Id(result);
    // The class drives all that follows: a pass or a unit defect says something about the unit,
    // other classes do not. An aborted run is neither a pass nor a failure, so it adds to the runs
    // but not to `failed`.
    const OutcomeClass kind = ClassOf(result, Present(f, kCause) ? f[kCause].text : "");
    const bool ok = kind == OutcomeClass::Passed;
    // The unit's own result: it passed, or it failed on a working fixture.
    const bool real = ok || kind == OutcomeClass::UnitDefect;
    const bool failure = !ok && kind != OutcomeClass::Aborted;
    const uint32_t step =
        failure && Present(f, kFailedStep) ? words_.Id(f[kFailedStep].text) : kNone;
    // A run without a key is still tallied, in the group kept for kNone.
    const uint32_t key = KeyOf(f, by_, shifts_, scratch_) ? keys_.Id(scratch_) : kNone;
    const uint32_t day = days_.Id(std::string_view(time).substr(0, 10));
    const uint32_t station = stationNames_.Id(f[kStation].text);
    // Grouping by file goes by content hash, so a path is noted beside it for display; the other
    // groupings leave the name empty.
    const uint32_t name =
        by_ == GroupBy::File && Present(f, kHexFile) ? names_.Id(f[kHexFile].text) : kNone;
    // NaN or infinity (only a database edited by hand holds them) would make every duration
    // figure and the chart meaningless: such a run is left out of the durations, and counted.
    const bool timed = Present(f, kDurationS) && std::isfinite(f[kDurationS].real);
    nonFinite_ += Present(f, kDurationS) && !timed ? 1 : 0;
    // The pointers lead into four separate Tallies objects, so growing one does not move a tally
    // already taken from another.
    for (Tally* t : {&groups_.Of(key), &byDay_.Of(day), &byStation_.Of(station), &total_.none}) {
        ++t->runs;
        // Results and failed steps share the numbering of words_, so both lists grow to its size
        // together. The step was numbered before this loop; numbering it afterwards could put
        // steps[step] past the end.
        if (t->results.size() < words_.all.size()) {
            t->results.resize(words_.all.size());
            t->steps.resize(words_.all.size());
        }
        ++t->results[resultWord];
        ++t->classes[static_cast<size_t>(kind)];
        t->failed += failure ? 1 : 0;
        if (step != kNone) {
            ++t->steps[step];
        }
        if (timed) {
            ++t->durations[f[kDurationS].real];
        }
        // The group shows the path of its newest run, and of two runs with equal times the one
        // added later.
        if (name != kNone && time >= t->nameTime) {
            t->name = name;
            t->nameTime = time;
        }
    }
    if (failure) {
        const uint32_t at = Present(f, kFailedStep) ? words_.Id(f[kFailedStep].text) : kNone;
        // Packs two numbers into one map key, the station in the upper 32 bits and the step in the
        // lower: station 2 with step 5 is 0x200000005. The station is widened before the shift,
        // since shifting a 32-bit value by 32 is undefined. Finish takes the key apart in the same
        // way.
        ++stepAtStation_[uint64_t{station} << 32 | at];
    }
    const std::string* dongle = Text(f, Present(f, kDongleSerial) ? kDongleSerial : kDongle);
    if (dongle != nullptr) {
        const uint32_t d = dongleNames_.Id(*dongle);
        if (d >= dongleFaults_.size()) {
            dongleFaults_.resize(d + 1);
        }
        // `first` counts the fixture faults and `second` all flash runs seen with this dongle,
        // passed and aborted ones included.
        dongleFaults_[d].first += kind == OutcomeClass::FixtureFault ? 1 : 0;
        ++dongleFaults_[d].second;
    }

    // A session is one round of attempts at a unit. Runs that share a unit_run are one session,
    // and a run without it is a session of its own.
    const std::string& session = Present(f, kUnitRun) ? f[kUnitRun].text : f[kRunId].text;
    const std::string_view unitKey = UnitKey(f);
    const int64_t attempt = f[kAttempt].integer;
    const bool marked = Present(f, kLastAttempt) && f[kLastAttempt].integer != 0;
    // Another unit key means the open unit is complete, so it is counted before its state is
    // replaced. The new unit starts with this run's group, day and station, which stand if it
    // never gets a real attempt.
    if (!unit_ || unitKey != unitKey_) {
        if (unit_) {
            Count(*unit_, unitsByKey_, unitsByDay_, unitsByStation_, unitsTotal_);
        }
        unitKey_ = unitKey;
        unit_ = Unit{};
        unit_->key = key;
        unit_->day = day;
        unit_->station = station;
    }
    Unit& u = *unit_;
    // Set before the return below, so that a unit with only faults or aborted runs is set apart
    // under the class of its last one.
    u.lastKind = static_cast<uint8_t>(kind);
    // A run that says nothing about the unit leaves its yields alone. If attempt 1 loses the
    // dongle and attempt 2 of the same unit_run passes, attempt 2 is the first real attempt and
    // the unit counts as a first pass.
    if (!real) {
        return;
    }
    const uint64_t sessionHash = std::hash<std::string_view>{}(session);
    // A retry recorded before unit_run existed cannot be tied to its first attempt: no first pass.
    const bool firstPass = ok && (attempt == 1 || Present(f, kUnitRun));
    // Also true for a lower attempt of the first session that arrives late: if attempt 2 was added
    // before attempt 1, attempt 1 takes over the unit's place and first pass. A later session
    // never does.
    if (!u.real || (sessionHash == u.firstSession && attempt < u.firstAttempt)) {
        // Its first real attempt places it and decides its first pass.
        u.key = key;
        u.day = day;
        u.station = station;
        u.firstPass = firstPass;
        u.firstSession = sessionHash;
        u.firstAttempt = attempt;
    }
    // Decides whether this run becomes the unit's last. Pairs compare the mark first and the
    // number second, so after a marked attempt 2 an unmarked attempt 3 of the same session is less
    // and is passed over, while two equal pairs let this run replace the one before.
    if (!u.real) {
        u.real = true;
    } else if (sessionHash == u.lastSession &&
               std::make_pair(marked, attempt) < std::make_pair(u.lastMarked, u.lastAttempt)) {
        return; // an earlier attempt of its latest session, or one after the marked last
    }
    // A later session ends the unit whatever its attempt numbers; within one, the mark, then the
    // highest attempt, and of two alike the later, which is this one.
    u.lastSession = sessionHash;
    u.lastMarked = marked;
    u.lastAttempt = attempt;
    u.lastOk = ok;
}

namespace {

// Turns counts by word number into words with counts, the most frequent first and equal counts by
// word, so the order does not depend on which word was seen first. `counts` may be shorter than
// `words`, as a tally grows only when a run reaches it.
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

// Turns one grouping's tallies into groups with their figures. `units` must hold one entry per key
// of `keys` and one more at the end for the group without a key, as Finish lays it out.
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
        const UnitCount& u = units[key == kNone ? units.size() - 1 : key];
        f.units = u.units;
        f.firstPass = u.firstPass;
        f.finalPass = u.finalPass;
        f.unitsApart = u.apart;
        f.classRuns = t.classes;
        f.failed = t.failed;
        f.results = Ranked(t.results, words_.all);
        f.failedSteps = Ranked(t.steps, words_.all);
        // The sum is the number of runs behind the median and the 95th percentile; it falls short
        // of `runs` where durations are missing or not finite.
        for (const auto& [value, runs] : t.durations) {
            f.timed += runs;
        }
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
    // Numbers follow the order of first sight, so the sort goes by the texts behind them. For
    // days, hours and shifts, that is also the order of time.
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

// The most trustworthy identity first: the serial read from the target, then the one scanned, then
// the shared unit_run, then the run alone. The view returned leads into `f`. kUnitKey states the
// same order in SQL.
std::string_view ReportBuilder::UnitKey(const Fields& f) {
    return NonEmpty(f, kTargetSerial) ? std::string_view(f[kTargetSerial].text)
           : NonEmpty(f, kUnit)       ? std::string_view(f[kUnit].text)
           : Present(f, kUnitRun)     ? std::string_view(f[kUnitRun].text)
                                      : std::string_view(f[kRunId].text);
}

void ReportBuilder::Count(const Unit& u, UnitCounts& byKey, UnitCounts& byDay,
                          UnitCounts& byStation, UnitCounts& total) const {
    // Each unit counts where its first real attempt does; one without any where its first run.
    // The group without a key is kept apart, as the last of each grouping's counts.
    for (auto [counts, key] :
         {std::pair{&byKey, u.key}, {&byDay, u.day}, {&byStation, u.station}, {&total, kNone}}) {
        // Kept with the group without a key first, the key's number after it.
        const size_t at = key == kNone ? 0 : size_t{key} + 1;
        if (counts->size() <= at) {
            counts->resize(at + 1);
        }
        UnitCount* c = &(*counts)[at];
        // A unit adds to the yields only if it had a real attempt; otherwise it is counted apart
        // by its last class, which keeps a broken fixture from lowering the yield.
        if (u.real) {
            ++c->units;
            c->firstPass += u.firstPass ? 1 : 0;
            c->finalPass += u.lastOk ? 1 : 0;
        } else {
            ++c->apart[u.lastKind];
        }
    }
}

// Works on copies of the unit counts and adds the open unit only there. The builder itself stays
// unchanged, so runs can still be added after a report and the open unit is not counted twice.
Report ReportBuilder::Finish() const {
    UnitCounts kept[] = {unitsByKey_, unitsByDay_, unitsByStation_, unitsTotal_};
    if (unit_) {
        Count(*unit_, kept[0], kept[1], kept[2], kept[3]);
    }
    // As Groups takes them: by key number, the group without a key last.
    const auto laid = [](const UnitCounts& counts, size_t keys) {
        // With three keys, counts kept as none, a, b become a, b, zero, none. Keys that no unit
        // was counted under keep zeros, and the size always fits what Groups reads.
        UnitCounts out(keys + 1);
        for (size_t at = 1; at < counts.size(); ++at) {
            out[at - 1] = counts[at];
        }
        if (!counts.empty()) {
            out.back() = counts[0];
        }
        return out;
    };
    const UnitCounts byKey = laid(kept[0], keys_.all.size());
    const UnitCounts byDay = laid(kept[1], days_.all.size());
    const UnitCounts byStation = laid(kept[2], stationNames_.all.size());
    const UnitCounts total = laid(kept[3], 0);
    Report report;
    report.by = by_;
    report.groups = Groups(groups_, keys_, byKey);
    report.days = Groups(byDay_, days_, byDay);
    report.stations = Groups(byStation_, stationNames_, byStation);
    const std::vector<Group> all = Groups(total_, keys_, total);
    // total_ holds nothing but its group without a key, so there is one entry, or none when no
    // flash run was added; the total then keeps its initial figures.
    if (!all.empty()) {
        report.total = all.front().figures;
    }
    if (by_ == GroupBy::All) {
        report.groups = all;
    }
    for (const auto& [at, runs] : stepAtStation_) {
        // The mask recovers the step from the lower half; a failure that named no step gets an
        // empty text, which the JSON shows as null.
        const uint32_t step = static_cast<uint32_t>(at & 0xFFFFFFFFu);
        report.failuresByStepAndStation.push_back(
            {stationNames_.all[at >> 32], step == kNone ? std::string() : words_.all[step], runs});
    }
    std::sort(report.failuresByStepAndStation.begin(), report.failuresByStepAndStation.end(),
              [](const StepAtStation& a, const StepAtStation& b) {
                  return std::tie(a.station, a.step) < std::tie(b.station, b.step);
              });
    for (uint32_t d = 0; d < dongleFaults_.size(); ++d) {
        report.dongles.push_back(
            {dongleNames_.all[d], dongleFaults_[d].first, dongleFaults_[d].second});
    }
    std::sort(report.dongles.begin(), report.dongles.end(),
              [](const DongleFaults& a, const DongleFaults& b) { return a.dongle < b.dongle; });
    report.durations = total_.none.durations;
    report.first = first_;
    report.last = last_;
    report.nonFiniteDurations = nonFinite_;
    return report;
}

namespace {

using Json = nlohmann::ordered_json;

// Objects keep the order in which members are added, so results and steps stay ranked by count.
// Yields are rounded to four decimals, so 2 of 3 is 0.6667, and durations to three.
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
        // Units with a passed or defective run are in the yields and cannot be set apart, so these
        // two classes have no entry here.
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
    // JsonUtf8 makes a valid, quoted JSON literal, and parsing it gives back the plain text;
    // without the parse, the quotes and escapes would become part of the value.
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
        // Merged after the key and file, so that these come first in each object.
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
    const std::string_view by = GroupByWord(report.by);
    const Json out = {{"by", by.empty() ? Json(nullptr) : Json(std::string(by))},
                      {"first", report.first.empty() ? Json(nullptr) : Json(report.first)},
                      {"last", report.last.empty() ? Json(nullptr) : Json(report.last)},
                      {"groups", groups},
                      {"total", FiguresJson(report.total)},
                      {"stations", stations},
                      {"failures_by_station_and_step", steps},
                      {"dongles", dongles}};
    // Result and step words and the two times are not passed through Utf8. With the replace
    // handler, invalid bytes in them become replacement characters instead of making dump throw.
    // The indent of -1 keeps everything on one line.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// All rows share one set of columns. The words come from the total, which includes every run
// tallied, so no group can hold a result or step without a column.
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
    // Runs by class, and the units left out of the yields by the class that kept them out.
    for (const std::string_view kind : kOutcomeClassNames) {
        out += ",runs " + std::string(kind);
    }
    // The row function starts its cells for units apart at the same index 2; the two must change
    // together, or the cells slip against their headings.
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
        // A word the group never had gives 0 and not an empty cell, so the columns stay aligned
        // and the counts can be added up.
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
    // Without a grouping the only group is the total, which has its own row at the end.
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
    row("total", std::nullopt, "", report.total);
    return out;
}

namespace {

// The unit of a run: its target's serial, else the scanned unit, else its unit_run, else the run.
constexpr const char* kUnitKey =
    "coalesce(nullif(target_serial, ''), nullif(unit, ''), unit_run, run_id::text)";
// The SQL form of the session in Add. run_id is a uuid column and unit_run a text one, so the cast
// gives coalesce a single type.
constexpr const char* kSessionKey = "coalesce(unit_run, run_id::text)";

// A run's class of the outcome table, from its cause where known, else its result.
std::string SqlClass() {
    // CASE takes the first branch that matches, so the causes must come before the results. A null
    // cause equals no word and falls through to the result, and a result in neither table counts
    // as a unit defect.
    std::string sql = "CASE";
    for (const CauseRow& row : kCauses) {
        sql += " WHEN cause = '" + std::string(row.word) + "' THEN '" +
               std::string(ClassName(row.kind)) + "'";
    }
    for (const OutcomeRow& row : kOutcomes) {
        sql += " WHEN result = " + SqlResultWord(row.code) + " THEN '" +
               std::string(ClassName(row.kind)) + "'";
    }
    return sql + " ELSE '" + std::string(ClassName(OutcomeClass::UnitDefect)) + "' END";
}

// One row per unit with a real attempt: where and when its first was (the lowest attempt of its
// first session), whether it passed first time, and the result of its last (of its latest
// session, the marked attempt, else the highest).
const std::string kUnitsView =
    std::string("CREATE OR REPLACE VIEW run_units AS\n"
                "SELECT unit_key, unit, (time AT TIME ZONE 'UTC')::date AS day, time AS started,\n"
                "  station, dongle, hex_sha256, hex_file, target, runs, first_pass,\n"
                "  final_result = ") +
    SqlResultWord(kExitOk) +
    " AS final_pass, final_result\n"
    "FROM (SELECT unit_key, unit, time, station, dongle, hex_sha256, hex_file, target,\n"
    "    count(*) OVER units AS runs,\n"
    "    result = " +
    SqlResultWord(kExitOk) +
    " AND (attempt = 1 OR unit_run IS NOT NULL) AS first_pass,\n"
    "    row_number() OVER (units ORDER BY session_start, attempt, time, run_id) AS n,\n"
    "    first_value(result) OVER (units ORDER BY session_start DESC, last_attempt IS TRUE DESC,\n"
    "      attempt DESC, time DESC, run_id DESC) AS final_result\n"
    "  FROM (SELECT *, min(time) OVER (PARTITION BY session_key) AS session_start\n"
    "    FROM (SELECT " +
    kUnitKey + " AS unit_key, " + kSessionKey +
    " AS session_key, unit, unit_run, time, station,\n"
    "      coalesce(dongle_serial, dongle) AS dongle, hex_sha256, hex_file, result, attempt,\n"
    "      last_attempt, run_id,\n"
    "      CASE WHEN coalesce(target_supplier, target_function, target_variant) IS NULL THEN NULL\n"
    "        ELSE coalesce(target_supplier, '') || ':' || coalesce(target_function, '') || ':' ||\n"
    "          coalesce(target_variant, '') END AS target\n"
    "      FROM runs WHERE command = 'flash' AND (" +
    SqlClass() + ") IN ('" + std::string(ClassName(OutcomeClass::Passed)) + "', '" +
    std::string(ClassName(OutcomeClass::UnitDefect)) +
    "')) r) s\n"
    "  WINDOW units AS (PARTITION BY unit_key)) u\n"
    "WHERE n = 1";

// Days are taken in UTC, so they do not shift with the time zone of the database session. Failures
// that name no step are left out here, whereas the report lists them under an empty step.
const std::string kFailuresByStepView =
    "CREATE OR REPLACE VIEW run_failures_by_step AS\n"
    "SELECT (time AT TIME ZONE 'UTC')::date AS day, failed_step, count(*) AS runs\n"
    "FROM runs WHERE command = 'flash' AND result NOT IN (" +
    SqlNoFailureWords() +
    ")\n"
    "  AND failed_step IS NOT NULL GROUP BY 1, 2";

} // namespace

// The list is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<ReportView>& ReportViews() {
    // The order counts: run_yield_daily reads run_units, which must exist when it is created.
    // PostgreSQL lets CREATE OR REPLACE VIEW add columns only at the end, so existing columns must
    // keep their names, types and order. The duration view drops NaN and infinite values as Add
    // does, and its percentiles interpolate as Percentile does.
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
