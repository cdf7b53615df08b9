// `history` on a station database of 10,000 runs: the query by hex_sha256 and the JSON lines it
// prints. HISTORY_BENCH_DB=path keeps the database for timing the whole quillmark-cli process
// (bench/records/history_cli.sh).
#include "BenchDb.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using namespace quill::records;

constexpr int kRuns = 10000;
constexpr int kFiles = 50; // firmware files on the line, so 200 runs each

// A hash-like text of its own for each file.
std::string Sha(int file) {
    std::string text;
    uint32_t x = 2166136261u ^ static_cast<uint32_t>(file);
    for (int i = 0; i < 8; ++i) {
        x = x * 16777619u + 0x9E3779B9u;
        char part[9];
        std::snprintf(part, sizeof part, "%08x", x);
        text += part;
    }
    return text;
}

constexpr const char* kKeep = "HISTORY_BENCH_DB";
constexpr const char* kStem = "quill_history_bench";

// Built once: 10,000 runs, a transaction each as the tool writes them.
const std::string& Database() {
    static const std::string path = [] {
        const std::string p = bench::DatabasePath(kKeep, kStem);
        bench::BuildDatabase(p, [](const auto& add) {
            for (int i = 0; i < kRuns; ++i) {
                RunRecord r = bench::LineDownload();
                char time[32];
                std::snprintf(time, sizeof time, "2024-%02d-%02dT%02d:%02d:00.000Z", 1 + i / 1000,
                              1 + (i / 40) % 25, (i / 2) % 24, i % 60);
                r.time = time;
                r.hexFile = "/srv/firmware/ecu-" + std::to_string(i % kFiles) + ".hex";
                r.hexSha256 = Sha(i % kFiles);
                r.result = i % 17 == 0 ? "programming failed" : "ok";
                r.exitCode = i % 17 == 0 ? 7 : 0;
                r.runId = NewRunId();
                r.station = "station-" + std::to_string(i % 8);
                r.dongleSerial = "FT" + std::to_string(1000 + i % 8);
                r.donglePort = "1-" + std::to_string(1 + i % 8);
                r.durationS = 221.5;
                r.meta = {{"operator", "anna"}, {"order", "WO-" + std::to_string(i / 100)}};
                add(r);
            }
        });
        return p;
    }();
    return path;
}

void BM_HistoryByHash(benchmark::State& state) {
    const std::string& path = Database();
    size_t rows = 0;
    for (auto _ : state) {
        // As the tool does it: open, query, print every run as a JSON line.
        std::string error;
        auto db = StationDb::OpenExisting(path, &error);
        std::string out;
        Filter filter;
        filter.hexSha256 = Sha(17);
        rows = 0;
        db->Query(
            filter,
            [&](const Fields& f) {
                out += JsonLine(f);
                ++rows;
            },
            &error);
        benchmark::DoNotOptimize(out);
    }
    state.counters["runs_found"] = static_cast<double>(rows);
}
BENCHMARK(BM_HistoryByHash)->Unit(benchmark::kMillisecond);

void BM_HistoryAll(benchmark::State& state) {
    const std::string& path = Database();
    for (auto _ : state) {
        std::string error;
        auto db = StationDb::OpenExisting(path, &error);
        std::string out;
        db->Query(
            {}, [&](const Fields& f) { out += JsonLine(f); }, &error);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HistoryAll)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return quill::records::bench::RunBenchmarks(argc, argv, kKeep, kStem);
}
