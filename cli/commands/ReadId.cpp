// read-id: connect, then LIN identifier 0 of the target.
#include "cli/CommandContext.h"
#include "config/AppData.h"

namespace quill::cli {

extern const Command kReadIdCommand = {
    "read-id",
    "",
    "connect, then read LIN identifier 0 of the target",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupConnect | kGroupRecords | kGroupRunFields,
    {},
    true,
    nullptr,
    [](CommandContext& context) {
        return RunConnected(context, [](CommandContext& c, DownloadSequences& sequences) {
            return TakeStep(c, Step::ReadId, sequences.ReadTargetIdentifier());
        });
    },
};

} // namespace quill::cli
