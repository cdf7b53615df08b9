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

// The short line a forward that left runs in the outbox shows; `waiting` none: not known.
std::string OutboxWaitingLine(std::optional<size_t> waiting);

} // namespace quill
