/*
 * Turns recorded runs into the figures of a report. Add takes one run at a time, tallies it under
 * its group, day, station and the total, and follows the unit it belongs to; when the unit key
 * changes, Count books the finished unit. Finish books the last open unit, and Groups turns
 * tallies and unit counts into sorted groups with yields' counts and percentiles. The runs of one
 * unit must therefore arrive together, its sessions in order of time, or it is counted more than
 * once or by the wrong last result. Texts are held as small numbers that index the tallies.
 */
#include "records/report/Report.h"

#include "records/Outcomes.h"
#include "records/report/Grouping.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace quill::records {

using namespace grouping;

// Units without a result of their own are not in `units`, so a group of nothing but fixture faults
// has no yield rather than 0. 45 first passes of 50 units give 0.9.
std::optional<double> Figures::FirstPassYield() const {
    return units ? std::optional<double>(static_cast<double>(firstPass) / units) : std::nullopt;
}

std::optional<double> Figures::FinalYield() const {
    return units ? std::optional<double>(static_cast<double>(finalPass) / units) : std::nullopt;
}

// The values are taken by copy because the selection reorders them. p must lie in 0..1 and the
// values must not be NaN, which has no place in an order.
std::optional<double> Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return std::nullopt;
    }
    // By selection: a day of 100,000 runs needs no full sort.
    const double at = p * static_cast<double>(values.size() - 1);
    // With 5 values and p = 0.95, `at` is 3.8: low is 3, and the result lies 0.8 of the way from
    // the fourth smallest value to the fifth.
    const size_t low = static_cast<size_t>(std::floor(at));
    const auto lowAt = values.begin() + static_cast<std::ptrdiff_t>(low);
    std::nth_element(values.begin(), lowAt, values.end());
    const double lowValue = *lowAt;
    // After nth_element nothing behind lowAt is smaller than it, so the least of that part is the
    // next value in order. When low is the last place that part is empty, and there is nothing to
    // interpolate.
    const double highValue =
        low + 1 < values.size() ? *std::min_element(lowAt + 1, values.end()) : lowValue;
    return lowValue + (at - static_cast<double>(low)) * (highValue - lowValue);
}

// The same figure from values with their number of runs, walked in ascending order, so equal
// durations cost one step.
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
        // `seen` is the number of runs up to and including this value, so the first value to
        // exceed low holds place low. For 1.0 three times and 2.0 once at p = 0.95, `at` is 2.85:
        // 1.0 holds place 2, 2.0 holds place 3, and the result is 1.85.
        if (!lowValue && seen > low) {
            lowValue = value;
        }
        if (lowValue && (seen > low + 1 || low + 1 >= count)) {
            return *lowValue + (at - static_cast<double>(low)) * (value - *lowValue);
        }
    }
    return lowValue;
}

// Numbers a text by its first appearance, from 0 without gaps, so the number can index a vector.
// The last answer is tried first because neighbouring runs often repeat a text.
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

// kNone stands for "no key" and has its own tally; any other key makes room for itself.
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
    // The size is tested first, since the fields are read by position afterwards.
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
    // Results and failed steps share words_, so one numbering serves both lists of a tally.
    const uint32_t resultWord = words_.Id(result);
    const OutcomeClass kind = ClassOf(result, Present(f, kCause) ? f[kCause].text : "");
    const bool ok = kind == OutcomeClass::Passed;
    // The unit's own result: it passed, or it failed on a working fixture.
    const bool real = ok || kind == OutcomeClass::UnitDefect;
    // A fixture fault is a failed run though not the unit's own result; an aborted run is neither
    // passed nor failed.
    const bool failure = !ok && kind != OutcomeClass::Aborted;
    const uint32_t step =
        failure && Present(f, kFailedStep) ? words_.Id(f[kFailedStep].text) : kNone;
    const uint32_t key = KeyOf(f, by_, shifts_, scratch_) ? keys_.Id(scratch_) : kNone;
    // The first ten characters of the time are its day; a shorter text is taken whole.
    const uint32_t day = days_.Id(std::string_view(time).substr(0, 10));
    const uint32_t station = stationNames_.Id(f[kStation].text);
    const uint32_t name =
        by_ == GroupBy::File && Present(f, kHexFile) ? names_.Id(f[kHexFile].text) : kNone;
    // NaN or infinity (only a database edited by hand holds them) would make every duration
    // figure and the chart meaningless: such a run is left out of the durations, and counted.
    const bool timed = Present(f, kDurationS) && std::isfinite(f[kDurationS].real);
    nonFinite_ += Present(f, kDurationS) && !timed ? 1 : 0;
    // Each of the four comes from its own Tallies, so growing one leaves the pointers into the
    // others valid.
    for (Tally* t : {&groups_.Of(key), &byDay_.Of(day), &byStation_.Of(station), &total_.none}) {
        ++t->runs;
        // Both words of this run were numbered above, so after this resize resultWord and step are
        // within range.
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
        // The group shows the file name of its latest run; of two at the same time the one added
        // later wins.
        if (name != kNone && time >= t->nameTime) {
            t->name = name;
            t->nameTime = time;
        }
    }
    if (failure) {
        const uint32_t at = Present(f, kFailedStep) ? words_.Id(f[kFailedStep].text) : kNone;
        // Both numbers in one key, the station in the upper 32 bits: station 2 and step 5 give
        // 8589934597. Finish splits it again.
        ++stepAtStation_[uint64_t{station} << 32 | at];
    }
    const std::string* dongle = Text(f, Present(f, kDongleSerial) ? kDongleSerial : kDongle);
    if (dongle != nullptr) {
        const uint32_t d = dongleNames_.Id(*dongle);
        if (d >= dongleFaults_.size()) {
            dongleFaults_.resize(d + 1);
        }
        // The pair holds the fixture faults first, then all runs with this dongle.
        dongleFaults_[d].first += kind == OutcomeClass::FixtureFault ? 1 : 0;
        ++dongleFaults_[d].second;
    }

    const std::string& session = Present(f, kUnitRun) ? f[kUnitRun].text : f[kRunId].text;
    const std::string_view unitKey = UnitKey(f);
    const int64_t attempt = f[kAttempt].integer;
    const bool marked = Present(f, kLastAttempt) && f[kLastAttempt].integer != 0;
    // Another key means the unit before is complete. The new one is placed by its first run until
    // a real result places it again below.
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
    // Kept for a unit that never gets a result of its own: Count books it apart under the class of
    // its last run.
    u.lastKind = static_cast<uint8_t>(kind);
    // Fixture faults and aborted runs say nothing about the unit. One that meets a fixture fault
    // at attempt 1 and passes at attempt 2 of the same unit_run still counts as a first pass.
    if (!real) {
        return;
    }
    const uint64_t sessionHash = std::hash<std::string_view>{}(session);
    // A retry recorded before unit_run existed cannot be tied to its first attempt: no first pass.
    const bool firstPass = ok && (attempt == 1 || Present(f, kUnitRun));
    // Attempts of one session may arrive out of order: if attempt 2 passed and attempt 1 with a
    // defect comes after it, attempt 1 takes over and the first pass is lost.
    if (!u.real || (sessionHash == u.firstSession && attempt < u.firstAttempt)) {
        // Its first real attempt places it and decides its first pass.
        u.key = key;
        u.day = day;
        u.station = station;
        u.firstPass = firstPass;
        u.firstSession = sessionHash;
        u.firstAttempt = attempt;
    }
    // The pairs compare the mark first, then the number: after a marked attempt 2, an unmarked
    // attempt 3 gives (false, 3) < (true, 2) and is passed over.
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

// The words that occurred, most frequent first, equal counts by name so that the order does not
// depend on which was seen first.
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
        // `units` must be laid out as Finish does it: by key number, with the group without a key
        // in the last place.
        const UnitCount& u = units[key == kNone ? units.size() - 1 : key];
        f.units = u.units;
        f.firstPass = u.firstPass;
        f.finalPass = u.finalPass;
        f.unitsApart = u.apart;
        f.classRuns = t.classes;
        f.failed = t.failed;
        f.results = Ranked(t.results, words_.all);
        f.failedSteps = Ranked(t.steps, words_.all);
        // Can be less than the runs, since those without a finite duration are not in the spread.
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
    // Key numbers follow first appearance, so the order has to come from the texts.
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

// The best identity the run has: target serial, then unit, then the session, and at last the run's
// own id, which makes it a unit by itself. The view points into `f` and is good only as long as
// `f` is unchanged.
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
        // Key 3 uses place 4 and no key place 0, so the counts can grow with new keys while the
        // keyless place stays put.
        if (counts->size() <= at) {
            counts->resize(at + 1);
        }
        UnitCount* c = &(*counts)[at];
        if (u.real) {
            ++c->units;
            c->firstPass += u.firstPass ? 1 : 0;
            c->finalPass += u.lastOk ? 1 : 0;
        } else {
            // Left out of `units`, so it does not lower the yields.
            ++c->apart[u.lastKind];
        }
    }
}

Report ReportBuilder::Finish() const {
    // The last unit is still open, as no other key followed it. It is booked into copies, so the
    // builder stays unchanged and can take further runs after a Finish.
    UnitCounts kept[] = {unitsByKey_, unitsByDay_, unitsByStation_, unitsTotal_};
    if (unit_) {
        Count(*unit_, kept[0], kept[1], kept[2], kept[3]);
    }
    // As Groups takes them: by key number, the group without a key last.
    const auto laid = [](const UnitCounts& counts, size_t keys) {
        // Moves place 0 to the end: {none, a, b} with 3 keys becomes {a, b, empty, none}. The
        // counts can be shorter than the keys, because a unit is booked under one key though its
        // runs may have had several.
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
    // total_ is filled through `none` alone, so this gives one group, or none when no run was
    // counted; report.total then keeps its defaults.
    const std::vector<Group> all = Groups(total_, keys_, total);
    if (!all.empty()) {
        report.total = all.front().figures;
    }
    if (by_ == GroupBy::All) {
        report.groups = all;
    }
    for (const auto& [at, runs] : stepAtStation_) {
        const uint32_t step = static_cast<uint32_t>(at & 0xFFFFFFFFu);
        report.failuresByStepAndStation.push_back(
            {stationNames_.all[at >> 32], step == kNone ? std::string() : words_.all[step], runs});
    }
    // The map is ordered by numbers, so the rows are sorted by text here; a failure without a step
    // has "" and comes first at its station.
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

} // namespace quill::records
