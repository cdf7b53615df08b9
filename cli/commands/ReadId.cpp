// read-id: connect, then LIN identifier 0 of the target.
#include "cli/CommandContext.h"
#include "config/AppData.h"

namespace quill::cli {

// Without extern this const would have internal linkage and could not be referred to from another
// source file.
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
            const SequenceResult result = sequences.ReadTargetIdentifier();
            // The event goes out only when bytes were read. TakeStep gets the result either way,
            // so a failed read still decides the exit code.
            if (result.identifier) {
                c.events.Emit("identifier", {{"identifier", 0}, {"bytes", *result.identifier}});
            }
            return TakeStep(c, Step::ReadId, result);
        });
    },
};

} // namespace quill::cli
