/*
 * Words the extra lines shown after a failed download or an incomplete forward, choosing them from
 * the result and counts passed in.
 */
#include "app/OperatorLines.h"

#include "hex/Hex.h"
#include "runs/HexFile.h"

#include <algorithm>

namespace quill {

std::optional<std::string> DownloadFailureLine(const SequenceResult& result, int page, int pages) {
    const Step at = result.stoppedAt;
    // An abort before these steps gets no partly-programmed line.
    const bool touched = at == Step::Erase || at == Step::Program || at == Step::Checksum;
    if (result.aborted && touched) {
        // The library's box for the call the abort ended reads like a wiring fault.
        return std::string(kPartlyProgrammedLine);
    }
    if (result.checksumMismatch && at == Step::Program && pages > 0) {
        // The clamp keeps the page believable: of 8 pages, 0 becomes 1 and 9 becomes 8. It needs
        // pages above 0, as tested.
        return Format("      Page %d of %d reads back other than the file: flash again; if it "
                      "repeats, check the target and its supply",
                      std::clamp(page, 1, pages), pages);
    }
    return std::nullopt;
}

std::string OutboxWaitingLine(std::optional<size_t> waiting) {
    if (!waiting) {
        return "  Not yet on the line's server: the runs wait in the outbox";
    }
    // One gives "1 run waits", three "3 runs wait".
    return "  Not yet on the line's server: " + std::to_string(*waiting) +
           (*waiting == 1 ? " run waits" : " runs wait") + " in the outbox";
}

} // namespace quill
