// The checks every store's file passes before anything opens it.
#pragma once

#include <string>

namespace quill::records {

// False with `error` when `path` exists and is not a regular file: a FIFO would hold the run
// waiting for a reader or writer that never comes, a device may act on being opened. A missing
// file is fine: the store makes it.
bool CheckStorePath(const std::string& path, std::string* error);

// Makes the folder `file` lies in, and its missing parents, for the owner only (0700).
bool MakeFolderOf(const std::string& file, std::string* error);

} // namespace quill::records
