// reset: connect, then the kernel's reset request.
#include "cli/CommandContext.h"
#include "config/AppData.h"

namespace quill::cli {

extern const Command kResetCommand = {
    "reset",
    "",
    "connect, then send the kernel its reset request",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupConnect | kGroupRecords | kGroupRunFields,
    {},
    true,
    nullptr,
    [](CommandContext& context) {
        // Whatever TakeStep makes of the reset's result is returned as it stands, so success and
        // failure share this one path and need no branch here.
        return RunConnected(context, [](CommandContext& c, DownloadSequences& sequences) {
            return TakeStep(c, Step::Reset, sequences.ResetTarget());
        });
    },
};

} // namespace quill::cli
