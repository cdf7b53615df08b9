// HEX import, the page checksums and a full download on the simulated bench.
#include "Orvel_Core.h"
#include "flash/Image.h"
#include "link/Link.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sim/SimBench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvel;

// A full 128 KiB image of random bytes (reserved word erased) as a HEX file of records of
// `recordBytes` data bytes; returns the file's path.
std::string WriteFullImageHex(uint32_t recordBytes) {
    // Seeded with the record size: each size has its own image, the same in each run.
    std::mt19937 random(recordBytes);
    std::vector<uint8_t> image(kImageSize);
    for (auto& b : image)
        b = static_cast<uint8_t>(random());
    std::fill_n(image.begin() + kReservedWordOffset, 4, 0xFF);

    static const char* kDigits = "0123456789ABCDEF";
    std::string text;
    auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, uint32_t n) {
        unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
        auto put = [&](uint8_t b) {
            text += kDigits[b >> 4];
            text += kDigits[b & 0xF];
        };
        text += ':';
        put(static_cast<uint8_t>(n));
        put(static_cast<uint8_t>(address >> 8));
        put(static_cast<uint8_t>(address));
        put(type);
        for (uint32_t i = 0; i < n; ++i) {
            put(data[i]);
            sum += data[i];
        }
        // Two's complement of the sum, so the record's bytes add up to 0 modulo 256: the address
        // record for 0x10000 sums to 7 and ends in F9.
        put(static_cast<uint8_t>(-sum));
        text += "\r\n";
    };
    for (uint32_t at = 0; at < kImageSize; at += recordBytes) {
        // Comes up at 0 and 0x10000, since a data record holds 16 address bits. recordBytes must
        // divide 0x10000 and kImageSize, or the boundary is stepped over and the last record reads
        // past the image.
        if (at % 0x10000 == 0) {
            const uint8_t upper[2] = {0, static_cast<uint8_t>(at >> 16)};
            record(0x04, 0, upper, 2);
        }
        record(0x00, static_cast<uint16_t>(at), image.data() + at, recordBytes);
    }
    text += ":00000001FF\r\n";
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("flash_bench_" + std::to_string(getpid()) + "_" + std::to_string(recordBytes) + ".hex"))
            .string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Times the library's import from a file, once with 16-byte and once with 32-byte records, so the
// cost of more, shorter records shows.
void BM_ImportFullImage(benchmark::State& state) {
    const uint32_t recordBytes = static_cast<uint32_t>(state.range(0));
    const std::string path = WriteFullImageHex(recordBytes);
    const auto fileBytes = static_cast<int64_t>(std::filesystem::file_size(path));
    char text[100];
    uint8_t length = 0;
    for (auto _ : state) {
        if (ImportHexData(path.c_str(), text, &length) != 0) {
            state.SkipWithError(std::string(text, length).c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
    // Read from the library's own state, as the last import left it.
    state.counters["records"] = static_cast<double>(Flash().RecordCount);
    state.counters["pages"] = Flash().PagesToErase;
    std::filesystem::remove(path);
}
BENCHMARK(BM_ImportFullImage)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_Page0Crc(benchmark::State& state) {
    std::mt19937 random(1);
    std::vector<uint8_t> page(kPageSize);
    for (auto& b : page)
        b = static_cast<uint8_t>(random());
    for (auto _ : state)
        benchmark::DoNotOptimize(Page0Crc(page.data()));
    // The rate is reckoned on kPage0CrcBytes, not on the kPageSize bytes handed in.
    state.SetBytesProcessed(state.iterations() * kPage0CrcBytes);
}
BENCHMARK(BM_Page0Crc);

// The page goes in by number alone; unlike in BM_Page0Crc, no data is handed over.
void BM_PageChecksum(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(PageChecksum(17));
    state.SetBytesProcessed(state.iterations() * kPageSize);
}
BENCHMARK(BM_PageChecksum);

// CPU time of all threads of the process; time spent asleep or waiting is not in it.
double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The program's download of a file that fills all 64 pages: import, erase loop, write loop and
// the page-0 word, against the simulated bench. Bus time and pauses are modelled, not waited.
void BM_FullDownload(benchmark::State& state) {
    const std::string path = WriteFullImageHex(32);
    sim::SimBench bench;
    // The driver is a pointer into bench, so it has to be taken out again before bench goes.
    platform::InstallDriver(&bench.dongle);
    platform::SetNoticePresenter([](std::string_view, std::string_view) {});
    uint64_t pauseCalls = 0;
    // Adds the pause to the simulated clock instead of sleeping. The widening comes before the
    // multiplication, which in 32 bits would overflow above 4,294,967 ms.
    platform::SetPauseHook([&](uint32_t ms) {
        bench.dongle.Clock().pauseMicros += uint64_t{ms} * 1000;
        ++pauseCalls;
    });
    char text[100];
    uint8_t length = 0;
    OpenDongle(text, &length);

    double busSeconds = 0;
    double pauseSeconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        bench.dongle.ResetCounters();
        const double cpuStart = ProcessCpuSeconds();
        // ok chains the steps: the first failure skips the rest, so text still holds that step's
        // message.
        bool ok = ImportHexData(path.c_str(), text, &length) == 0;
        uint32_t highest = 0, bytes = 0, offset = 0;
        uint8_t pages = 0;
        GetImportInfo(&highest, &bytes, &pages, &offset);
        uint8_t flag = 0;
        // No page number is passed; the loop only sets how many calls are made, one for each
        // imported page.
        for (uint32_t n = 0; ok && n < pages; ++n)
            ok = DoPageErase(text, &length, &flag) == 0;
        for (uint32_t n = 0; ok && n < pages; ++n)
            ok = DoPageWrite(text, &length, &flag) == 0;
        ok = ok && DoWriteCRC(text, &length, 0) == 0;
        cpuSeconds += ProcessCpuSeconds() - cpuStart;
        // A download of fewer pages would give figures that are not comparable, so it counts as an
        // error.
        if (!ok || pages != kPageCount) {
            state.SkipWithError(("download failed: " + std::string(text, length)).c_str());
            break;
        }
        busSeconds += static_cast<double>(bench.dongle.Clock().busMicros) * 1e-6;
        pauseSeconds += static_cast<double>(bench.dongle.Clock().pauseMicros) * 1e-6;
    }
    const double n = static_cast<double>(state.iterations());
    // No finished iteration leaves nothing to average and would divide by zero.
    if (n > 0) {
        state.counters["bus_s"] = busSeconds / n;
        state.counters["pause_s"] = pauseSeconds / n;
        state.counters["pauses"] = static_cast<double>(pauseCalls) / n;
        state.counters["host_cpu_ms"] = cpuSeconds / n * 1e3;
        // CPU time as a share of the modelled time: 0.5 s against 200 s gives 0.25.
        state.counters["host_pct"] = 100.0 * cpuSeconds / (busSeconds + pauseSeconds);
    }
    // The hook refers to locals of this function, so it must not outlive it.
    platform::SetPauseHook(nullptr);
    platform::SetNoticePresenter(nullptr);
    platform::InstallDriver(nullptr);
    std::filesystem::remove(path);
}
BENCHMARK(BM_FullDownload)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
