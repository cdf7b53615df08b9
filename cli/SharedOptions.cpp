// The options several commands share, each declared once: output, settings, the dongle, the
// connect, the records.
#include "cli/Console.h"
#include "cli/Options.h"
#include "runs/RunSession.h"

#include <algorithm>

namespace quill::cli {
namespace {

// Bounds every free text of the command line (station, meta values, filters).
constexpr size_t kMaxText = 1024;

// The second function of a declaration turns parsed Options back into arguments. A switch comes
// back as its bare name when it is on and as nothing when it is off, so parsing the result gives
// the same flag.
void Flag(std::vector<std::string>& args, bool on, std::string_view name) {
    if (on) {
        args.emplace_back(name);
    }
}

// Name and value become two adjacent elements, not one joined by '=', so a value with blanks or an
// equals sign needs no quoting.
void Valued(std::vector<std::string>& args, std::string_view name, const std::string& value) {
    args.emplace_back(name);
    args.push_back(value);
}

// Decimal, or hexadecimal after 0x, at most `limit`; a leading zero does not make a number
// octal.
bool ParseNumber(std::string_view text, uint32_t limit, uint32_t* number) {
    int base = 10;
    // A bare "0x" is too short for this test, stays decimal and is refused at its 'x'; "0x1F" goes
    // on as "1F".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Eight digits, leading zeros included, reach at most 0xFFFFFFFF in hex and 99999999 in
    // decimal, so neither the 64-bit sum nor the later cast to 32 bits can lose anything. The
    // length is taken after the prefix is gone: "0x0001FFFF" passes, "000000255" does not.
    if (text.empty() || text.size() > 8) {
        return false;
    }
    uint64_t value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'                 ? c - '0'
                          : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1;
        // Signs, blanks and hex letters in a decimal number end here, so "-1" and "1F" are refused
        // whole, not read up to the bad character.
        if (digit < 0) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    // The limit itself is allowed. `number` is written after this last check, so a refused text
    // leaves the caller's variable as it was.
    if (value > limit) {
        return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

// Both bounds are inclusive: 1 and 1024 bytes pass. Refusing the empty value also keeps it free
// for the station, unit and batch writers, which take an empty string to mean that the option was
// not given.
bool BoundedText(std::string_view name, const std::string& value, std::string* error) {
    if (value.empty() || value.size() > kMaxText) {
        *error = "option " + std::string(name) + " needs a value of 1 to " +
                 std::to_string(kMaxText) + " characters";
        return false;
    }
    return true;
}

// Refuses just the empty value; whether the file exists is not looked at. The callers store the
// value before they call this, so after a false result Options already holds it.
bool FileName(std::string_view name, const std::string& value, std::string* error) {
    if (value.empty()) {
        *error = "option " + std::string(name) + " needs a file name";
        return false;
    }
    return true;
}

constexpr OptionDecl kShared[] = {
    {"--help", "-h", "", "this text", kGroupGeneral,
     [](Options& o, const std::string&, std::string*) { return o.help = true; },
     [](const Options&, std::vector<std::string>&) {}},
    {"--version", "", "", "versions of the tool, the program and the library", kGroupGeneral,
     [](Options& o, const std::string&, std::string*) { return o.version = true; },
     [](const Options&, std::vector<std::string>&) {}},
    {"--quiet", "-q", "", "no status lines, no progress bar; errors still shown", kGroupOutput,
     [](Options& o, const std::string&, std::string*) { return o.quiet = true; },
     [](const Options& o, std::vector<std::string>& a) { Flag(a, o.quiet, "--quiet"); }},
    {"--json", "", "",
     "standard output: JSON lines only, one object per event (list: one JSON array); lines for "
     "people go to standard error",
     kGroupOutput, [](Options& o, const std::string&, std::string*) { return o.json = true; },
     [](const Options& o, std::vector<std::string>& a) { Flag(a, o.json, "--json"); }},
    {"--settings", "", "FILE",
     "read the settings from FILE instead of Quillmark.ini in the settings folder (the tool "
     "never writes settings)",
     kGroupSettings,
     [](Options& o, const std::string& v, std::string* e) {
         o.settings = v;
         return FileName("--settings", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         // An empty string can stand for "not given" because FileName refuses an empty value on
         // the way in.
         if (!o.settings.empty()) {
             Valued(a, "--settings", o.settings);
         }
     }},
    {"--dongle", "", "SERIAL|PORT",
     "use the dongle with this USB serial, or at this port path (1-2.3, as list shows it); "
     "default: the first free one. history, report: only the runs of that dongle",
     kGroupDongle,
     [](Options& o, const std::string& v, std::string* e) {
         // Checked before it is stored, so a refused name leaves an earlier --dongle in place.
         if (!ValidDongleName(v)) {
             *e = "--dongle takes a USB serial or a port path such as 1-2.3, not '" + Printable(v) +
                  "'";
             return false;
         }
         o.dongle = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (o.dongle) {
             Valued(a, "--dongle", *o.dongle);
         }
     }},
    {"--trace", "", "",
     "every byte to and from the dongle, in hex with a time stamp, on standard error", kGroupDongle,
     [](Options& o, const std::string&, std::string*) { return o.trace = true; },
     [](const Options& o, std::vector<std::string>& a) { Flag(a, o.trace, "--trace"); }},
    {"--nad", "", "N",
     "user NAD (0-255) to assign while connecting; 127: none; default: the settings (127)",
     kGroupConnect,
     [](Options& o, const std::string& v, std::string* e) {
         uint32_t nad = 0;
         if (!ParseNumber(v, 255, &nad)) {
             *e = "--nad takes a node address from 0 to 255, not '" + Printable(v) + "'";
             return false;
         }
         o.nad = static_cast<int>(nad);
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         // Tests whether an address was given, not its value: 0 is valid and goes back as "--nad
         // 0". Hex input comes back in decimal, "0x7F" as "127".
         if (o.nad) {
             Valued(a, "--nad", std::to_string(*o.nad));
         }
     }},
    {"--yes", "-y", "",
     "answer Yes to \"Should User NAD N assigned ?\"; without it the question is asked on a "
     "terminal, and answered No when there is none",
     kGroupConnect, [](Options& o, const std::string&, std::string*) { return o.yes = true; },
     [](const Options& o, std::vector<std::string>& a) { Flag(a, o.yes, "--yes"); }},
    {"--read-serial", "", "",
     "also read the target's LIN serial number (identifier 1) after the connect; a kernel that "
     "does not answer it leaves the record's target_serial empty",
     kGroupConnect,
     [](Options& o, const std::string&, std::string*) { return o.readSerial = true; },
     [](const Options& o, std::vector<std::string>& a) { Flag(a, o.readSerial, "--read-serial"); }},
    {"--expect-target", "", "SUPPLIER:FUNCTION[:VARIANT]",
     "refuse the run after the connect, before anything is erased, when the target's "
     "identification (hex, as the record writes it: 003A:4D30:00) differs (exit 10)",
     kGroupConnect,
     [](Options& o, const std::string& v, std::string* e) {
         // ExpectTargetError answers with an empty text when it has no objection. The empty value
         // is refused separately, since the writer below reads an empty expectTarget as "not
         // given".
         if (v.empty() || !runs::ExpectTargetError(v).empty()) {
             *e = "--expect-target takes SUPPLIER:FUNCTION[:VARIANT] in hex, as 003A:4D30 or "
                  "003A:4D30:00, not '" +
                  Printable(v) + "'";
             return false;
         }
         o.expectTarget = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.expectTarget.empty()) {
             Valued(a, "--expect-target", o.expectTarget);
         }
     }},
    {"--record", "", "STORE",
     "record the run (repeatable): FILE.db, FILE.sqlite: a row in the station's SQLite "
     "database; postgresql://...: the line's server, through the outbox; any other FILE: one "
     "JSON line appended; default: QUILL_RECORD, else the settings' record store. history, report "
     "and sync: the store to read",
     kGroupRecords,
     [](Options& o, const std::string& v, std::string* e) {
         o.records.push_back(v);
         return FileName("--record", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         for (const std::string& store : o.records) {
             Valued(a, "--record", store);
         }
     }},
    {"--outbox", "", "FILE",
     "the outbox for the line's server; default: Quillmark-outbox.db beside the settings file",
     kGroupRecords,
     [](Options& o, const std::string& v, std::string* e) {
         o.outbox = v;
         return FileName("--outbox", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.outbox.empty()) {
             Valued(a, "--outbox", o.outbox);
         }
     }},
    {"--station", "", "NAME",
     "the station in the record (default: the settings' station name, else the host name); for "
     "history and report: only that "
     "station's runs; for line-setup: the station to give a role of its own",
     kGroupRecords,
     [](Options& o, const std::string& v, std::string* e) {
         o.station = v;
         return BoundedText("--station", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.station.empty()) {
             Valued(a, "--station", o.station);
         }
     }},
    {"--meta", "", "KEY=VALUE",
     "a free field of the record (operator, work order); repeatable; a key given twice keeps "
     "the later value",
     kGroupRunFields,
     [](Options& o, const std::string& v, std::string* e) {
         // The bound covers the whole argument: key, equals sign and value together.
         if (!BoundedText("--meta", v, e)) {
             return false;
         }
         // The first equals sign splits, so "note=a=b" gives the key "note" and the value "a=b".
         const size_t eq = v.find('=');
         // A missing equals sign and an empty key are refused, an empty value is not: "operator="
         // stores an empty text.
         if (eq == 0 || eq == std::string::npos) {
             *e = "--meta takes key=value, not '" + Printable(v) + "'";
             return false;
         }
         std::string key = v.substr(0, eq);
         std::string text = v.substr(eq + 1);
         // A key given twice keeps its place and takes the later value.
         const auto same = std::find_if(o.meta.begin(), o.meta.end(),
                                        [&](const auto& kv) { return kv.first == key; });
         // After "a=1", "b=2", "a=3" the list is a=3, b=2. Keys are compared exactly, so "A" and
         // "a" are two fields.
         if (same != o.meta.end()) {
             same->second = std::move(text);
         } else {
             // `key` may be moved from here but no earlier, because the search above compares
             // against it by reference.
             o.meta.emplace_back(std::move(key), std::move(text));
         }
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         // Joining with an equals sign is reversible, since a stored key cannot contain one: the
         // split took the first.
         for (const auto& [key, value] : o.meta) {
             Valued(a, "--meta", key + "=" + value);
         }
     }},
    {"--unit", "", "SERIAL",
     "the serial number the operator scanned, into the record; with --read-serial a target "
     "with another serial number is refused like a wrong target",
     kGroupRunFields,
     [](Options& o, const std::string& v, std::string* e) {
         o.unit = v;
         return BoundedText("--unit", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.unit.empty()) {
             Valued(a, "--unit", o.unit);
         }
     }},
    {"--batch", "", "ID",
     "the batch the run belongs to, into the record; a gang (--dongles) gives its runs one",
     kGroupRunFields,
     [](Options& o, const std::string& v, std::string* e) {
         o.batch = v;
         return BoundedText("--batch", v, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.batch.empty()) {
             Valued(a, "--batch", o.batch);
         }
     }},
    {"--base", "", "ADDR",
     "the file is a raw binary whose first byte belongs at ADDR (0x800, 2048); never guessed: "
     "without it the format (Intel HEX, S-record, ELF) is read from the content",
     kGroupFirmware,
     [](Options& o, const std::string& v, std::string* e) {
         uint32_t address = 0;
         // The limit is inclusive, so 0x1FFFF (131071) is the highest address taken and 0x20000 is
         // refused.
         if (!ParseNumber(v, 0x1FFFF, &address)) {
             *e = "--base takes an address below 0x20000, decimal or 0x hex, not '" + Printable(v) +
                  "'";
             return false;
         }
         o.base = address;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         // Presence decides, not the value: a base of 0 was still given and must be written. 0x800
         // goes back as "2048", which ParseNumber reads as the same address.
         if (o.base) {
             Valued(a, "--base", std::to_string(*o.base));
         }
     }},
};

} // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it without a copy.
std::span<const OptionDecl> SharedOptions() {
    return kShared;
}

} // namespace quill::cli
