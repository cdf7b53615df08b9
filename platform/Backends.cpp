// The backend table: which driver the link layer talks to, by name. Each entry says how to make
// its driver; the simulated bench is a library of its own, loaded only when it is asked for, so a
// production process never maps it.
#include "Backends.h"

#include "SimBackend.h"

#include "base/Loader.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace orvel::platform {
namespace {

std::atomic<Driver*> g_installed{nullptr};

// What a misspelt ORVEL_DONGLE gets: no device at all, rather than the real dongle by surprise.
class NoBackend : public Driver {
  public:
    uint32_t Open(const char*, uint32_t, DeviceHandle* handle) override {
        *handle = 0;
        return kDeviceNotFound;
    }
    OpenOutcome OpenWithCause(const char*, uint32_t) override {
        return OpenOutcome::Failed(kDeviceNotFound, OpenCause::kNotAttached);
    }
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

Driver* NoDevice() {
    static NoBackend none;
    return &none;
}

Driver* Usb() {
    static const std::unique_ptr<Driver> usb = MakeUsbDriver();
    return usb.get();
}

// The folder this code was loaded from: the simulated bench is installed beside it.
std::string OwnFolder() {
    return quill::base::FolderOfCode(reinterpret_cast<const void*>(&OwnFolder));
}

Driver* LoadSim() {
    const std::string path = OwnFolder() + quill::base::ForThisSystem(kSimLibrary);
    std::string why;
    void* library = quill::base::LoadLibraryFile(path, &why);
    SimEntry entry = nullptr;
    if (library != nullptr) {
        entry = reinterpret_cast<SimEntry>(quill::base::FindCall(library, kSimEntryName));
        if (entry == nullptr)
            why = std::string(kSimEntryName) + " is missing from " + path;
    }
    Driver* bench = entry ? entry() : nullptr;
    if (bench == nullptr) {
        // Without its library the simulated bench is a dongle that is not attached.
        std::fprintf(stderr,
                     "ORVEL_DONGLE=sim: the simulated bench cannot be loaded (%s): "
                     "no dongle is used\n",
                     !why.empty() ? why.c_str() : "it made no dongle");
        return NoDevice();
    }
    return bench; // the library stays loaded: the bench lives as long as the process
}

// Warns once, at first use, that the name chose nothing.
Driver* Unknown() {
    std::fprintf(stderr, "ORVEL_DONGLE=%s names no backend (usb or sim): no dongle is used\n",
                 std::getenv("ORVEL_DONGLE"));
    return NoDevice();
}

struct Backend {
    const char* name;
    Driver* (*make)(); // called once, at the backend's first use
};

// The backends by name; the first is the one an unset or empty ORVEL_DONGLE names.
constexpr Backend kBackends[] = {
    {"usb", &Usb},
    {"sim", &LoadSim},
};
constexpr Backend kUnknown = {"unknown", &Unknown};

const Backend* Named(const char* name) {
    for (const Backend& backend : kBackends) {
        if (std::strcmp(name, backend.name) == 0)
            return &backend;
    }
    return nullptr;
}

const Backend& Chosen() {
    const char* choice = std::getenv("ORVEL_DONGLE");
    if (choice == nullptr || *choice == '\0')
        return kBackends[0];
    const Backend* named = Named(choice);
    return named ? *named : kUnknown;
}

// Each backend's driver, made at its first use and kept for the process.
Driver* Made(const Backend& backend) {
    static std::mutex mutex;
    static Driver* made[std::size(kBackends) + 1] = {};
    const size_t index =
        &backend == &kUnknown ? std::size(kBackends) : static_cast<size_t>(&backend - kBackends);
    std::lock_guard<std::mutex> lock(mutex);
    if (made[index] == nullptr)
        made[index] = backend.make();
    return made[index];
}

} // namespace

const char* SelectedBackendName() {
    return Chosen().name;
}

void InstallDriver(Driver* driver) {
    g_installed = driver;
}

Driver& BackendDriver() {
    if (Driver* installed = g_installed)
        return *installed;
    return *Made(Chosen());
}

Driver& CurrentDriver() {
    return LinkGate();
}

} // namespace orvel::platform
