#include "DongleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvel::platform {
namespace {

constexpr mode_t kLockMode = 0644;
// Never follow a planted link, never wait for a planted FIFO's other end, never take a planted
// terminal as ours.
constexpr int kSafely = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string Refusal(const std::string& path, const char* kind) {
    return "the dongle lock " + path + " is not a regular file (" + kind +
           "): remove it, or set ORVEL_DONGLE_LOCK_DIR to a folder of your own";
}

const char* Kind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a folder";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    }
    return "not a file";
}

// The lock file at `path`, opened safely: made (0644 whatever the umask) when `create` and it is
// missing, else opened for writing if we may, for reading if not (flock works on either).
// -1 with `refusal` empty when there is none and none can be made.
int OpenLockFile(const std::string& path, bool create, std::string* refusal) {
    refusal->clear();
    if (create) {
        const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kSafely, kLockMode);
        if (made >= 0) {
            ::fchmod(made, kLockMode);
            return made;
        }
    }
    int fd = ::open(path.c_str(), O_RDWR | kSafely);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | kSafely);
    if (fd < 0) {
        if (errno == ELOOP)
            *refusal = Refusal(path, "a symbolic link");
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *refusal = Refusal(path, Kind(st.st_mode));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::string DongleLockDirectory() {
    if (const char* dir = std::getenv("ORVEL_DONGLE_LOCK_DIR"); dir && *dir)
        return dir;
    // In a umockdev testbed the port paths are the testbed's own: so are their locks.
    if (const char* bed = std::getenv("UMOCKDEV_DIR"); bed && *bed)
        return bed;
    return ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
}

std::string DongleLockPath(const std::string& port) {
    return DongleLockDirectory() + "/quillmark-dongle-" + port + ".lock";
}

LockSeen LookAtDongleLock(const std::string& port) {
    LockSeen seen;
    const int fd = OpenLockFile(DongleLockPath(port), false, &seen.line);
    if (fd < 0) {
        seen.state = seen.line.empty() ? LockSeen::kFree : LockSeen::kRefused;
        return seen;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        seen.state = LockSeen::kHeld;
    ::close(fd);
    return seen;
}

DongleLock::~DongleLock() {
    Release();
}

void DongleLock::Release() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    port_.clear();
}

DongleLock::Taken DongleLock::Take(const std::string& port) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (port == port_)
        return {Taken::kOurs, {}};
    std::string refusal;
    const int fd = OpenLockFile(DongleLockPath(port), true, &refusal);
    if (fd < 0)
        return refusal.empty() ? Taken{Taken::kNowhere, {}} : Taken{Taken::kRefused, refusal};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return {Taken::kBusy, {}};
    }
    Release();
    fd_ = fd;
    port_ = port;
    return {Taken::kTaken, {}};
}

void DongleLock::Drop(const std::string& port) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (port == port_)
        Release();
}

std::string DongleLock::HeldPort() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return port_;
}

} // namespace orvel::platform
