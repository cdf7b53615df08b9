// sync: the runs waiting in the outbox, forwarded to the line's server; or with --from, every run
// of a station database copied there once, so a station's history joins the line's.
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "records/LineDb.h"
#include "records/StationDb.h"
#include "records/Stores.h"

#include <algorithm>

namespace quill::cli {
namespace {

constexpr OptionSpec kOptions[] = {
    {"--from", "", "STATION.db",
     "copy every run of this station database to the line's server (runs already there "
     "by run id are left as they are), instead of the outbox",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         if (v.empty()) {
             *e = "option --from needs a file name";
             return false;
         }
         o.from = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.from.empty()) {
             a.emplace_back("--from");
             a.push_back(o.from);
         }
     }},
};

// Every run of the station database `path` onto the server `uri`, keyed by run id: copying the
// same database again adds nothing.
int CopyStation(CommandContext& context, const std::string& uri) {
    Console& out = context.out;
    const std::string& path = context.options.from;
    const std::string name = records::StoreName(uri);
    std::string error;
    const auto station = records::StationDb::OpenExisting(path, &error);
    if (!station) {
        out.Error(std::string(kTool) + ": the station database " + Printable(path) +
                  " cannot be read: " + Printable(error));
        return kExitRecordFailed;
    }
    const auto line = records::LineDb::Connect(uri, &error);
    if (!line) {
        out.Error(std::string(kTool) + ": " + Printable(name) +
                  " cannot be reached: " + Printable(error));
        return kExitRecordFailed;
    }
    size_t copied = 0;
    size_t there = 0;
    std::string failure;
    const bool read = station->Query(
        records::Filter{},
        [&](const records::Fields& run) {
            if (!failure.empty()) {
                return;
            }
            if (Interrupted()) {
                failure = "stopped";
                return;
            }
            bool added = false;
            if (line->Insert(run, &failure, &added)) {
                ++(added ? copied : there);
            }
        },
        &error);
    out.Status("copied " + std::to_string(copied) + " runs of " + Printable(path) + " to " +
               Printable(name) + "; " + std::to_string(there) + " were there already");
    if (!read || !failure.empty()) {
        out.Error(std::string(kTool) + ": not every run of " + Printable(path) + " was copied: " +
                  Printable(read ? failure : error) + "; running it again copies the rest");
        return Interrupted() ? kExitAborted : kExitRecordFailed;
    }
    return kExitOk;
}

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
    if (!context.options.from.empty()) {
        return CopyStation(context, *store);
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
    "forward the runs waiting in the outbox to the line's server; with --from, copy a "
    "station database's runs there",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords,
    kOptions,
    false,
    nullptr,
    &RunSync,
};

} // namespace quill::cli
