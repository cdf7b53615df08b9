// sync: the runs waiting in the outbox, each forwarded to the line's server it was recorded for;
// or with --from, every run of a station database copied there once, so a station's history
// joins the line's.
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "records/StationDb.h"
#include "records/Stores.h"
#include "records/line/LineDb.h"

#include <algorithm>

namespace quill::cli {
namespace {

constexpr OptionDecl kOptions[] = {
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

// The refused rows sync --from names one by one; past them, a count.
constexpr size_t kNamedRefusals = 5;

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
    // Rows the server refuses (a station it may not write for, a value it will not take) are
    // named and passed over: the next copy would meet them first again and never get past.
    size_t refused = 0;
    std::string named;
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
            std::string why;
            if (line->Insert(run, &why, &added)) {
                ++(added ? copied : there);
            } else if (!line->Usable()) {
                failure = why;
            } else if (++refused <= kNamedRefusals) {
                named += (named.empty() ? "" : "; ") + std::string("run ") +
                         run[records::FieldIndex("run_id")].text + " (station " +
                         run[records::FieldIndex("station")].text + ", " +
                         run[records::FieldIndex("time")].text + "): " + why;
            }
        },
        &error);
    out.Status("copied " + std::to_string(copied) + " runs of " + Printable(path) + " to " +
               Printable(name) + "; " + std::to_string(there) + " were there already" +
               (refused ? "; " + std::to_string(refused) + " refused" : std::string()));
    if (refused > 0) {
        out.Error(std::string(kTool) + ": " + Printable(name) + " refused " +
                  std::to_string(refused) + (refused == 1 ? " run" : " runs") + " of " +
                  Printable(path) + ", passed over: " + Printable(named) +
                  (refused > kNamedRefusals
                       ? "; and " + std::to_string(refused - kNamedRefusals) + " more"
                       : std::string()));
    }
    if (!read || !failure.empty()) {
        out.Error(std::string(kTool) + ": not every run of " + Printable(path) + " was copied: " +
                  Printable(read ? failure : error) + "; running it again copies the rest");
        return Interrupted() ? kExitAborted : kExitRecordFailed;
    }
    return refused > 0 ? kExitRecordFailed : kExitOk;
}

int RunSync(CommandContext& context) {
    Console& out = context.out;
    const runs::RunSetup& setup = context.session.Setup();
    std::vector<std::string> named;
    std::copy_if(setup.stores.begin(), setup.stores.end(), std::back_inserter(named),
                 [](const auto& s) { return records::KindOf(s) == records::StoreKind::Line; });
    if (!context.options.from.empty()) {
        if (named.empty()) {
            out.Error(std::string(kTool) +
                      ": sync --from copies to the line's server: name it with --record "
                      "postgresql://... or QUILL_RECORD");
            return kExitUsage;
        }
        return CopyStation(context, named.front());
    }
    const std::string& path = setup.outbox;
    std::string error;
    const auto outbox = records::OpenOutbox(path, &error);
    if (!outbox) {
        out.Error(std::string(kTool) + ": the outbox " + Printable(path) +
                  " cannot be used: " + error);
        return kExitRecordFailed;
    }
    // Every server runs wait for, by the key the outbox files them under.
    std::vector<records::StationDb::QueuedFor> waitingFor;
    if (!outbox->PendingServers(&waitingFor, &error)) {
        out.Error(std::string(kTool) + ": the outbox " + Printable(path) +
                  " cannot be read: " + error);
        return kExitRecordFailed;
    }
    const bool unassigned = std::any_of(waitingFor.begin(), waitingFor.end(),
                                        [](const auto& w) { return w.key.empty(); });
    if (named.empty() && (waitingFor.empty() || (unassigned && waitingFor.size() == 1))) {
        out.Error(std::string(kTool) +
                  ": sync forwards to the line's server: name it with --record "
                  "postgresql://... or QUILL_RECORD");
        return kExitUsage;
    }
    // The connection of each: the one named (with its password), else the key itself when the
    // connection it was recorded with needed no password (one may then come from libpq's password
    // file).
    std::vector<std::string> servers = named;
    int code = kExitOk;
    const auto waits = [](size_t count) {
        return std::to_string(count) + (count == 1 ? " run waits" : " runs wait");
    };
    for (const auto& waiting : waitingFor) {
        // Named, not bound: clang 14's lambdas cannot capture a structured binding.
        const std::string& key = waiting.key;
        const bool needsPassword = waiting.needsPassword;
        if (key.empty() || std::any_of(named.begin(), named.end(), [&](const std::string& n) {
                return records::ServerKey(n) == key;
            })) {
            continue;
        }
        if (!needsPassword) {
            servers.push_back(key);
            continue;
        }
        size_t count = 0;
        outbox->PendingCount(key, false, &count, &error);
        out.Error(std::string(kTool) + ": " + waits(count) + " for " + Printable(key) +
                  ", whose password the outbox does not keep: name it with --record to forward "
                  "them");
        code = kExitRecordFailed;
    }
    // Runs queued before the outbox kept each run's server are for whichever server they were
    // recorded for: only one named here takes them, never one the outbox happens to list first.
    if (unassigned && named.empty()) {
        size_t all = 0;
        size_t filed = 0;
        outbox->PendingCount(&all, &error);
        for (const auto& w : waitingFor) {
            size_t count = 0;
            if (!w.key.empty() && outbox->PendingCount(w.key, false, &count, &error)) {
                filed += count;
            }
        }
        out.Error(std::string(kTool) + ": " + waits(all - filed) + " in " + Printable(path) +
                  " from before the outbox kept each run's server: they stay there; name their "
                  "server with --record to forward them");
        code = kExitRecordFailed;
    }
    for (size_t i = 0; i < servers.size(); ++i) {
        const std::string& server = servers[i];
        const std::string name = records::StoreName(server);
        // Runs queued before the outbox kept each run's server go to the first server named.
        const bool adopt = i == 0 && !named.empty();
        const records::Forwarding f =
            records::OpenStore(server, records::Access::Write, path, &Interrupted)
                ->Forward(&Interrupted, adopt);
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
            code = kExitRecordFailed;
        }
        if (Interrupted()) {
            return kExitAborted; // the servers after it are not tried: what waits stays waiting
        }
    }
    return code;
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
