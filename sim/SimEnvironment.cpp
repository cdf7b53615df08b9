#include "SimBench.h"

#include <cstdio>
#include <cstdlib>

namespace orvel::sim {

std::unique_ptr<SimBench> MakeBenchFromEnvironment() {
    char variant = '0';
    if (const char* v = std::getenv("ORVEL_SIM_VARIANT"); v && *v)
        variant = v[0];
    auto bench = std::make_unique<SimBench>(variant);
    bench->dongle.recordWrites = false;
    if (const char* pace = std::getenv("ORVEL_SIM_REALTIME"); pace && *pace == '1')
        bench->dongle.realTime = true;
    if (const char* path = std::getenv("ORVEL_SIM_FLASH"); path && *path) {
        std::string error;
        if (!bench->kernel.PersistTo(path, &error)) {
            // A run that could not keep what it flashed must not report success: no dongle.
            std::fprintf(stderr, "simulated bench: %s; the dongle stays unplugged\n",
                         error.c_str());
            bench->dongle.Unplug();
        }
    }
    return bench;
}

} // namespace orvel::sim
