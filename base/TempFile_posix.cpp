#include "base/TempFile.h"

#include "base/Files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace quill::base {

int OpenPrivateTempFile(std::string* name) {
    // An unnamed file (O_TMPFILE) when the folder's file system has them, else one in memory.
    int fd = ::open(TempFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        fd = ::memfd_create("quillmark-input", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    *name = "/proc/self/fd/" + std::to_string(fd);
    if (::access(name->c_str(), R_OK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace quill::base
