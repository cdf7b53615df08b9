/*
 * Checks what lies at a path before it is opened and makes the folder for a new file.
 */
#include "records/StorePath.h"

#include "base/SafeOpen.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace quill::records {

bool CheckStorePath(const std::string& path, std::string* error) {
    struct stat st {};
    // stat follows links, so a link counts as what it points to, and a link to nothing as a
    // missing file.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        return true;
    }
    *error = S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file";
    return false;
}

bool MakeFolderOf(const std::string& file, std::string* error) {
    // For "a/b/s.db" the folder is "a/b".
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return true; // the current folder, or the root
    }
    const std::string folder = file.substr(0, slash);
    if (!base::MakeFolders(folder)) {
        *error = "its folder " + folder + " cannot be made (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

} // namespace quill::records
