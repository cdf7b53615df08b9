// history: the recorded runs of a station database or of the line's server, filtered.
#include "cli/History.h"
#include "base/Clock.h"
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "records/Schema.h"
#include "records/Stores.h"
#include "records/report/Report.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>

namespace quill::cli {

// The store history and report read, the first that is not a file of JSON lines; nullptr after
// saying why there is none.
const std::string* QueryStore(CommandContext& context, std::string_view command);
// The runs the filter options of both ask for.
records::Filter QueryFilter(const Options& options);
// The exit code once the store was read (`read`, else `error`) and the answer written: 130 after
// a stop, 1 when the store could not be read or the answer not written, each said in a line.
int QueryEnd(CommandContext& context, std::string_view command, bool read, const std::string& name,
             const std::string& error);

namespace {

// What history writes at once.
constexpr size_t kOutputBlock = 1 << 16;

} // namespace

namespace {

// "today" and "yesterday" (from 00:00 UTC), or "-24h", "-30m", "-7d" back from now, as a UTC
// stamp; false for anything else.
bool RelativeTime(std::string_view text, std::time_t now, std::string* stamp) {
    std::time_t at = 0;
    if (text == "today" || text == "yesterday") {
        at = now - now % 86400 - (text == "yesterday" ? 86400 : 0);
    } else if (text.size() >= 3 && text.size() <= 7 && text[0] == '-') {
        const char unit = text.back();
        const int seconds = unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
        const std::string_view digits = text.substr(1, text.size() - 2);
        if (seconds == 0 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        at = now - static_cast<std::time_t>(std::stol(std::string(digits))) * seconds;
    } else {
        return false;
    }
    std::tm utc{};
    base::UtcFields(at, &utc);
    char text8601[32];
    std::strftime(text8601, sizeof text8601, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    *stamp = text8601;
    return true;
}

// 64 hexadecimal digits in either case, kept in lower case as the records hold them.
bool TakeHash(std::optional<std::string>& into, std::string_view name, const std::string& v,
              std::string* e) {
    std::string hash = v;
    for (char& c : hash) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *e = std::string(name) + " takes 64 hexadecimal digits, not '" + Printable(v) + "'";
        return false;
    }
    into = hash;
    return true;
}

// Tries the relative forms first and then the absolute ones, and stores the stamp either gives,
// not the text typed. "-24h" is therefore fixed to a moment when the option is parsed, and writing
// the option back gives that stamp. A refused value leaves the option as it was.
bool TakeTime(std::optional<std::string>& into, std::string_view name, const std::string& v,
              std::string* e) {
    std::string normal;
    if (!RelativeTime(v, std::time(nullptr), &normal) && !records::NormalTime(v, &normal)) {
        *e = std::string(name) +
             " takes a UTC time, 2024-05-01 or 2024-05-01T12:34[:56[.789]], or today, "
             "yesterday, -24h, -30m, -7d; not '" +
             Printable(v) + "'";
        return false;
    }
    into = normal;
    return true;
}

// A result word a run records, or the word for any failure.
bool TakeResult(Options& o, const std::string& v, std::string* e) {
    const auto words = runs::ResultWords();
    if (v != records::kAnyFailureWord && std::find(words.begin(), words.end(), v) == words.end()) {
        std::string list(records::kAnyFailureWord);
        for (const std::string_view word : words) {
            list += ", " + std::string(word);
        }
        *e = "--result takes one of: " + list + "; not '" + Printable(v) + "'";
        return false;
    }
    o.result = v;
    return true;
}

// An option that was not given adds nothing, so the arguments written back hold only the filters
// in use.
void WriteOptional(std::vector<std::string>& a, std::string_view name,
                   const std::optional<std::string>& value) {
    if (value) {
        a.emplace_back(name);
        a.push_back(*value);
    }
}

// The filters and the output format, declared once for history and report; report also takes
// --by, the last.
constexpr OptionDecl kQueryOptions[] = {
    {"--since", "", "TIME",
     "runs from TIME on (UTC: 2024-05-01 or 2024-05-01T12:34:56; today, yesterday; -24h, -30m, "
     "-7d)",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeTime(o.since, "--since", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) { WriteOptional(a, "--since", o.since); }},
    {"--until", "", "TIME", "runs before TIME", kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeTime(o.until, "--until", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) { WriteOptional(a, "--until", o.until); }},
    {"--result", "", "TEXT",
     "only runs with that result (ok, programming failed, ...); failed: any failure", kGroupOwn,
     &TakeResult,
     [](const Options& o, std::vector<std::string>& a) { WriteOptional(a, "--result", o.result); }},
    {"--hex-sha256", "", "HASH", "only runs of the file with that SHA-256", kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeHash(o.hexSha256, "--hex-sha256", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         WriteOptional(a, "--hex-sha256", o.hexSha256);
     }},
    {"--image-sha256", "", "HASH",
     "only runs that programmed the image with that SHA-256 (the record's image_sha256, as info "
     "prints it)",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return TakeHash(o.imageSha256, "--image-sha256", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         WriteOptional(a, "--image-sha256", o.imageSha256);
     }},
    {"--format", "", "table|csv|json|html",
     "default table on a terminal, else JSON (history: JSON lines); html: report only", kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         // html passes here because report shares this table; CheckHistory refuses it for history.
         if (v != "table" && v != "csv" && v != "json" && v != "html") {
             *e = "--format takes table, csv, json or html, not '" + Printable(v) + "'";
             return false;
         }
         o.format = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.format.empty()) {
             a.emplace_back("--format");
             a.push_back(o.format);
         }
     }},
    // The options of report alone, last.
    {"--by", "", "station|dongle|file|day|target|hour|shift",
     "a group per station, dongle, firmware file (its SHA-256), UTC day, target "
     "(SUPPLIER:FUNCTION:VARIANT), UTC hour or shift (--shifts)",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         records::GroupBy by{};
         if (!records::ParseGroupBy(v, &by)) {
             *e = "--by takes station, dongle, file, day or target, not '" + Printable(v) + "'";
             return false;
         }
         o.by = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.by.empty()) {
             a.emplace_back("--by");
             a.push_back(o.by);
         }
     }},
    {"--shifts", "", "HH:MM,...",
     "the start of each shift, UTC, for --by shift (06:00,14:00,22:00 unless given)", kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         std::vector<int> starts;
         if (!records::ParseShifts(v, &starts, e)) {
             return false;
         }
         o.shifts = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (o.shifts != Options{}.shifts) {
             a.emplace_back("--shifts");
             a.push_back(o.shifts);
         }
     }},
    {"--min-yield", "", "PERCENT",
     "exit 11 when the first-pass yield of the selection is below PERCENT (0 to 100), or when "
     "the selection has no unit with a real attempt",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         char* end = nullptr;
         const double p = v.size() > 16 ? -1 : std::strtod(v.c_str(), &end);
         if (v.empty() || end != v.c_str() + v.size() || !(p >= 0 && p <= 100)) {
             *e = "--min-yield takes a percentage from 0 to 100, not '" + Printable(v) + "'";
             return false;
         }
         o.minYield = p;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (o.minYield) {
             char text[32];
             std::snprintf(text, sizeof text, "%g", *o.minYield);
             a.emplace_back("--min-yield");
             a.emplace_back(text);
         }
     }},
};

// Those of report alone.
constexpr size_t kReportOnlyOptions = 3;

// Runs over the finished options, as the shared parser of --format cannot tell which command it
// serves.
bool CheckHistory(const Options& o, std::string* error) {
    if (o.format == "html") {
        *error = "--format html applies to report only";
        return false;
    }
    return true;
}

int RunHistory(CommandContext& context) {
    const Options& options = context.options;
    Console& out = context.out;
    const std::string* store = QueryStore(context, "history");
    if (store == nullptr) {
        return kExitUsage;
    }
    const std::string name = Printable(records::StoreName(*store));
    std::string error;
    const auto source = records::OpenStore(*store, records::Access::Read,
                                           context.session.Setup().outbox, &Interrupted);
    const records::Filter filter = QueryFilter(options);
    // --json: the runs as events of the stream's style, each holding its record.
    const std::string format = options.json              ? "events"
                               : !options.format.empty() ? options.format
                               : context.io.outTerminal  ? "table"
                                                         : "json";
    std::vector<records::Fields> runs;
    // Written in blocks: a write for each of 100,000 runs would cost more than reading them.
    std::string pending = format == "csv" ? CsvHeader() : "";
    const auto row = [&](const records::Fields& f) {
        if (Interrupted() || out.OutputFailed()) {
            return;
        }
        if (format == "table") {
            runs.push_back(f);
            return;
        }
        std::string text = format == "csv" ? CsvLine(f) : records::JsonLine(f);
        if (format == "events") {
            const Json run = Json::parse(text, nullptr, false);
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            text = EventLine(
                {{"v", kEventVersion},
                 {"event", "run"},
                 {"time", records::UtcStamp(now)},
                 {"run_id", run.is_object() ? run.value("run_id", Json(nullptr)) : Json(nullptr)},
                 {"record", run}});
        }
        pending += text;
        if (pending.size() >= kOutputBlock) {
            out.Output(pending);
            pending.clear();
        }
    };
    const bool read = source->Query(filter, row, &error);
    if (read && format == "table" && !Interrupted()) {
        pending += Table(runs);
    }
    if (!Interrupted()) {
        out.Output(pending);
    }
    return QueryEnd(context, "history", read, name, error);
}

} // namespace

int QueryEnd(CommandContext& context, std::string_view command, bool read, const std::string& name,
             const std::string& error) {
    Console& out = context.out;
    if (Interrupted()) {
        out.ReportWriteFailures(kTool, "the output is incomplete");
        out.Error(std::string(kTool) + ": " + std::string(command) +
                  " aborted; what it wrote is incomplete");
        return kExitAborted;
    }
    if (!read) {
        out.Error(std::string(kTool) + ": " + name + " cannot be read: " + Printable(error));
        return kExitRecordFailed;
    }
    if (out.OutputFailed()) {
        out.ReportWriteFailures(kTool, "the output is incomplete");
        return kExitRecordFailed;
    }
    return kExitOk;
}

// The pointer goes to the string inside the session's list, not to a copy, so the caller neither
// frees it nor may use it after that list changes.
const std::string* QueryStore(CommandContext& context, std::string_view command) {
    const std::vector<std::string>& stores = context.session.Setup().stores;
    // JSON-lines files are passed over, not refused: with runs.jsonl named first and line.db
    // second, line.db is read.
    const auto store = std::find_if(stores.begin(), stores.end(), [](const std::string& s) {
        return records::KindOf(s) != records::StoreKind::JsonLines;
    });
    if (store == stores.end()) {
        context.out.Error(std::string(kTool) + ": " + std::string(command) +
                          " reads a station database or the line's server: name it with --record "
                          "FILE.db, --record postgresql://... or QUILL_RECORD" +
                          (stores.empty() ? "" : " (JSON lines are read with any JSON tool)"));
        // Nothing else is printed for this case, so callers only have to turn nullptr into their
        // exit code.
        return nullptr;
    }
    return &*store;
}

records::Filter QueryFilter(const Options& options) {
    records::Filter filter;
    filter.since = options.since;
    filter.until = options.until;
    filter.result = options.result;
    filter.hexSha256 = options.hexSha256;
    filter.imageSha256 = options.imageSha256;
    filter.dongle = options.dongle;
    if (!options.station.empty()) {
        filter.station = options.station;
    }
    return filter;
}

// A const at namespace scope is private to its source file unless declared extern, so the word is
// needed for report to link to this table.
extern const std::span<const OptionDecl> kQueryOptionsOfReport = kQueryOptions;

extern const Command kHistoryCommand = {
    "history",
    "",
    "the recorded runs of a station database or the line's server, oldest first",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords,
    std::span<const OptionDecl>(kQueryOptions).first(std::size(kQueryOptions) - kReportOnlyOptions),
    false,
    &CheckHistory,
    &RunHistory,
};

} // namespace quill::cli
