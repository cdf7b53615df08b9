#include "runs/InputCopy.h"

#include "runs/HexFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::runs {
namespace {

// An unnamed file: on disk in the temporary folder when it allows that, else in memory.
int UnnamedFile() {
    const char* dir = std::getenv("TMPDIR");
    int fd =
        ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = ::memfd_create("quillmark-input", MFD_CLOEXEC);
    }
    return fd;
}

// A HEX file for 128 KiB of flash is a few hundred KiB; far larger ones are read in place.
constexpr uint64_t kMaxCopyBytes = uint64_t{64} << 20;

// The name under which the library opens the copy; empty without /proc.
std::string NameOf(int fd) {
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    return ::access(name.c_str(), R_OK) == 0 ? name : std::string();
}

} // namespace

InputCopy::~InputCopy() {
    Drop();
}

void InputCopy::Drop() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    path_.clear();
    sha256_.clear();
    bytes_ = 0;
}

bool InputCopy::Take(const std::string& path, std::string* error) {
    Drop();
    int out = UnnamedFile();
    std::string name = out >= 0 ? NameOf(out) : std::string();
    if (name.empty() && out >= 0) {
        ::close(out);
        out = -1;
    }
    HexFileOptions options;
    options.hash = true;
    options.copyTo = out;
    options.maxBytes = out >= 0 ? kMaxCopyBytes : UINT64_MAX;
    HexFileRead read = ReadHexFile(path, options);
    if (read.status == HexFileRead::Status::TooLarge ||
        read.status == HexFileRead::Status::CopyFailed) {
        // No copy, but still the hash of what was read: the import reads the file in place.
        if (out >= 0) {
            ::close(out);
            out = -1;
        }
        options.copyTo = -1;
        options.maxBytes = UINT64_MAX;
        read = ReadHexFile(path, options);
    }
    if (read.status != HexFileRead::Status::Read) {
        *error = read.error;
        if (out >= 0) {
            ::close(out);
        }
        return false;
    }
    fd_ = out;
    path_ = out >= 0 ? name : path;
    sha256_ = read.sha256;
    bytes_ = read.bytes;
    return true;
}

} // namespace quill::runs
