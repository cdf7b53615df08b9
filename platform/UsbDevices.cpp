#include "UsbDevices.h"

#include "DongleLock.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>
// <linux/usbdevice_fs.h> needs <linux/ioctl.h> first.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvel::platform {
namespace {

// libftdi's answer when the device node could not be opened to read the strings.
constexpr int kNodeOpenFailed = -4;

// Opening the device for its strings failed: only libusb knows whether for want of permission.
bool AccessDenied(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(device, &handle);
    if (rc == 0)
        libusb_close(handle);
    return rc == LIBUSB_ERROR_ACCESS;
}

// True when a program has claimed the device's interface through usbfs. Asks the kernel which
// driver holds it: a query that takes nothing, where opening the device would detach a kernel
// driver and claim the interface. libusb reports "usbfs" as no driver at all, so this asks the
// device node itself.
bool ClaimedByAProgram(libusb_device* device) {
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                  static_cast<unsigned>(libusb_get_bus_number(device)),
                  static_cast<unsigned>(libusb_get_device_address(device)));
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    usbdevfs_getdriver query{};
    query.interface = 0; // the one interface of the dongle's FT232R
    const int rc = ::ioctl(fd, USBDEVFS_GETDRIVER, &query);
    ::close(fd);
    query.driver[sizeof query.driver - 1] = '\0';
    return rc == 0 && std::strcmp(query.driver, "usbfs") == 0;
}

void Probe(FoundDevice* f, const std::string& ownPort) {
    if (f->info.state == DongleState::NoAccess)
        return;
    if (f->info.port != ownPort) {
        const LockSeen lock = LookAtDongleLock(f->info.port);
        if (lock.state == LockSeen::kRefused) {
            f->info.state = DongleState::Unknown;
            f->note = lock.line;
            return;
        }
        if (lock.state == LockSeen::kHeld) {
            f->info.state = DongleState::Busy; // between two calls of another of our programs
            return;
        }
    }
    f->info.state = ClaimedByAProgram(f->device) ? DongleState::Busy : DongleState::Free;
}

} // namespace

bool FindFtdiDevices(ftdi_context* ctx, bool probe, const std::string& ownPort,
                     ftdi_device_list** list, std::vector<FoundDevice>* found, std::string* error) {
    found->clear();
    *list = nullptr;
    if (ftdi_usb_find_all(ctx, list, 0, 0) < 0) {
        *error = std::string("cannot list the USB devices: ") + ftdi_get_error_string(ctx);
        return false;
    }
    for (ftdi_device_list* d = *list; d; d = d->next) {
        FoundDevice f;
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
        // Reads the strings over the control endpoint: the device is opened, not claimed.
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
        if (probe)
            Probe(&f, ownPort);
        found->push_back(std::move(f));
    }
    std::sort(found->begin(), found->end(), [](const FoundDevice& a, const FoundDevice& b) {
        return a.portNumbers < b.portNumbers;
    });
    return true;
}

bool ListUsbDongles(bool probe, std::vector<UsbDongle>* dongles, std::string* error,
                    std::vector<std::string>* notes) {
    dongles->clear();
    if (notes)
        notes->clear();
    // ftdi_new fails when libusb cannot start (no USB bus to search, as in a container), far
    // more often than for want of memory.
    ftdi_context* ctx = ftdi_new();
    if (!ctx) {
        *error = "cannot list the USB devices: the USB library cannot start";
        return false;
    }
    ftdi_device_list* list = nullptr;
    std::vector<FoundDevice> found;
    const bool listed = FindFtdiDevices(ctx, probe, {}, &list, &found, error);
    for (FoundDevice& f : found) {
        dongles->push_back(std::move(f.info));
        if (notes)
            notes->push_back(std::move(f.note));
    }
    ftdi_list_free(&list);
    ftdi_free(ctx);
    return listed;
}

} // namespace orvel::platform
