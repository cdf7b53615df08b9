// The lock a process keeps on its dongle. The library opens and closes the dongle for every call,
// so between two calls another of our programs could take it and the rest of a run would go
// through another dongle. A process keeps its dongle from its first open to its end with an
// advisory lock per port path; our other programs count a locked dongle as busy.
//
// The lock folder (/run/lock) is shared with every user of the station, who may plant anything
// at a lock's path: lock files are opened without following links and without blocking, and
// anything but a regular file is refused. A lock file is made 0644: other users (the plugdev
// group's operators among them) can open it to see the dongle is held, none can write to it.
#pragma once

#include <mutex>
#include <string>

namespace orvel::platform {

// ORVEL_DONGLE_LOCK_DIR, else a umockdev testbed's folder, else /run/lock, else /tmp.
std::string DongleLockDirectory();
std::string DongleLockPath(const std::string& port);

// What a look at another process's lock finds, without taking it.
struct LockSeen {
    enum State { kFree, kHeld, kRefused } state = kFree;
    std::string line; // kRefused: why, for the operator
};
LockSeen LookAtDongleLock(const std::string& port);

// The one lock a driver holds; it goes with the object (or the process).
class DongleLock {
  public:
    struct Taken {
        enum State {
            kOurs,    // held already
            kTaken,   // taken now
            kNowhere, // no lock file can be made: the USB claim alone decides
            kBusy,    // another process holds it
            kRefused, // something not a regular file lies at the path
        } state;
        std::string line; // kRefused: why, for the operator
    };

    DongleLock() = default;
    ~DongleLock();
    DongleLock(const DongleLock&) = delete;
    DongleLock& operator=(const DongleLock&) = delete;

    // Takes the lock of `port`, giving up the one held before, unless it holds it already.
    Taken Take(const std::string& port);
    // Gives up the lock of `port` if it is the one held.
    void Drop(const std::string& port);
    std::string HeldPort() const;

  private:
    void Release();

    mutable std::mutex mutex_;
    std::string port_;
    int fd_ = -1;
};

} // namespace orvel::platform
