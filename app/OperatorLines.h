// The window's own lines under a failed step's red line: what the library's short texts leave an
// operator to guess. No Qt, so a test reaches them without a screen.
#pragma once

#include "sequences/Sequences.h"

#include <optional>
#include <string>

namespace quill {

// Under the error line of a download the Abort button ended after something was erased.
inline constexpr std::string_view kPartlyProgrammedLine =
    "      Aborted: the target is only partly programmed; flash it again";

// The line that says what a failed download leaves on the target and what to do, for a download
// that stopped with `result`; `page` is the page the programming was at (from 1) of `pages`, as
// the progress bar last counted them. None when the library's line says enough.
std::optional<std::string> DownloadFailureLine(const SequenceResult& result, int page, int pages);

// Why the import refused the file, on one line (Latin-1) with the record's line number where the
// reader gives one: `refusal` is what the reading of another format said; otherwise `imported`
// (the file the import read) is read again as the import reads it. `named` is the operator's path,
// for a file that cannot be opened. Empty when the reading finds nothing wrong.
std::string ImportRefusalLine(const std::string& refusal, const std::string& imported,
                              const std::string& named);

// The short line a forward that left runs in the outbox shows; `waiting` none: not known.
std::string OutboxWaitingLine(std::optional<size_t> waiting);

} // namespace quill
