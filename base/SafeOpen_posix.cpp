/*
 * Opens a file first and checks its type on the descriptor, so the answer holds for the very file
 * opened, even if the path changes meanwhile. The stream version builds on the descriptor version.
 */
#include "base/SafeOpen.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::base {

int OpenRegularFile(const std::string& path, int flags, std::string* why, unsigned mode) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        // ENXIO: a FIFO opened for writing that has no reader.
        *why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file";
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        *why = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::FILE* OpenRegularForReading(const std::string& path, std::string* why) {
    const int fd = OpenRegularFile(path, O_RDONLY, why);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor, and fclose closes both.
    std::FILE* in = ::fdopen(fd, "rb");
    if (in == nullptr) {
        *why = std::strerror(errno);
        ::close(fd);
    }
    return in;
}

bool MakeFolders(const std::string& folder) {
    if (folder.empty())
        return true;
    // Starting at 1 skips a leading slash. "/a/b/" makes "/a", then "/a/b", and stops at the
    // closing slash.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string part = folder.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (end == std::string::npos || end + 1 == folder.size())
            break;
    }
    struct stat st {};
    // EEXIST also comes for a plain file of that name, so the last word is whether a folder is
    // there.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace quill::base
