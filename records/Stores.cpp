#include "records/Stores.h"

#include "records/LineDb.h"
#include "records/StationDb.h"
#include "records/StorePath.h"

#include <algorithm>

namespace quill::records {
namespace {

// Without regard to case: S.DB is a station database as s.db is.
bool EndsWith(std::string_view text, std::string_view end) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return text.size() >= end.size() &&
           std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [&](char a, char b) { return lower(a) == lower(b); });
}

std::string Waiting(size_t count) {
    return std::to_string(count) + (count == 1 ? " run waits" : " runs wait");
}

} // namespace

StoreKind KindOf(std::string_view store) {
    if (IsConnectionString(store)) {
        return StoreKind::Line;
    }
    if (EndsWith(store, ".db") || EndsWith(store, ".sqlite") || EndsWith(store, ".sqlite3")) {
        return StoreKind::Station;
    }
    return StoreKind::JsonLines;
}

std::string StoreName(std::string_view store) {
    return KindOf(store) == StoreKind::Line ? MaskConnection(store) : std::string(store);
}

std::string DefaultOutbox(const std::string& settingsFile) {
    const size_t slash = settingsFile.rfind('/');
    return (slash == std::string::npos ? std::string() : settingsFile.substr(0, slash + 1)) +
           "Quillmark-outbox.db";
}

std::unique_ptr<StationDb> OpenOutbox(const std::string& path, std::string* error) {
    if (!MakeFolderOf(path, error)) {
        return nullptr;
    }
    return StationDb::Open(path, error);
}

Forwarding Forward(StationDb& outbox, const std::string& uri, Stop stop) {
    Forwarding f;
    std::unique_ptr<LineDb> line;
    constexpr size_t kBatch = 500;
    std::string lastFirst;
    for (;;) {
        std::vector<Fields> runs;
        if (!outbox.Pending(kBatch, &runs, &f.error)) {
            f.error = "the outbox cannot be read: " + f.error;
            break;
        }
        if (runs.empty()) {
            f.reached = true;
            break;
        }
        // A batch forwarded whole is gone from `pending`; meeting its first run again would loop.
        const std::string& first = runs.front()[FieldIndex("run_id")].text;
        if (first == lastFirst) {
            f.error = "the outbox keeps run " + first + " pending after it was forwarded";
            break;
        }
        lastFirst = first;
        size_t sent = 0;
        for (const Fields& run : runs) {
            // Asked before the first run, a stop spares the wait for the server's connection too.
            if (stop.Requested()) {
                f.error = "the forward was stopped";
                break;
            }
            if (!line && !(line = LineDb::Connect(uri, &f.error, stop))) {
                break;
            }
            // Another process may forward the same run at the same time: the server keeps one,
            // and only the forward that added it counts it.
            bool inserted = false;
            if (!line->Insert(run, &f.error, &inserted)) {
                break;
            }
            ++sent;
            ++(inserted ? f.forwarded : f.alreadyThere);
            if (!outbox.Forwarded(run[FieldIndex("run_id")].text, &f.error)) {
                f.error = "the outbox cannot be updated: " + f.error;
                break;
            }
        }
        if (sent < runs.size() || !f.error.empty()) {
            break;
        }
    }
    std::string ignored;
    outbox.PendingCount(&f.waiting, &ignored);
    return f;
}

Delivery Commit(const RunRecord& record, const std::vector<std::string>& stores,
                const std::string& outboxPath, Stop stop) {
    Delivery d;
    const Fields fields = ToFields(record);
    for (const std::string& store : stores) {
        std::string error;
        const bool failedBefore = d.failed;
        const size_t linesBefore = d.lines.size();
        const size_t serversBefore = d.servers.size();
        switch (KindOf(store)) {
        case StoreKind::JsonLines:
            if (!AppendLine(store, JsonLine(fields), &error)) {
                d.failed = true;
                d.lines.push_back("the record line could not be written to " + store + ": " +
                                  error);
            }
            break;
        case StoreKind::Station: {
            auto db = StationDb::Open(store, &error);
            if (!db || !db->Insert(fields, false, &error)) {
                d.failed = true;
                d.lines.push_back("the run could not be recorded in the station database " + store +
                                  ": " + error);
            }
            break;
        }
        case StoreKind::Line: {
            const std::string name = MaskConnection(store);
            // A string libpq cannot read would wait in the outbox for ever.
            if (!ValidConnection(store, &error)) {
                d.failed = true;
                d.lines.push_back("the run could not be recorded: " + name +
                                  " is not a connection string the PostgreSQL client reads (" +
                                  error + ")");
                break;
            }
            auto outbox = OpenOutbox(outboxPath, &error);
            if (!outbox || !outbox->Insert(fields, true, &error)) {
                // Without the outbox the run can still go straight to the server.
                std::string direct;
                auto line = LineDb::Connect(store, &direct, stop);
                if (line && line->Insert(fields, &direct)) {
                    d.lines.push_back("warning: the outbox " + outboxPath + " cannot be used (" +
                                      error + "); the run went straight to " + name);
                } else {
                    d.failed = true;
                    d.lines.push_back("the run could not be recorded: the outbox " + outboxPath +
                                      " cannot be used (" + error + ") and " + name +
                                      " cannot be reached (" + direct + ")");
                }
                break;
            }
            d.servers.push_back(store);
            break;
        }
        }
        const bool line = KindOf(store) == StoreKind::Line;
        std::string did = "written";
        if (d.failed && !failedBefore) {
            did = "failed";
        } else if (d.servers.size() > serversBefore) {
            did = "queued";
        } else if (line && d.lines.size() > linesBefore) {
            did = "sent directly";
        }
        d.stores.push_back({line ? MaskConnection(store) : store, did});
    }
    return d;
}

std::string ForwardOutbox(const std::string& uri, const std::string& outboxPath, Stop stop) {
    std::string error;
    Forwarding f;
    std::string waiting = "the runs wait"; // how many is unknown without the outbox
    if (auto outbox = OpenOutbox(outboxPath, &error)) {
        f = Forward(*outbox, uri, stop);
        waiting = Waiting(f.waiting);
    } else {
        f.error = "the outbox cannot be read: " + error;
    }
    if (f.reached) {
        return {};
    }
    return "warning: the run is not yet on " + MaskConnection(uri) + " (" + f.error + "); " +
           waiting + " in the outbox " + outboxPath + "; 'quillmark-cli sync' forwards them";
}

Delivery Deliver(const RunRecord& record, const std::vector<std::string>& stores,
                 const std::string& outboxPath, Stop stop) {
    Delivery d = Commit(record, stores, outboxPath, stop);
    for (const std::string& server : d.servers) {
        std::string warning = ForwardOutbox(server, outboxPath, stop);
        if (warning.empty()) {
            for (StoreOutcome& outcome : d.stores) {
                if (outcome.store == MaskConnection(server) && outcome.did == "queued") {
                    outcome.did = "sent";
                }
            }
        } else {
            d.lines.push_back(std::move(warning));
        }
    }
    return d;
}

} // namespace quill::records
