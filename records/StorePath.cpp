/*
 * Looks at what a store's path names, and makes the folder a new file needs, before anything opens
 * it.
 */
#include "records/StorePath.h"

#include "base/Files.h"
#include "base/SafeOpen.h"

#include <cerrno>
#include <cstring>

namespace quill::records {

bool CheckStorePath(const std::string& path, std::string* error) {
    switch (base::KindOf(path)) {
    case base::FileKind::kMissing:
        return true;
    case base::FileKind::kRegular:
        return true;
    case base::FileKind::kFolder:
        *error = "a directory, not a file";
        return false;
    case base::FileKind::kOther:
        *error = "not a regular file";
        return false;
    case base::FileKind::kUnknown:
        // The message below comes from errno as the look at the path left it, so no call that may
        // change errno can go between.
        break;
    }
    *error = std::strerror(errno);
    return false;
}

bool MakeFolderOf(const std::string& file, std::string* error) {
    const size_t slash = file.find_last_of(base::kSeparators);
    if (slash == std::string::npos || slash == 0) {
        return true; // the current folder, or the root
    }
    // "a/b/runs.db" gives "a/b"; the separator is left out.
    const std::string folder = file.substr(0, slash);
    if (!base::MakeFolders(folder)) {
        *error = "its folder " + folder + " cannot be made (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

} // namespace quill::records
