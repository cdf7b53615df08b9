/*
 * Opens files through OpenFile and turns away those whose size cannot be had; makes folders one
 * level at a time, from the top down. Failures to open leave a text in `why`.
 */
#include "base/SafeOpen.h"

#include "base/Files.h"
#include "base/WideText_windows.h"

#include <cstring>
#include <io.h>

namespace quill::base {

int OpenRegularFile(const std::string& path, int flags, std::string* why, unsigned mode) {
    const int fd = OpenFile(path, flags, mode);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    std::uint64_t size = 0;
    // The size is not used: the call serves as the test of what was opened.
    if (!SizeOfFile(fd, &size)) {
        // Kept because closing the file may change errno before it is set for the caller.
        const int error = errno;
        *why = error == EISDIR ? "a directory, not a file" : "not a regular file";
        CloseFile(fd);
        errno = error == EISDIR ? EISDIR : EINVAL;
        return -1;
    }
    return fd;
}

std::FILE* OpenRegularForReading(const std::string& path, std::string* why) {
    const int fd = OpenRegularFile(path, 0 /* O_RDONLY */, why);
    if (fd < 0)
        return nullptr;
    std::FILE* in = ::_fdopen(fd, "rb");
    if (in == nullptr) {
        *why = std::strerror(errno);
        CloseFile(fd);
    }
    return in;
}

bool MakeFolders(const std::string& folder) {
    if (folder.empty())
        return true;
    // "C:\" and "\\server\share\" are not made; every folder below them is.
    for (std::size_t end = folder.find_first_of("/\\", 1);;
         end = folder.find_first_of("/\\", end + 1)) {
        const std::string part = folder.substr(0, end);
        // "C:\a\b" gives "C:", which is passed over, then "C:\a" and the whole path. A refused
        // parent may well exist already, so access denied does not end the walk; IsFolder decides.
        if (!part.empty() && part.back() != ':' &&
            !::CreateDirectoryW(Widen(part).c_str(), nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_ACCESS_DENIED)
            return false;
        if (end == std::string::npos || end + 1 == folder.size())
            break;
    }
    return IsFolder(folder);
}

} // namespace quill::base
