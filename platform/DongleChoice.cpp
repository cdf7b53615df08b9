#include "DongleChoice.h"

#include "Driver.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <tuple>

namespace orvel::platform {
namespace {

// libftdi's answers: -4 from reading the strings or opening, the device node could not be
// opened; -3, -5 and -11 from opening it, the interface is claimed (by another program, or a
// kernel driver that would not let go of it); -8 no permission to take it over.
constexpr int kNodeOpenFailed = -4;
constexpr int kConfigurationRefused = -3;
constexpr int kClaimFailed = -5;
constexpr int kNoPermission = -8;
constexpr int kDetachFailed = -11;

bool Busy(int rc) {
    return rc == kConfigurationRefused || rc == kClaimFailed || rc == kDetachFailed;
}

// Opening the device for its strings failed: only libusb knows whether for want of permission.
bool AccessDenied(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(device, &handle);
    if (rc == 0)
        libusb_close(handle);
    return rc == LIBUSB_ERROR_ACCESS;
}

// One attached FTDI device as the enumeration found it.
struct Found {
    UsbDongle info;
    libusb_device* device = nullptr;
    std::vector<uint8_t> portNumbers; // for ordering: bus first, then the chain
};

// Every FTDI device (any of the usual product ids) with its strings and port path, in port
// order. Devices whose strings cannot be read because the node cannot be opened are kept with
// the state NoAccess. `devices` must stay alive while the libusb_device pointers are used.
bool Enumerate(ftdi_context* ctx, ftdi_device_list** devices, std::vector<Found>* found) {
    found->clear();
    if (ftdi_usb_find_all(ctx, devices, 0, 0) < 0)
        return false;
    for (ftdi_device_list* d = *devices; d; d = d->next) {
        Found f;
        f.device = d->dev;
        uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(d->dev, ports, sizeof ports);
        const uint8_t bus = libusb_get_bus_number(d->dev);
        f.portNumbers.push_back(bus);
        f.info.port = std::to_string(bus);
        for (int i = 0; i < depth; ++i) {
            f.portNumbers.push_back(ports[i]);
            f.info.port += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
        }
        char description[128] = {};
        char serial[64] = {};
        const int rc = ftdi_usb_get_strings(ctx, d->dev, nullptr, 0, description,
                                            sizeof description, serial, sizeof serial);
        if (rc == kNodeOpenFailed && AccessDenied(d->dev))
            f.info.state = DongleState::NoAccess; // could be the dongle: say so if none opens
        else if (rc < 0)
            continue; // gone while we looked, or not answering its descriptors
        f.info.description = description;
        f.info.serial = serial;
        found->push_back(std::move(f));
    }
    std::sort(found->begin(), found->end(),
              [](const Found& a, const Found& b) { return a.portNumbers < b.portNumbers; });
    return true;
}

// The library opens and closes the dongle for every call, so between two calls another of our
// programs could take it and the rest of a run would go through another dongle. A process keeps
// its dongle from the first open to its end with an advisory lock per port path; our other
// programs count a locked dongle as busy. The lock goes with the process (or when the dongle is
// no longer attached).
std::mutex g_lockMutex;
std::string g_heldPort;
int g_heldFd = -1;

std::string LockDirectory() {
    if (const char* dir = std::getenv("ORVEL_DONGLE_LOCK_DIR"); dir && *dir)
        return dir;
    // In a umockdev testbed the port paths are the testbed's own: so are their locks.
    if (const char* bed = std::getenv("UMOCKDEV_DIR"); bed && *bed)
        return bed;
    return ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
}

void ReleaseHeld() {
    if (g_heldFd >= 0)
        ::close(g_heldFd);
    g_heldFd = -1;
    g_heldPort.clear();
}

enum class Lock { Held, Taken, Busy };

// Takes the lock of `port` for this process unless it holds it already.
Lock TakeLock(const std::string& port) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (port == g_heldPort)
        return Lock::Held;
    const std::string path = LockDirectory() + "/quillmark-dongle-" + port + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Lock::Taken; // nowhere to coordinate: the USB claim alone decides
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return Lock::Busy;
    }
    ReleaseHeld();
    g_heldFd = fd;
    g_heldPort = port;
    return Lock::Taken;
}

// True when another of our programs holds the lock of `port` (it does not take it).
bool LockedElsewhere(const std::string& port) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (port == g_heldPort)
        return false;
    const std::string path = LockDirectory() + "/quillmark-dongle-" + port + ".lock";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

void DropLock(const std::string& port) {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    if (port == g_heldPort)
        ReleaseHeld();
}

std::string HeldPort() {
    std::lock_guard<std::mutex> guard(g_lockMutex);
    return g_heldPort;
}

enum class Failure { None, NotAttached, NotADongle, Failed, Busy, NoAccess };

// How telling a kept reason is: busy or no access before a failed open, before "not found".
int Rank(OpenFailure why, const std::string& detail) {
    switch (why) {
    case OpenFailure::kInUse:
    case OpenFailure::kNoPermission:
        return 3;
    case OpenFailure::kNotAttached:
        return 1;
    case OpenFailure::kUnknown:
        break;
    }
    return detail.empty() ? 0 : 2;
}

std::mutex g_openedMutex;
OpenedDevice g_opened;

std::string At(const UsbDongle& d) {
    return "dongle " + (d.serial.empty() ? std::string("(serial unknown)") : d.serial) +
           " at port " + d.port;
}

// What an open came to: the device it opened, or why it opened none, in the driver's notes.
void Keep(bool byDescription, Failure failure, const UsbDongle* opened, const std::string& line) {
    const OpenFailure why = failure == Failure::NotAttached || failure == Failure::NotADongle
                                ? OpenFailure::kNotAttached
                            : failure == Failure::Busy     ? OpenFailure::kInUse
                            : failure == Failure::NoAccess ? OpenFailure::kNoPermission
                                                           : OpenFailure::kUnknown;
    if (opened) {
        std::lock_guard<std::mutex> lock(g_openedMutex);
        g_opened = {opened->serial, opened->port};
    }
    // The library opens by description, then by serial: the second open's "not found" must not
    // hide why the first one failed.
    if (!byDescription && failure != Failure::None &&
        Rank(LastOpenFailure(), LastOpenFailureDetail()) >= Rank(why, line))
        return;
    NoteOpenFailure(why, line);
}

} // namespace

std::string DongleChoice::Describe() const {
    if (!serial.empty() && !port.empty())
        return "serial " + serial + " at port " + port;
    return serial.empty() ? "port " + port : "serial " + serial;
}

DongleChoice DongleChoiceFromEnvironment() {
    DongleChoice choice;
    if (const char* s = std::getenv("ORVEL_DONGLE_SERIAL"))
        choice.serial = s;
    if (const char* p = std::getenv("ORVEL_DONGLE_PORT"))
        choice.port = p;
    return choice;
}

bool LooksLikePortPath(std::string_view text) {
    // bus "-" port { "." port }, every part a decimal number
    const size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size())
        return false;
    bool digitBefore = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digitBefore)
                return false;
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

std::string_view DongleStateName(DongleState state) {
    switch (state) {
    case DongleState::Free:
        return "free";
    case DongleState::Busy:
        return "busy";
    case DongleState::NoAccess:
        return "no access";
    case DongleState::Unknown:
        break;
    }
    return "unknown";
}

std::vector<size_t> OpenCandidates(const std::vector<UsbDongle>& devices,
                                   const DongleChoice& choice, std::string_view name,
                                   bool byDescription) {
    std::vector<size_t> order;
    for (size_t i = 0; i < devices.size(); ++i) {
        const UsbDongle& d = devices[i];
        if ((!choice.serial.empty() && d.serial != choice.serial) ||
            (!choice.port.empty() && d.port != choice.port))
            continue;
        if ((byDescription ? d.description : d.serial) == name)
            order.push_back(i);
    }
    return order;
}

bool ListUsbDongles(bool probe, std::vector<UsbDongle>* dongles, std::string* error) {
    dongles->clear();
    // ftdi_new fails when libusb cannot start (no USB bus to search, as in a container), far
    // more often than for want of memory.
    ftdi_context* ctx = ftdi_new();
    if (!ctx) {
        *error = "cannot list the USB devices: the USB library cannot start";
        return false;
    }
    ftdi_device_list* devices = nullptr;
    std::vector<Found> found;
    if (!Enumerate(ctx, &devices, &found)) {
        *error = std::string("cannot list the USB devices: ") + ftdi_get_error_string(ctx);
        ftdi_free(ctx);
        return false;
    }
    for (Found& f : found) {
        if (probe && f.info.state != DongleState::NoAccess && LockedElsewhere(f.info.port)) {
            f.info.state = DongleState::Busy; // between two calls of another of our programs
        } else if (probe && f.info.state != DongleState::NoAccess) {
            const int rc = ftdi_usb_open_dev(ctx, f.device);
            if (rc == 0) {
                f.info.state = DongleState::Free;
                ftdi_usb_close(ctx);
            } else {
                f.info.state = Busy(rc) ? DongleState::Busy
                               : rc == kNodeOpenFailed || rc == kNoPermission
                                   ? DongleState::NoAccess
                                   : DongleState::Unknown;
            }
        }
        dongles->push_back(std::move(f.info));
    }
    ftdi_list_free(&devices);
    ftdi_free(ctx);
    return true;
}

uint32_t OpenChosenUsbDevice(ftdi_context* ctx, const char* name, bool byDescription) {
    if (!name)
        return kInvalidParameter;
    const DongleChoice choice = DongleChoiceFromEnvironment();
    ftdi_device_list* devices = nullptr;
    std::vector<Found> found;
    if (!Enumerate(ctx, &devices, &found)) {
        Keep(byDescription, Failure::Failed, nullptr,
             std::string("cannot list the USB devices: ") + ftdi_get_error_string(ctx));
        return kIoError;
    }
    std::vector<UsbDongle> infos;
    for (const Found& f : found)
        infos.push_back(f.info);
    std::vector<size_t> order = OpenCandidates(infos, choice, name, byDescription);
    // The dongle this process has used so far, while it is attached, is the only one it takes.
    if (const std::string held = HeldPort(); !held.empty()) {
        const auto at = std::find_if(infos.begin(), infos.end(),
                                     [&](const UsbDongle& d) { return d.port == held; });
        if (at == infos.end()) {
            DropLock(held);
        } else {
            const size_t index = static_cast<size_t>(at - infos.begin());
            if (std::find(order.begin(), order.end(), index) != order.end())
                order = {index};
        }
    }

    uint32_t status = kDeviceNotFound;
    Failure failure = Failure::NotAttached;
    const UsbDongle* opened = nullptr;
    std::string line; // why none opened, for the operator
    std::vector<const UsbDongle*> busy;
    for (const size_t i : order) {
        const UsbDongle& d = infos[i];
        const Lock lock = TakeLock(d.port);
        const int rc = lock == Lock::Busy                 ? kClaimFailed
                       : d.state == DongleState::NoAccess ? kNodeOpenFailed
                                                          : ftdi_usb_open_dev(ctx, found[i].device);
        if (rc != 0 && lock == Lock::Taken)
            DropLock(d.port);
        if (rc == 0) {
            status = kOk;
            failure = Failure::None;
            opened = &d;
            break;
        }
        status = kDeviceNotOpened;
        if (Busy(rc)) {
            // Claimed by another program; with nothing chosen the next one may be free.
            busy.push_back(&d);
            failure = Failure::Busy;
            line = At(d) + " is in use by another program";
            continue;
        }
        if (rc == kNodeOpenFailed || rc == kNoPermission) {
            failure = Failure::NoAccess;
            line = "no permission to open " + At(d) +
                   " (install the udev rule, be in the plugdev group, plug it in again)";
        } else {
            failure = Failure::Failed;
            line = At(d) + " cannot be opened: " + ftdi_get_error_string(ctx);
        }
        break;
    }
    if (busy.size() > 1 && failure == Failure::Busy) {
        line = "all " + std::to_string(busy.size()) +
               " dongles attached are in use by another program";
        for (size_t k = 0; k < busy.size(); ++k)
            line += (k == 0 ? " (" : ", ") + busy[k]->serial + " at " + busy[k]->port;
        line += ")";
    }
    if (order.empty()) {
        // Nothing to try: say what the choice or the bus lacks.
        const auto chosen = std::find_if(infos.begin(), infos.end(), [&](const UsbDongle& d) {
            return (choice.serial.empty() || d.serial == choice.serial) &&
                   (choice.port.empty() || d.port == choice.port);
        });
        if (!choice.Any() && chosen == infos.end()) {
            line = "no dongle with " + choice.Describe() + " is attached";
        } else if (!choice.Any() && chosen->state == DongleState::NoAccess) {
            failure = Failure::NoAccess;
            line = "no permission to open the device at port " + chosen->port +
                   " (install the udev rule, be in the plugdev group, plug it in again)";
        } else if (!choice.Any()) {
            failure = Failure::NotADongle;
            line = "the device with " + choice.Describe() + " is not a dongle (serial " +
                   chosen->serial + ", description \"" + chosen->description + "\")";
        } else if (const auto locked = std::find_if(
                       infos.begin(), infos.end(),
                       [](const UsbDongle& d) { return d.state == DongleState::NoAccess; });
                   locked != infos.end()) {
            failure = Failure::NoAccess;
            line = "no permission to open the USB device at port " + locked->port +
                   " (install the udev rule, be in the plugdev group, plug it in again)";
        }
    }
    Keep(byDescription, failure, opened, line);
    ftdi_list_free(&devices);
    return status;
}

OpenedDevice LastOpenedDevice() {
    std::lock_guard<std::mutex> lock(g_openedMutex);
    return g_opened;
}

} // namespace orvel::platform
