#include "usbbench/Testbed.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace quill::usbbench {
namespace {

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer chip) {
    return static_cast<FtdiChip*>(chip)->HandleIoctl(client);
}

void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer chip) {
    static_cast<FtdiChip*>(chip)->ClientVanished(client);
}

std::string Text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

} // namespace

bool Testbed::Preloaded() {
    // Tested on the variable itself: umockdev's own check caches its first answer.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

namespace {
std::string Prepended(const char* name, const std::string& first, char separator) {
    const char* old = std::getenv(name);
    return old && *old ? first + separator + old : first;
}
} // namespace

void Testbed::PreloadEnvironment(const std::string& first) {
    const std::string preload = first.empty() ? PreloadLibrary() : first + ":" + PreloadLibrary();
    setenv("LD_PRELOAD", Prepended("LD_PRELOAD", preload, ':').c_str(), 1);
    // A sanitized program refuses to start with another library ahead of its runtime.
    setenv("ASAN_OPTIONS", Prepended("ASAN_OPTIONS", "verify_asan_link_order=0", ':').c_str(), 1);
}

void Testbed::EnterPreloadedProcess(char** argv) {
    if (Preloaded())
        return;
    PreloadEnvironment();
    execv("/proc/self/exe", argv);
    std::perror("cannot start again with umockdev's preload library");
    std::exit(127);
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {
    if (!testbed_)
        throw std::runtime_error("cannot create the umockdev testbed");
}

Testbed::~Testbed() {
    for (Dongle& d : dongles_) {
        Withdraw(d, false);
        Detach(d);
    }
    g_object_unref(testbed_);
}

size_t Testbed::Add(const ChipOptions& options) {
    Dongle d;
    d.chip = std::make_unique<FtdiChip>(options);
    d.devnum = static_cast<int>(dongles_.size()) + 2; // 1 is the root hub's
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", d.devnum);
    d.devnode = node;
    dongles_.push_back(std::move(d));
    Present(dongles_.back());
    return dongles_.size() - 1;
}

void Testbed::Present(Dongle& d) {
    // The device as udev records it: the node, the properties libusb and libftdi look for, and
    // the sysfs attributes libusb reads the descriptors and the configuration from.
    char text[96];
    std::string record;
    std::snprintf(text, sizeof text, "P: /devices/pci0000:00/usb1/1-%d\n", d.devnum - 1);
    record += text;
    record += "N: " + d.devnode.substr(5) + "\n";
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + d.devnode + "\n";
    std::snprintf(text, sizeof text, "E: BUSNUM=001\nE: DEVNUM=%03d\n", d.devnum);
    record += text;
    record += "H: descriptors=";
    for (uint8_t b : FtdiChip::Descriptors()) {
        std::snprintf(text, sizeof text, "%02X", b);
        record += text;
    }
    record += "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
        throw std::runtime_error("cannot add the emulated dongle: " + Text(error));
    std::snprintf(text, sizeof text, "/sys/devices/pci0000:00/usb1/1-%d", d.devnum - 1);
    d.syspath = text;
    // Read by libusb, which expects sysfs's trailing newline.
    umockdev_testbed_set_attribute(testbed_, d.syspath.c_str(), "busnum", "1\n");
    umockdev_testbed_set_attribute(testbed_, d.syspath.c_str(), "devnum",
                                   (std::to_string(d.devnum) + "\n").c_str());
    umockdev_testbed_set_attribute(testbed_, d.syspath.c_str(), "bConfigurationValue", "1\n");
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(OnIoctl), d.chip.get());
    g_signal_connect(d.handler, "client-vanished", G_CALLBACK(OnVanished), d.chip.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, d.devnode.c_str(), d.handler, &error))
        throw std::runtime_error("cannot emulate " + d.devnode + ": " + Text(error));
    d.present = true;
}

// A pulled device keeps its ioctl handler, which answers the descriptors a client still holds
// with ENODEV as the kernel does: without it umockdev's preload aborts the client in its next
// ioctl. Detach drops it, at a replug or the end.
void Testbed::Withdraw(Dongle& d, bool announce) {
    if (!d.present)
        return;
    d.present = false;
    if (announce)
        umockdev_testbed_uevent(testbed_, d.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, d.syspath.c_str());
}

void Testbed::Detach(Dongle& d) {
    if (d.handler == nullptr)
        return;
    umockdev_testbed_detach_ioctl(testbed_, d.devnode.c_str(), nullptr);
    g_object_unref(d.handler);
    d.handler = nullptr;
}

void Testbed::Unplug(size_t index) {
    Dongle& d = dongles_.at(index);
    d.chip->Unplug();
    Withdraw(d, true);
}

void Testbed::Replug(size_t index) {
    Dongle& d = dongles_.at(index);
    if (d.present)
        return;
    Detach(d);
    d.chip->Replug();
    Present(d);
}

} // namespace quill::usbbench
