// Which FTDI device the usb backend opens when several are attached, and the one line that says
// why it opened none: pure functions of what the enumeration found and what each try met.
//
// A station may hold many dongles. The caller's choice (SetDongleChoice: `--dongle`), else
// ORVEL_DONGLE_SERIAL (the chip's USB serial) or ORVEL_DONGLE_PORT (the USB port path as sysfs
// names it, "1-2.3": bus, then the port chain; stable for a socket of the station), picks one;
// with both set, the device must match both. Without a choice, every attached device that the
// library's open asks for (by description, then by serial) is tried in port order, and one that
// another program holds is skipped for the next.
#pragma once

#include "platform/Driver.h"
#include "platform/Export.h"
#include "platform/UsbDevices.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// `text` as `--dongle` takes it: a port path, else a serial.
ORVEL_PLATFORM_API DongleChoice DongleChoiceFromText(std::string_view text);

// The choice every later open of the usb backend applies, in place of the environment's; nullopt
// goes back to the environment. Any thread; an open under way keeps the choice it started with.
ORVEL_PLATFORM_API void SetDongleChoice(std::optional<DongleChoice> choice);
// The choice in force: the one set, else the environment's.
ORVEL_PLATFORM_API DongleChoice CurrentDongleChoice();

// True when the library's open would take `device` (its description or its serial is the
// dongle's), or when its strings could not be read for want of permission: it may be one.
ORVEL_PLATFORM_API bool MayBeTheDongle(const UsbDongle& device);

// Indexes into `devices` the backend tries, in order, for an open by description
// (`byDescription`) or by serial of `name`, with the choice applied.
std::vector<size_t> OpenCandidates(const std::vector<UsbDongle>& devices,
                                   const DongleChoice& choice, std::string_view name,
                                   bool byDescription);

// What trying one candidate met.
struct Attempt {
    enum Result { kOpened, kBusy, kNoAccess, kLockRefused, kFailed } result;
    size_t index;    // into the devices
    std::string why; // kFailed: the USB library's words; kLockRefused: the lock's line
};

// The outcome of an open that tried `attempts` (in order; empty when no device fitted), with its
// status, cause, the device it meant and the operator's line. The handle is left 0.
OpenOutcome ExplainOpen(const std::vector<UsbDongle>& devices, const DongleChoice& choice,
                        const std::vector<Attempt>& attempts);

// Of a failed open by description and the open by serial that followed it, the one whose cause
// says more ("in use" or "no permission" before a failure with a line, before "not found").
const OpenOutcome& MoreTelling(const OpenOutcome& first, const OpenOutcome& second);

// What a backend's open `outcome` (of an open by `openBy`) tells: the library opens by serial
// right after its open by description failed, and why the first one failed may say more than
// "not found". `pending` keeps a failed open by description for the next open; every other open
// starts afresh.
OpenOutcome TellingOutcome(std::optional<OpenOutcome>* pending, uint32_t openBy,
                           const OpenOutcome& outcome);

} // namespace orvel::platform
