#include "Driver.h"

#include "sim/SimBench.h"

#include <cstdlib>
#include <cstring>

namespace orvel::platform {
namespace {
Driver* g_installed = nullptr;
OpenFailure g_openFailure = OpenFailure::kUnknown;

bool SimSelected() {
    const char* choice = std::getenv("ORVEL_DONGLE");
    return choice && std::strcmp(choice, "sim") == 0;
}
} // namespace

const char* SelectedBackendName() {
    return SimSelected() ? "sim" : "usb";
}

OpenFailure LastOpenFailure() {
    return g_openFailure;
}

void NoteOpenFailure(OpenFailure why) {
    g_openFailure = why;
}

void InstallDriver(Driver* driver) {
    g_installed = driver;
}

Driver& CurrentDriver() {
    if (g_installed)
        return *g_installed;
    if (SimSelected()) {
        static std::unique_ptr<sim::SimBench> bench = sim::MakeBenchFromEnvironment();
        return bench->dongle;
    }
    static std::unique_ptr<Driver> usb = MakeUsbDriver();
    return *usb;
}

} // namespace orvel::platform
