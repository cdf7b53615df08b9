#include "base/TempFile.h"

#include "base/Files.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quill::base {
namespace {

// The name /proc gives an open file, when there is a /proc to give one.
bool ProcName(int fd, std::string* name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::access(proc.c_str(), R_OK) != 0)
        return false;
    *name = proc;
    return true;
}

} // namespace

int OpenPrivateTempFile(std::string* name, std::string* named) {
    named->clear();
    // An unnamed file (O_TMPFILE) when the folder's file system has them, else one in memory.
    int fd = ::open(TempFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = ::memfd_create("quillmark-input", MFD_CLOEXEC);
    if (fd >= 0) {
        if (ProcName(fd, name))
            return fd;
        ::close(fd); // an anonymous file without /proc has no name at all
    }
    // An older kernel, a file system without O_TMPFILE, a sandbox without memfd, or no /proc.
    std::string path = TempFolder() + "quillmark-input-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ProcName(fd, name)) {
        ::unlink(path.c_str()); // the descriptor keeps it: nothing is left behind
        return fd;
    }
    *name = path;
    *named = path;
    return fd;
}

} // namespace quill::base
