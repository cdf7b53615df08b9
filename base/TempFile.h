// A private temporary file: no other program finds it by a name in a folder, and it goes away
// with the last descriptor on it, whatever way the program ends.
#pragma once

#include <string>

namespace quill::base {

// Opens one for reading and writing: on disk in the temporary folder when that allows it, else in
// memory. `name` is a name this process can open it by while it is open. Where no unnamed file can
// be made, or it cannot be named: a file of our own in the temporary folder, readable by us alone,
// whose path `named` holds for the caller to remove when done (empty when nothing is to remove).
// -1 when none can be made.
int OpenPrivateTempFile(std::string* name, std::string* named);

} // namespace quill::base
