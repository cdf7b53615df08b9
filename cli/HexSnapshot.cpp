#include "cli/HexSnapshot.h"

#include "cli/HexFile.h"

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
constexpr uint64_t kMaxSnapshotBytes = uint64_t{64} << 20;

} // namespace

HexSnapshot::~HexSnapshot() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool HexSnapshot::Take(const std::string& path, std::string* error) {
    const int out = UnnamedFile();
    if (out < 0) {
        *error = std::string("no room for a private copy: ") + std::strerror(errno);
        return false;
    }
    HexFileOptions options;
    options.hash = true;
    options.copyTo = out;
    options.maxBytes = kMaxSnapshotBytes;
    const HexFileRead read = ReadHexFile(path, options);
    if (read.status != HexFileRead::Status::Read) {
        *error = read.error;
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
    sha256_ = read.sha256;
    bytes_ = read.bytes;
    return true;
}

} // namespace quill::cli
