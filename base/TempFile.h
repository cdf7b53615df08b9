// A private temporary file: no other program finds it by a name in a folder, and it goes away
// with the last descriptor on it, whatever way the program ends.
#pragma once

#include <string>

namespace quill::base {

// Opens one for reading and writing: on disk in the temporary folder when that allows it, else in
// memory. `name` is a name this process can open it by while it is open. -1 when none can be made.
int OpenPrivateTempFile(std::string* name);

} // namespace quill::base
