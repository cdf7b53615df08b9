// The simulated bench as the backend "sim": the one call the platform resolves in this library.
#include "platform/SimBackend.h"
#include "SimBench.h"

extern "C" ORVEL_PLATFORM_API orvel::platform::Driver* orvel_sim_dongle() {
    static const std::unique_ptr<orvel::sim::SimBench> bench =
        orvel::sim::MakeBenchFromEnvironment();
    return bench ? &bench->dongle : nullptr;
}

// The type the platform calls it by.
[[maybe_unused]] constexpr orvel::platform::SimEntry kEntryHasItsType = &orvel_sim_dongle;
