// connect: dongle status and identification, the user NAD if one is set, the target's kernel.
#include "cli/CommandContext.h"
#include "config/AppData.h"

namespace quill::cli {

extern const Command kConnectCommand = {
    "connect",
    "",
    "connect to the target's boot kernel",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupConnect | kGroupRecords | kGroupRunFields,
    {},
    true,
    nullptr,
    [](CommandContext& context) { return RunConnected(context, nullptr); },
};

} // namespace quill::cli
