// The attached FTDI devices, as a probe that never takes one finds them: descriptors and strings,
// which driver holds the interface, and whether another of our programs holds the dongle's lock.
// No kernel driver is detached and nothing is claimed here.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ftdi_context;
struct ftdi_device_list;
struct libusb_device;

namespace orvel::platform {

enum class DongleState { Free, Busy, NoAccess, Unknown };
ORVEL_PLATFORM_API std::string_view
DongleStateName(DongleState state); // "free", "busy", "no access", "unknown"

struct UsbDongle {
    std::string serial;
    std::string description;
    std::string port; // "1-2.3"
    DongleState state = DongleState::Unknown;
};

// The attached FTDI devices in port order. With `probe`, each one's state: busy when a program
// has claimed it or another of our programs holds its lock, no access when its node refuses this
// user. `notes`, when given, gets a line for each dongle: why its state is unknown when the
// probe can say (its lock was refused), else empty. False with `error` when the USB devices
// cannot be enumerated at all.
ORVEL_PLATFORM_API bool ListUsbDongles(bool probe, std::vector<UsbDongle>* dongles,
                                       std::string* error,
                                       std::vector<std::string>* notes = nullptr);

// One attached FTDI device as the enumeration found it; `device` lives as long as the list.
struct FoundDevice {
    UsbDongle info;
    std::string note; // why the state is unknown, when the probe can say
    libusb_device* device = nullptr;
    std::vector<uint8_t> portNumbers; // for ordering: bus first, then the chain
};

// Every FTDI device (any of the usual product ids) with its strings and port path, in port
// order, with `probe` probed as ListUsbDongles does; the lock of `ownPort` (this process's own)
// is not looked at. Devices whose node this user may not open are kept with the state NoAccess.
// Free the list with ftdi_list_free.
bool FindFtdiDevices(ftdi_context* ctx, bool probe, const std::string& ownPort,
                     ftdi_device_list** list, std::vector<FoundDevice>* found, std::string* error);

} // namespace orvel::platform
