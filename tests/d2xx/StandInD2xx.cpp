// A stand-in for FTDI's ftd2xx.dll over the simulated bench, for the Windows tests: the ten calls
// the usb backend makes, with the driver's status codes, queue counts and replies, and the faults
// the bench's ORVEL_SIM_* variables name. Never installed or shipped.
//
// ORVEL_D2XX_DEVICES (0-16, default 1) dongles are attached, at ports 1-1, 1-2, ...; the first has
// the bench's serial 81819788, each next one the next number. Each is a bench of its own, made at
// its first open from ORVEL_SIM_*; ORVEL_SIM_FLASH is the first one's flash file, FILE.2, FILE.3
// ... the others'. ORVEL_D2XX_FRAGMENT=N delivers replies N bytes at a time. ORVEL_D2XX_STALL=1:
// the dongles take no more bytes, and a write waits its write timeout as the driver's does (with
// none set, for ever: here kForEverMs, which ends a test that relies on it instead of hanging it).
#include "platform/D2xx.h"
#include "sim/SimBench.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace d2xx = orvel::platform::d2xx;

namespace {

constexpr uint32_t kMostDevices = 16;
constexpr uint32_t kFtdiId = 0x04036001; // an FT232R
constexpr uint32_t kTypeFt232R = 5;
constexpr DWORD kForEverMs = 20000;

struct Device {
    uint32_t index = 0;
    std::string serial;
    std::unique_ptr<orvel::sim::SimBench> bench;
    orvel::platform::DeviceHandle simHandle = 0;
    bool open = false;
    uint32_t readTimeoutMs = 0; // FT_SetTimeouts's, 0 (for ever) from each open on
    uint32_t writeTimeoutMs = 0;
    HANDLE claim = nullptr; // held while open, so another process sees it opened
};

std::mutex g_mutex;

uint32_t DeviceCount() {
    const char* text = std::getenv("ORVEL_D2XX_DEVICES");
    const long count = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return count < 0                                 ? 1
           : count > static_cast<long>(kMostDevices) ? kMostDevices
                                                     : static_cast<uint32_t>(count);
}

std::vector<Device>& Devices() {
    static std::vector<Device> devices = [] {
        std::vector<Device> made(DeviceCount());
        for (uint32_t i = 0; i < made.size(); ++i) {
            made[i].index = i;
            made[i].serial = std::to_string(81819788u + i);
        }
        return made;
    }();
    return devices;
}

uint32_t LocationOf(const Device& d) {
    return 0x11 + d.index; // bus 1, port index + 1
}

std::wstring ClaimName(const Device& d) {
    return L"Local\\quillmark-standin-d2xx-" + std::to_wstring(LocationOf(d));
}

// Whether another process holds the device open.
bool OpenElsewhere(const Device& d) {
    if (d.open)
        return false;
    const HANDLE claim = ::OpenMutexW(SYNCHRONIZE, FALSE, ClaimName(d).c_str());
    if (claim == nullptr)
        return false;
    const DWORD rc = ::WaitForSingleObject(claim, 0);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED)
        ::ReleaseMutex(claim);
    ::CloseHandle(claim);
    return rc == WAIT_TIMEOUT;
}

// The device's bench, made from the environment at its first open.
orvel::sim::SimBench* BenchOf(Device& d) {
    if (d.bench)
        return d.bench.get();
    const char* flash = std::getenv("ORVEL_SIM_FLASH");
    const std::string shared = flash != nullptr ? flash : "";
    if (d.index > 0 && !shared.empty())
        ::_putenv_s("ORVEL_SIM_FLASH", (shared + "." + std::to_string(d.index + 1)).c_str());
    d.bench = orvel::sim::MakeBenchFromEnvironment();
    if (d.index > 0 && !shared.empty())
        ::_putenv_s("ORVEL_SIM_FLASH", shared.c_str()); // the C library's copy, getenv's
    if (d.bench) {
        d.bench->dongle.serialNumber = d.serial;
        if (const char* fragment = std::getenv("ORVEL_D2XX_FRAGMENT"))
            d.bench->dongle.fragmentBytes =
                static_cast<uint32_t>(std::strtoul(fragment, nullptr, 10));
    }
    return d.bench.get();
}

// The bench's dongle description, known without making a bench: a bench takes its flash file.
const std::string& Description() {
    static const std::string description = orvel::sim::SimDongle().description;
    return description;
}

Device* Find(void* arg1, uint32_t flags) {
    for (Device& d : Devices()) {
        if (flags == d2xx::kFtOpenByLocation &&
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg1)) == LocationOf(d))
            return &d;
        if (flags == d2xx::kFtOpenBySerialNumber && arg1 != nullptr &&
            d.serial == static_cast<const char*>(arg1))
            return &d;
        if (flags == d2xx::kFtOpenByDescription && arg1 != nullptr &&
            Description() == static_cast<const char*>(arg1))
            return &d;
    }
    return nullptr;
}

Device* Opened(d2xx::Handle handle) {
    for (Device& d : Devices()) {
        if (&d == handle && d.open)
            return &d;
    }
    return nullptr;
}

} // namespace

#define STANDIN_CALL extern "C" __declspec(dllexport) d2xx::Status __stdcall

STANDIN_CALL FT_CreateDeviceInfoList(uint32_t* count) {
    if (count == nullptr)
        return d2xx::kFtInvalidParameter;
    std::lock_guard<std::mutex> hold(g_mutex);
    *count = static_cast<uint32_t>(Devices().size());
    return d2xx::kFtOk;
}

STANDIN_CALL FT_GetDeviceInfoDetail(uint32_t index, uint32_t* flags, uint32_t* type, uint32_t* id,
                                    uint32_t* locId, char* serial, char* description,
                                    d2xx::Handle* handle) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (index >= Devices().size())
        return d2xx::kFtDeviceNotFound;
    Device& d = Devices()[index];
    *flags = (d.open || OpenElsewhere(d)) ? uint32_t{d2xx::kFtFlagsOpened} : 0u;
    *type = kTypeFt232R;
    *id = kFtdiId;
    *locId = LocationOf(d);
    std::strncpy(serial, d.serial.c_str(), d2xx::kSerialBytes - 1);
    serial[d2xx::kSerialBytes - 1] = '\0';
    std::strncpy(description, Description().c_str(), d2xx::kDescriptionBytes - 1);
    description[d2xx::kDescriptionBytes - 1] = '\0';
    *handle = d.open ? &d : nullptr;
    return d2xx::kFtOk;
}

STANDIN_CALL FT_OpenEx(void* arg1, uint32_t flags, d2xx::Handle* handle) {
    if (handle == nullptr)
        return d2xx::kFtInvalidParameter;
    *handle = nullptr;
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Find(arg1, flags);
    if (d == nullptr)
        return d2xx::kFtDeviceNotFound;
    if (d->open)
        return d2xx::kFtDeviceNotOpened;
    orvel::sim::SimBench* bench = BenchOf(*d);
    if (bench == nullptr)
        return d2xx::kFtDeviceNotFound;
    // One process at a time, as the driver allows.
    const HANDLE claim = ::CreateMutexW(nullptr, FALSE, ClaimName(*d).c_str());
    if (claim == nullptr)
        return d2xx::kFtInsufficientResources;
    const DWORD rc = ::WaitForSingleObject(claim, 0);
    if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) {
        ::CloseHandle(claim);
        return d2xx::kFtDeviceNotOpened;
    }
    const uint32_t opened = bench->dongle.Open(bench->dongle.description.c_str(),
                                               orvel::platform::kOpenByDescription, &d->simHandle);
    if (opened != d2xx::kFtOk) {
        ::ReleaseMutex(claim);
        ::CloseHandle(claim);
        return opened;
    }
    d->claim = claim;
    d->open = true;
    d->readTimeoutMs = 0;
    d->writeTimeoutMs = 0;
    *handle = d;
    return d2xx::kFtOk;
}

STANDIN_CALL FT_Close(d2xx::Handle handle) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    if (d == nullptr)
        return d2xx::kFtInvalidHandle;
    const uint32_t rc = d->bench->dongle.Close(d->simHandle);
    d->open = false;
    ::ReleaseMutex(d->claim);
    ::CloseHandle(d->claim);
    d->claim = nullptr;
    return rc;
}

STANDIN_CALL FT_SetLatencyTimer(d2xx::Handle handle, uint8_t milliseconds) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    return d ? d->bench->dongle.SetLatencyTimer(d->simHandle, milliseconds)
             : d2xx::kFtInvalidHandle;
}

STANDIN_CALL FT_Purge(d2xx::Handle handle, uint32_t mask) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    return d ? d->bench->dongle.Purge(d->simHandle, mask) : d2xx::kFtInvalidHandle;
}

STANDIN_CALL FT_SetTimeouts(d2xx::Handle handle, uint32_t readTimeout, uint32_t writeTimeout) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    if (d == nullptr)
        return d2xx::kFtInvalidHandle;
    d->readTimeoutMs = readTimeout;
    d->writeTimeoutMs = writeTimeout;
    return d2xx::kFtOk;
}

STANDIN_CALL FT_Write(d2xx::Handle handle, void* buffer, uint32_t count, uint32_t* written) {
    std::unique_lock<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    if (written == nullptr || (buffer == nullptr && count > 0))
        return d2xx::kFtInvalidParameter;
    *written = 0;
    if (const char* stall = std::getenv("ORVEL_D2XX_STALL");
        d != nullptr && stall != nullptr && std::strcmp(stall, "1") == 0) {
        const DWORD wait = d->writeTimeoutMs != 0 ? d->writeTimeoutMs : kForEverMs;
        hold.unlock();
        ::Sleep(wait);
        return d2xx::kFtOk; // the timeout: FT_OK, and the count of what went (nothing)
    }
    return d ? d->bench->dongle.Write(d->simHandle, static_cast<const uint8_t*>(buffer), count,
                                      written)
             : d2xx::kFtInvalidHandle;
}

STANDIN_CALL FT_GetQueueStatus(d2xx::Handle handle, uint32_t* inRxQueue) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    if (inRxQueue == nullptr)
        return d2xx::kFtInvalidParameter;
    *inRxQueue = 0;
    return d ? d->bench->dongle.GetQueueStatus(d->simHandle, inRxQueue) : d2xx::kFtInvalidHandle;
}

// The real call waits for `count` bytes up to its read timeout; the bench's replies are there
// or not, so this one returns what there is, as the real one does at its timeout.
STANDIN_CALL FT_Read(d2xx::Handle handle, void* buffer, uint32_t count, uint32_t* got) {
    std::lock_guard<std::mutex> hold(g_mutex);
    Device* d = Opened(handle);
    if (got == nullptr || (buffer == nullptr && count > 0))
        return d2xx::kFtInvalidParameter;
    *got = 0;
    return d ? d->bench->dongle.Read(d->simHandle, static_cast<uint8_t*>(buffer), count, got)
             : d2xx::kFtInvalidHandle;
}
