// A umockdev testbed holding emulated FTDI dongles. Programs that run with the testbed's
// environment (UMOCKDEV_DIR, and the preload library in LD_PRELOAD) see them as real USB devices.
#pragma once

#include "usbbench/FtdiChip.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace quill::usbbench {

class Testbed {
  public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Attaches one more dongle on bus 1 with the next free device number; returns its index.
    size_t Add(const ChipOptions& options);
    FtdiChip& Chip(size_t index) { return *dongles_.at(index).chip; }
    size_t Count() const { return dongles_.size(); }
    // "/dev/bus/usb/001/00N" of the dongle.
    const std::string& DevNode(size_t index) const { return dongles_.at(index).devnode; }

    // The dongle is pulled: its requests fail with ENODEV and its device disappears.
    void Unplug(size_t index);
    // Plugged in again at the same place.
    void Replug(size_t index);

    // The preload library that makes a process see the testbed.
    static const char* PreloadLibrary() { return "libumockdev-preload.so.0"; }
    // True when this process runs with the preload library (it must, to open the devices).
    static bool Preloaded();
    // Sets the environment a program needs to see the testbed: the preload library (after
    // `first`, when given, ahead of it) and leave for a sanitizer runtime to come second.
    static void PreloadEnvironment(const std::string& first = {});
    // Starts this program again with the preload library unless it already runs with it.
    static void EnterPreloadedProcess(char** argv);

  private:
    struct Dongle {
        std::unique_ptr<FtdiChip> chip;
        UMockdevIoctlBase* handler = nullptr;
        std::string syspath;
        std::string devnode;
        int devnum = 0;
        bool present = false;
    };
    void Present(Dongle& dongle);
    void Withdraw(Dongle& dongle, bool announce);
    void Detach(Dongle& dongle);

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<Dongle> dongles_;
};

} // namespace quill::usbbench
