/*
 * Chooses the driver that calls go to: an installed one if there is one, else the backend
 * ORVEL_DONGLE names. Backends are built on first use and kept in function-local statics, so the
 * reference handed out stays good between calls. It also keeps the cause and text of the last
 * noted open failure, which two getters read back.
 */
#include "Driver.h"

#include "sim/SimBench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace orvel::platform {
namespace {
Driver* g_installed = nullptr;
OpenFailure g_openFailure = OpenFailure::kUnknown;
std::string g_openFailureDetail;

enum class Backend { Usb, Sim, Unknown };

// Reads the environment again on each call and compares exactly: empty counts as usb, while "USB"
// comes out as Unknown.
Backend Chosen() {
    const char* choice = std::getenv("ORVEL_DONGLE");
    if (choice == nullptr || *choice == '\0' || std::strcmp(choice, "usb") == 0)
        return Backend::Usb;
    return std::strcmp(choice, "sim") == 0 ? Backend::Sim : Backend::Unknown;
}

// What a misspelt ORVEL_DONGLE gets: no device at all, rather than the real dongle by surprise.
class NoBackend : public Driver {
  public:
    // No handle is ever given out here, so the calls below that need one answer kInvalidHandle.
    uint32_t Open(const char*, uint32_t, DeviceHandle*) override { return kDeviceNotFound; }
    uint32_t SetLatencyTimer(DeviceHandle, uint8_t) override { return kInvalidHandle; }
    uint32_t Purge(DeviceHandle, uint32_t) override { return kInvalidHandle; }
    uint32_t Write(DeviceHandle, const uint8_t*, uint32_t, uint32_t* written) override {
        *written = 0;
        return kInvalidHandle;
    }
    uint32_t GetQueueStatus(DeviceHandle, uint32_t* waiting) override {
        *waiting = 0;
        return kInvalidHandle;
    }
    uint32_t Read(DeviceHandle, uint8_t*, uint32_t, uint32_t* got) override {
        *got = 0;
        return kInvalidHandle;
    }
    uint32_t Close(DeviceHandle) override { return kInvalidHandle; }
};
} // namespace

const char* SelectedBackendName() {
    switch (Chosen()) {
    case Backend::Usb:
        return "usb";
    case Backend::Sim:
        return "sim";
    case Backend::Unknown:
        break;
    }
    return "unknown";
}

OpenFailure LastOpenFailure() {
    return g_openFailure;
}

std::string LastOpenFailureDetail() {
    return g_openFailureDetail;
}

void NoteOpenFailure(OpenFailure why, std::string detail) {
    g_openFailure = why;
    g_openFailureDetail = std::move(detail);
}

void InstallDriver(Driver* driver) {
    g_installed = driver;
}

Driver& CurrentDriver() {
    // Checked before the environment, so an installed driver wins whatever ORVEL_DONGLE says.
    if (g_installed)
        return *g_installed;
    switch (Chosen()) {
    case Backend::Sim: {
        static std::unique_ptr<sim::SimBench> bench = sim::MakeBenchFromEnvironment();
        return bench->dongle;
    }
    case Backend::Unknown: {
        static NoBackend none;
        // A static initialiser runs once, so the message appears once however often this is
        // called. Unknown means the variable is set and not empty, so getenv has text to print.
        static const bool told = (std::fprintf(stderr,
                                               "ORVEL_DONGLE=%s names no backend (usb or sim): "
                                               "no dongle is used\n",
                                               std::getenv("ORVEL_DONGLE")),
                                  true);
        (void)told;
        return none;
    }
    case Backend::Usb:
        break;
    }
    static std::unique_ptr<Driver> usb = MakeUsbDriver();
    return *usb;
}

} // namespace orvel::platform
