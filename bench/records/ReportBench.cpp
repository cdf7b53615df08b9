// `report` on a station database of 100,000 downloads (seven weeks of a line: 8 stations, 16
// dongles, 4 firmware files, 3 targets; about one unit in eight retried): the query, the units and
// their figures, and the output, as the tool does them in-process. REPORT_BENCH_DB=path keeps the
// database for timing the whole quillmark-cli process (bench/records/report_cli.sh).
#include "records/report/Report.h"

#include "BenchDb.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

using namespace quill::records;

// Counts downloads, not units: a retried unit uses up two or three of them.
constexpr int kRuns = 100000;

constexpr const char* kKeep = "REPORT_BENCH_DB";
constexpr const char* kStem = "quill_report_bench";

// The static is initialized on the first call, so the benchmarks of one process share one
// database. They call this ahead of their timing loops, which keeps the building out of the
// figures.
const std::string& Database() {
    static const std::string path = [] {
        const std::string p = bench::DatabasePath(kKeep, kStem);
        // Only a kept database is reused. The check must come before BuildDatabase, which deletes
        // whatever lies at the path.
        if (!bench::KeptPath(kKeep).empty() && std::filesystem::exists(p)) {
            return p; // made by an earlier run
        }
        bench::BuildDatabase(p, [](const auto& add) {
            // A fixed seed draws the same sequence in each build. Adding, removing or reordering a
            // call to `next` changes the data that follows it.
            uint32_t seed = 1;
            const auto next = [&](uint32_t below) {
                seed = seed * 1103515245u + 12345u;
                // The low bits of such a generator repeat after short periods, so the lowest eight
                // are dropped.
                return (seed >> 8) % below;
            };
            static const char* const kFailures[][2] = {{"programming failed", "program"},
                                                       {"erase failed", "erase"},
                                                       {"no target", "connect"},
                                                       {"checksum word failed", "checksum"}};
            int made = 0;
            for (int unit = 0; made < kRuns; ++unit) {
                const int station = unit % 8;
                // One unit in eight, on average, gets two or three attempts; the second draw
                // happens only for those.
                const int attempts = next(8) == 0 ? 2 + static_cast<int>(next(2)) : 1;
                const bool endsGood = next(50) != 0;
                // Shared by the unit's attempts, while `runId` below is new for each of them.
                const std::string unitRun = NewRunId();
                // About 1,800 downloads a day, from 1 March on.
                const long second = 1772323200L + unit * 48L + station;
                // Both limits are needed: the total may be reached in the middle of a unit, which
                // then stops short.
                for (int a = 1; a <= attempts && made < kRuns; ++a, ++made) {
                    // Attempts lie 240 s apart but units start about 48 s apart, so rows are not
                    // inserted in time order: a second attempt of unit 0 falls at +240 s, yet unit
                    // 1, inserted after it, starts at +49 s.
                    const std::time_t at = second + (a - 1) * 240;
                    std::tm utc{};
                    gmtime_r(&at, &utc);
                    char time[32];
                    std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
                    RunRecord r = bench::LineDownload();
                    r.time = time;
                    // The file changes every 5,000 units and comes round again after 20,000: unit
                    // 12,000 has file 2.
                    const int file = unit / 5000 % 4;
                    r.hexFile = "/srv/firmware/ecu-" + std::to_string(file) + ".hex";
                    // 60 digits and "beef" make 64 characters, the length of a SHA-256 in hex.
                    r.hexSha256 = std::string(60, "0123"[file]) + "beef";
                    // Attempts before the last one always fail, which is why there was a retry;
                    // the last fails too when the unit does not end well.
                    const bool good = a == attempts && endsGood;
                    r.result = good ? "ok" : kFailures[next(4)][0];
                    if (!good) {
                        // Finds the step by the result just drawn, so the two stay a pair from the
                        // same row of the table.
                        for (const auto& [result, step] : kFailures) {
                            if (r.result == result) {
                                r.failedStep = step;
                            }
                        }
                    }
                    r.exitCode = good ? 0 : 7;
                    r.runId = NewRunId();
                    r.station = "station-" + std::to_string(station);
                    r.dongleSerial = "FT" + std::to_string(1000 + station * 2 + unit % 2);
                    r.donglePort = "1-" + std::to_string(1 + unit % 2);
                    // Good runs last from 215 to just under 235 s, failed ones from 20 to just
                    // under 200 s.
                    r.durationS = good ? 215 + next(20000) / 1000.0 : 20 + next(180000) / 1000.0;
                    r.attempt = a;
                    r.meta = {{"operator", "anna"}, {"order", "WO-" + std::to_string(unit / 500)}};
                    r.inputFormat = "Intel HEX";
                    r.targetSupplier = "0012";
                    r.targetFunction = "003" + std::to_string(unit % 3);
                    r.targetVariant = "01";
                    r.targetSerial = std::to_string(100000 + unit);
                    r.unit = "SN" + std::to_string(100000 + unit);
                    r.unitRun = unitRun;
                    r.lastAttempt = a == attempts;
                    add(r);
                }
            }
        });
        return p;
    }();
    return path;
}

// As the tool does it: open the store, read every run, work out the figures, print them.
void ReportOnce(benchmark::State& state, GroupBy by, bool html) {
    const std::string& path = Database();
    size_t runs = 0;
    for (auto _ : state) {
        std::string error;
        // Opening the store is inside the loop and so part of the time measured.
        auto store = OpenStore(path, Access::Read, "");
        ReportBuilder builder(by);
        Filter byUnit;
        byUnit.byUnit = true; // as report asks: one unit's runs after another
        // Rows go to the builder as they are read, without being collected first; Finish is called
        // only once the query has succeeded.
        if (!store->Query(
                byUnit, [&](const Fields& f) { builder.Add(f); }, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const Report report = builder.Finish();
        const std::string out =
            html ? ReportHtml(report, {path, "", "2026-05-01T00:00:00.000Z"}) : ReportJson(report);
        // Keeps the compiler from dropping the output as unused.
        benchmark::DoNotOptimize(out);
        runs = report.total.runs;
    }
    // The count from the last iteration's report, shown beside the times.
    state.counters["runs"] = static_cast<double>(runs);
}

void BM_ReportByDayJson(benchmark::State& state) {
    ReportOnce(state, GroupBy::Day, false);
}
BENCHMARK(BM_ReportByDayJson)->Unit(benchmark::kMillisecond);

void BM_ReportByStationHtml(benchmark::State& state) {
    ReportOnce(state, GroupBy::Station, true);
}
BENCHMARK(BM_ReportByStationHtml)->Unit(benchmark::kMillisecond);

// The query alone, with nothing done to the rows: what reading the store costs.
void BM_QueryOnly(benchmark::State& state) {
    const std::string& path = Database();
    for (auto _ : state) {
        std::string error;
        auto db = StationDb::OpenExisting(path, &error);
        size_t rows = 0;
        // The callback only counts, so neither a builder nor any output adds to the time.
        db->Query(
            {}, [&](const Fields&) { ++rows; }, &error);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_QueryOnly)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // These must be the two names Database uses: RunBenchmarks works out the path from them again
    // to remove the file.
    return quill::records::bench::RunBenchmarks(argc, argv, kKeep, kStem);
}
