// The USB driver seam: the seven driver calls the link layer makes, by role.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvel::platform {

// Driver status codes; 0 is success. Any other value is reported as "Not supported".
enum DriverStatus : uint32_t {
    kOk = 0,
    kInvalidHandle = 1,
    kDeviceNotFound = 2,
    kDeviceNotOpened = 3,
    kIoError = 4,
    kInsufficientResources = 5,
    kInvalidParameter = 6,
    kInvalidBaudRate = 7,
    kDeviceNotOpenedForErase = 8,
    kDeviceNotOpenedForWrite = 9,
    kFailedToWriteDevice = 10,
    kEepromReadFailed = 11,
    kEepromWriteFailed = 12,
    kEepromEraseFailed = 13,
    kEepromNotPresent = 14,
    kEepromNotProgrammed = 15,
    kInvalidArgs = 16,
};

// Each status code's names: the text the library shows in its message box (the driver's own
// words), and the short word of the trace.
struct DriverStatusName {
    DriverStatus code;
    std::string_view text;
    std::string_view word;
};
inline constexpr DriverStatusName kDriverStatusNames[] = {
    {kOk, "", "ok"},
    {kInvalidHandle, "Invalid Handle", "invalid handle"},
    {kDeviceNotFound, "Device not found", "device not found"},
    {kDeviceNotOpened, "Device not opened", "device not opened"},
    {kIoError, "IO Error", "io error"},
    {kInsufficientResources, "Insufficient Resources", "insufficient resources"},
    {kInvalidParameter, "Invalid Parameter", "invalid parameter"},
    {kInvalidBaudRate, "Invalid Baudrate", "invalid baud rate"},
    {kDeviceNotOpenedForErase, "Device not opened for Erase", "device not opened for erase"},
    {kDeviceNotOpenedForWrite, "Device not opened for Write", "device not opened for write"},
    {kFailedToWriteDevice, "Failed write to Device", "failed to write device"},
    {kEepromReadFailed, "EEPROM Read failed", "eeprom read failed"},
    {kEepromWriteFailed, "EEPROM Write failed", "eeprom write failed"},
    {kEepromEraseFailed, "EEPROM Erase failed", "eeprom erase failed"},
    {kEepromNotPresent, "EEPROM not present", "eeprom not present"},
    {kEepromNotProgrammed, "EEPROM not programmed", "eeprom not programmed"},
    {kInvalidArgs, "Invalid Arguments", "invalid args"},
};
// Any code beyond the table.
inline constexpr DriverStatusName kUnsupportedStatus = {kOk, "Not supported", "not supported"};
constexpr const DriverStatusName& DriverStatusNameOf(uint32_t code) {
    for (const DriverStatusName& row : kDriverStatusNames) {
        if (row.code == code) {
            return row;
        }
    }
    return kUnsupportedStatus;
}

// Flags of Open: which string names the device.
enum OpenBy : uint32_t { kOpenBySerialNumber = 1, kOpenByDescription = 2 };

// The names the library opens the dongle by: its description first, then its serial.
inline constexpr char kDongleDescription[] = "Zorva USB-Combi-Downloader";
inline constexpr char kDongleSerial[] = "81819788";

// Purge mask bits.
enum PurgeMask : uint32_t { kPurgeRx = 1, kPurgeTx = 2 };

// An opaque handle; 0 is never a valid one.
using DeviceHandle = uintptr_t;

// Why an open opened nothing, as far as the backend could tell.
enum class OpenCause : uint8_t {
    kOpened,       // it did open
    kNotAttached,  // no device of that name (or of the dongle choice) is attached
    kNoPermission, // the device node refuses this user
    kInUse,        // another program holds the device
    kNoUsb,        // the USB library cannot start (no USB bus to search)
    kOther,        // anything else; the line says what
};

// What an open came to: its driver status, the handle, the cause, the device it meant
// ("dongle 81819788 at port 1-2"; empty when it meant none in particular) and the backend's one
// line for the operator (empty when it has none).
struct OpenOutcome {
    uint32_t status = kDeviceNotFound;
    DeviceHandle handle = 0;
    OpenCause cause = OpenCause::kOther;
    std::string device;
    std::string line;

    static OpenOutcome Opened(DeviceHandle handle, std::string device = {}) {
        return {kOk, handle, OpenCause::kOpened, std::move(device), {}};
    }
    static OpenOutcome Failed(uint32_t status, OpenCause cause, std::string device = {},
                              std::string line = {}) {
        return {status, 0, cause, std::move(device), std::move(line)};
    }
};

// One backend per file. Every call returns a DriverStatus and never blocks except Write, which
// returns once the bytes are handed to the device. Calls with a handle the backend did not
// hand out answer kInvalidHandle.
class Driver {
  public:
    virtual ~Driver() = default;

    // Opens the first device whose description (kOpenByDescription) or serial number
    // (kOpenBySerialNumber) equals `name` exactly.
    virtual uint32_t Open(const char* name, uint32_t openBy, DeviceHandle* handle) = 0;
    // The same open, with its cause when it opened nothing. A backend that can tell the cause
    // overrides this and makes Open its short form; the default knows only the status.
    virtual OpenOutcome OpenWithCause(const char* name, uint32_t openBy) {
        OpenOutcome outcome;
        outcome.status = Open(name, openBy, &outcome.handle);
        outcome.cause = outcome.status == kOk ? OpenCause::kOpened : OpenCause::kOther;
        return outcome;
    }
    virtual uint32_t SetLatencyTimer(DeviceHandle handle, uint8_t milliseconds) = 0;
    // Drops pending bytes in the directions named by `mask`.
    virtual uint32_t Purge(DeviceHandle handle, uint32_t mask) = 0;
    virtual uint32_t Write(DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                           uint32_t* written) = 0;
    // Bytes that a Read can deliver right now without waiting.
    virtual uint32_t GetQueueStatus(DeviceHandle handle, uint32_t* bytesWaiting) = 0;
    // Delivers up to `count` bytes of those waiting; `got` may be less than `count`.
    virtual uint32_t Read(DeviceHandle handle, uint8_t* buffer, uint32_t count, uint32_t* got) = 0;
    virtual uint32_t Close(DeviceHandle handle) = 0;

  protected:
    // Open as the short form of OpenWithCause.
    uint32_t OpenFrom(const OpenOutcome& outcome, DeviceHandle* handle) {
        *handle = outcome.status == kOk ? outcome.handle : 0;
        return outcome.status;
    }
};

// The outcome of the last open through the gate (CurrentDriver()), whichever backend made it:
// what the window's status line and the command line say when no dongle opens. Any thread may
// read it.
ORVEL_PLATFORM_API OpenOutcome LastOpenOutcome();

// The driver the link layer uses: the gate of Gate.h (trace, abort, the last open's outcome) in
// front of the backend the table names. ORVEL_DONGLE gives the name: unset or "usb" the libftdi1
// backend, "sim" the simulated bench (its own library, loaded at first use). A driver installed
// with InstallDriver (tests only) goes in place of the table's.
ORVEL_PLATFORM_API Driver& CurrentDriver();

// Installs `driver` (not owned) under the gate for all later calls; nullptr goes back to the
// table. A test hook: only the static twin of the platform library offers it.
void InstallDriver(Driver* driver);

// Which backend ORVEL_DONGLE names: "usb" (also when unset or empty), "sim", or "unknown" for any
// other value, which gets a backend that finds no device.
ORVEL_PLATFORM_API const char* SelectedBackendName();

std::unique_ptr<Driver> MakeUsbDriver();

// The USB device the usb backend opened last in this process, for the run record: the FTDI
// chip's serial and the USB port path as sysfs names it ("1-2.3"). Empty when none was opened,
// as with the sim backend.
struct OpenedDevice {
    std::string serial;
    std::string port;
};
ORVEL_PLATFORM_API OpenedDevice LastOpenedDevice();

} // namespace orvel::platform
