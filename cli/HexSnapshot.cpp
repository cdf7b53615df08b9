#include "cli/HexSnapshot.h"

#include "cli/Interrupt.h"
#include "cli/Sha256.h"
#include "config/SettingsFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::cli {
namespace {

// An unnamed file: on disk in the temporary folder when it allows that, else in memory.
int UnnamedFile() {
    const char* dir = std::getenv("TMPDIR");
    int fd =
        ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = ::memfd_create("quillmark-hex", MFD_CLOEXEC);
    }
    return fd;
}

// A HEX file for 128 KiB of flash is a few hundred KiB; far larger ones are read in place.
constexpr off_t kMaxSnapshotBytes = off_t{64} << 20;

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

} // namespace

HexSnapshot::~HexSnapshot() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool HexSnapshot::Take(const std::string& path, std::string* error) {
    std::string why;
    const int in = config::OpenRegularFile(path, O_RDONLY, &why);
    if (in < 0) {
        *error = why;
        return false;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || st.st_size > kMaxSnapshotBytes) {
        *error = "too large for a private copy";
        ::close(in);
        return false;
    }
    const int out = UnnamedFile();
    if (out < 0) {
        *error = std::string("no room for a private copy: ") + std::strerror(errno);
        ::close(in);
        return false;
    }
    cli::Sha256 sha;
    uint64_t bytes = 0;
    static char block[1 << 16];
    bool ok = true;
    for (;;) {
        if (Interrupted()) {
            *error = "interrupted";
            ok = false;
            break;
        }
        const ssize_t got = ::read(in, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = std::strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        sha.Update(block, static_cast<size_t>(got));
        bytes += static_cast<uint64_t>(got);
        if (!WriteAll(out, block, static_cast<size_t>(got))) {
            *error = std::string("the private copy could not be written: ") + std::strerror(errno);
            ok = false;
            break;
        }
    }
    ::close(in);
    if (!ok) {
        ::close(out);
        return false;
    }
    // The library opens the copy by name: without /proc there is none, and the file is read
    // in place as before.
    const std::string name = "/proc/self/fd/" + std::to_string(out);
    if (::access(name.c_str(), R_OK) != 0) {
        *error = "no name for a private copy (/proc)";
        ::close(out);
        return false;
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = out;
    path_ = name;
    sha256_ = cli::Sha256::Hex(sha.Finish());
    bytes_ = bytes;
    return true;
}

} // namespace quill::cli
