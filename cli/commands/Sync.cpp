// sync: the runs waiting in the outbox, forwarded to the line's server.
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "records/StationDb.h"
#include "records/Stores.h"

#include <algorithm>

namespace quill::cli {
namespace {

int RunSync(CommandContext& context) {
    Console& out = context.out;
    const runs::RunSetup& setup = context.session.Setup();
    const auto store = std::find_if(setup.stores.begin(), setup.stores.end(), [](const auto& s) {
        return records::KindOf(s) == records::StoreKind::Line;
    });
    if (store == setup.stores.end()) {
        out.Error(std::string(kTool) +
                  ": sync forwards to the line's server: name it with --record "
                  "postgresql://... or QUILL_RECORD");
        return kExitUsage;
    }
    const std::string name = records::StoreName(*store);
    const std::string& path = setup.outbox;
    std::string error;
    const auto outbox = records::OpenOutbox(path, &error);
    if (!outbox) {
        out.Error(std::string(kTool) + ": the outbox " + Printable(path) +
                  " cannot be used: " + error);
        return kExitRecordFailed;
    }
    const records::Forwarding f = records::Forward(*outbox, *store, &Interrupted);
    context.events.Emit("sync", {{"server", name},
                                 {"outbox", path},
                                 {"forwarded", f.forwarded},
                                 {"waiting", f.waiting},
                                 {"reached", f.reached}});
    out.Status("forwarded " + std::to_string(f.forwarded) + " to " + Printable(name) + "; " +
               std::to_string(f.waiting) + " waiting in " + Printable(path));
    if (!f.reached) {
        out.Error(std::string(kTool) + ": " + Printable(name) +
                  " did not take every run: " + Printable(f.error));
        return kExitRecordFailed;
    }
    return kExitOk;
}

} // namespace

extern const Command kSyncCommand = {
    "sync",
    "",
    "forward the runs waiting in the outbox to the line's server",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords,
    {},
    false,
    nullptr,
    &RunSync,
};

} // namespace quill::cli
