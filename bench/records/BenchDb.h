// The station database the records' benchmarks read: built once per process, kept at the path an
// environment variable names (for timing whole quillmark-cli processes), else a file of the
// process's own in the temporary folder, removed when the benchmarks are done.
#pragma once

#include "records/StationDb.h"
#include "records/Stores.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quill::records::bench {

// The path in `keepVariable`, or "" when the database is not to be kept.
inline std::string KeptPath(const char* keepVariable) {
    const char* keep = std::getenv(keepVariable);
    return keep ? keep : "";
}

inline std::string DatabasePath(const char* keepVariable, const std::string& stem) {
    const std::string kept = KeptPath(keepVariable);
    return !kept.empty() ? kept
                         : (std::filesystem::temp_directory_path() /
                            (stem + "_" + std::to_string(::getpid()) + ".db"))
                               .string();
}

// Makes a new station database at `path` and inserts, one by one as the tool does, each run that
// `make` passes to the function it is given. Any failure ends the process: without the whole
// database no figure means anything.
template <typename Make> void BuildDatabase(const std::string& path, Make make) {
    std::filesystem::remove(path);
    std::string error;
    auto db = StationDb::Open(path, &error);
    if (!db) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    make([&](const RunRecord& run) {
        if (!db->Insert(ToFields(run), {}, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    });
}

// A download on the line's USB bench: what every run of the benchmarks holds alike.
inline RunRecord LineDownload() {
    RunRecord r;
    r.tool = "quillmark-cli 1.0.0";
    r.program = "Orvel 1.05   Release   2014-04-17";
    r.library = "Orvel 1.12   Release   2014-04-17";
    r.command = "flash";
    r.backend = "usb";
    r.importedBytes = 131064;
    r.pages = 64;
    r.highestAddress = 0x1FFFF;
    r.checksum = "calc";
    r.nad = 127;
    r.variant = '0';
    r.dongle = "Zorva LIN-Combi 2.3";
    return r;
}

// Runs the benchmarks the command line names, then removes the database (and SQLite's files
// beside it) unless it is kept.
inline int RunBenchmarks(int argc, char** argv, const char* keepVariable, const std::string& stem) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (KeptPath(keepVariable).empty()) {
        const std::string path = DatabasePath(keepVariable, stem);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(path + suffix);
        }
    }
    return 0;
}

} // namespace quill::records::bench
