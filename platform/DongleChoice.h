// Which FTDI device the usb backend opens when several are attached, and which one it did open.
//
// A station may hold many dongles. ORVEL_DONGLE_SERIAL (the chip's USB serial) or
// ORVEL_DONGLE_PORT (the USB port path as sysfs names it, "1-2.3": bus, then the port chain;
// stable for a socket of the station) picks one; with both set, the device must match both.
// Without either, every attached device that the library's open asks for (by description, then
// by serial) is tried in port order, and one that another program holds is skipped for the next.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ftdi_context;

namespace orvel::platform {

struct DongleChoice {
    std::string serial; // empty: any
    std::string port;   // empty: any
    bool Any() const { return serial.empty() && port.empty(); }
    // "serial 81819788", "port 1-2.3" or "serial 81819788 at port 1-2.3"
    ORVEL_PLATFORM_API std::string Describe() const;
};

// ORVEL_DONGLE_SERIAL and ORVEL_DONGLE_PORT, read at each call.
ORVEL_PLATFORM_API DongleChoice DongleChoiceFromEnvironment();

// True when `text` has the form of a port path ("1-2", "3-1.4.2"); anything else names a serial.
ORVEL_PLATFORM_API bool LooksLikePortPath(std::string_view text);

enum class DongleState { Free, Busy, NoAccess, Unknown };
ORVEL_PLATFORM_API std::string_view
DongleStateName(DongleState state); // "free", "busy", "no access", "unknown"

struct UsbDongle {
    std::string serial;
    std::string description;
    std::string port; // "1-2.3"
    DongleState state = DongleState::Unknown;
};

// The attached FTDI devices in port order. `probe` tells free from busy by opening each device
// for a moment (its buffers are reset, so never probe a dongle a run of this program uses).
// False with `error` when the USB devices cannot be enumerated at all.
ORVEL_PLATFORM_API bool ListUsbDongles(bool probe, std::vector<UsbDongle>* dongles,
                                       std::string* error);

// Indexes into `devices` the backend tries, in order, for an open by description
// (`byDescription`) or by serial of `name`, with the choice applied.
std::vector<size_t> OpenCandidates(const std::vector<UsbDongle>& devices,
                                   const DongleChoice& choice, std::string_view name,
                                   bool byDescription);

// Opens into `ctx` the device that the choice in the environment and the open by description
// (`byDescription`) or by serial of `name` select, skipping busy devices when nothing is chosen;
// notes what came of it for LastOpenedDevice(), LastOpenFailure()
// and LastOpenFailureDetail(). Returns a driver status.
uint32_t OpenChosenUsbDevice(ftdi_context* ctx, const char* name, bool byDescription);

} // namespace orvel::platform
