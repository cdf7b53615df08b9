// Files and folders named from outside: opening one (the settings, a HEX file, a record store)
// without ever waiting on a FIFO or a device someone put in its place.
#pragma once

#include <cstdio>
#include <string>

namespace quill::base {

// Opens `path` with `flags` (plus O_CLOEXEC) without ever waiting on a FIFO or a device, and
// refuses what is not a regular file. The descriptor, in blocking mode again, or -1 with `why`.
int OpenRegularFile(const std::string& path, int flags, std::string* why, unsigned mode = 0644);
// The same for reading, as a stream.
std::FILE* OpenRegularForReading(const std::string& path, std::string* why);

// Creates `folder` and its missing parents, new ones readable by the owner only. True when the
// folder exists afterwards.
bool MakeFolders(const std::string& folder);

} // namespace quill::base
