// CSV cells (RFC 4180) that a spreadsheet opens as the texts they are: every CSV the tool writes
// quotes its cells here.
#pragma once

#include <string>
#include <string_view>

namespace quill::base {

// A text cell from outside (a record's field, a group's key). Quoted when it holds a comma, a
// quote or a line end. A cell that a spreadsheet would take for a formula (its first character
// =, +, -, @, a tab or a CR) gets a leading single quote and is quoted, as OWASP's rule for CSV
// injection says. A zero byte, which ends the line for many readers, becomes U+FFFD.
std::string CsvText(std::string_view text);

} // namespace quill::base
