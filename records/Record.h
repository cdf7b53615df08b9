// The run record: what one run of a download did, and its fields in the one order and form that
// every store uses (the JSON line, the station's SQLite database, the line's PostgreSQL).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quill::records {

struct RunRecord {
    std::string time; // UTC, ISO 8601 with milliseconds
    std::string tool;
    std::string program; // the program's version banner (Latin-1)
    std::string library; // the library's version banner (Latin-1)
    std::string command;
    std::string backend;                // usb or sim
    std::optional<std::string> hexFile; // bytes of the path as given (UTF-8 where valid)
    std::optional<std::string> hexSha256;
    std::optional<uint32_t> importedBytes;
    std::optional<uint32_t> pages;
    std::optional<uint32_t> highestAddress;
    std::optional<std::string> checksum; // calc, dev, file or the mode number
    std::optional<int> nad;              // the node address the target answers to after connecting
    std::optional<char> variant;
    std::optional<std::string> dongle; // identification up to its first zero byte (Latin-1)
    std::string result;
    std::optional<int> exitCode; // quillmark-cli's exit code; none for a run of the window
    std::optional<std::string> failedStep;
    std::optional<std::string> message;      // the last error line (Latin-1)
    std::string runId;                       // random UUID, the run's key in every store
    std::string station;                     // host name or --station (UTF-8 where valid)
    std::optional<std::string> dongleSerial; // USB serial of the device opened; none on sim
    std::optional<std::string> donglePort;   // its USB port path, "1-2.3"
    std::optional<double> durationS;
    int attempt = 1;
    std::vector<std::pair<std::string, std::string>> meta; // --meta key=value, in order given
    // Added with schema version 2, after the fields above so their order stays.
    std::optional<std::string> inputFormat;    // "Intel HEX", "Motorola S-record", "ELF", ...
    std::optional<std::string> targetSupplier; // the target's identification, hex
    std::optional<std::string> targetFunction;
    std::optional<std::string> targetVariant;
    std::optional<std::string> targetSerial;
    std::optional<std::string> unit;    // the serial the operator scanned
    std::optional<std::string> unitRun; // shared by every attempt of one unit
    std::optional<std::string> batch;   // shared by the runs of one gang
    std::optional<bool> lastAttempt;    // the unit's last attempt
    std::optional<std::string> cause;   // why a run failed: "dongle lost", "target silent", ...
    // Added with schema version 3.
    // The 131,072 bytes as programmed (0xFF where nothing was written, per-unit data and the
    // page-0 word in): one firmware as HEX and as ELF has one image.
    std::optional<std::string> imageSha256;
    std::optional<std::string> recipe;       // the recipe's name
    std::optional<std::string> recipeSha256; // of the recipe file
    // Each per-unit patch: its address ("0x1FF00") and the value written there, in recipe order.
    std::vector<std::pair<std::string, std::string>> patches;
};

// One field's value as the stores hold it; texts are UTF-8.
struct FieldValue {
    enum class Kind { Null, Text, Integer, Real, Object, Boolean } kind = Kind::Null;
    std::string text;    // Text; Object: the JSON object's text
    int64_t integer = 0; // Integer; Boolean: 0 or 1
    double real = 0;     // Real, milliseconds precision
};

// One record field's member of RunRecord, whatever its type.
using RecordMember =
    std::variant<std::string RunRecord::*, std::optional<std::string> RunRecord::*,
                 std::optional<uint32_t> RunRecord::*, std::optional<int> RunRecord::*,
                 std::optional<char> RunRecord::*, std::optional<double> RunRecord::*,
                 int RunRecord::*, std::vector<std::pair<std::string, std::string>> RunRecord::*,
                 std::optional<bool> RunRecord::*>;

// How a text member's bytes become the stores' UTF-8: the library's texts are Latin-1, the rest
// UTF-8 where valid.
enum class Bytes { Utf8, Latin1 };

// Each field of the record in one row: its name (the JSON key and the column), the kind its value
// takes when not null, its database column (the type in the station's SQLite and in the line's
// PostgreSQL, the constraints both give it, whether `history` filters on it through an index
// "runs_<name>"), the schema version that added it, its member, and whether the result event
// names it beside the whole record. The JSON line, both stores' tables, column lists, indexes
// and migrations, history and the Python package's Result are made from this one table; its order
// is the JSON line's and the columns', which files and servers already hold.
struct RecordField {
    std::string_view name;
    FieldValue::Kind kind;
    std::string_view sqlite;
    std::string_view postgres;
    std::string_view constraints;
    bool indexed;
    int since;
    RecordMember member;
    Bytes bytes = Bytes::Utf8;
    bool inResultEvent = false;
};

namespace field_table {
using K = FieldValue::Kind;
using R = RunRecord;
inline constexpr bool kEvent = true;
inline constexpr RecordField kRecordFields[] = {
    {"time", K::Text, "TEXT", "timestamptz", "NOT NULL", true, 1, &R::time},
    {"tool", K::Text, "TEXT", "text", "", false, 1, &R::tool},
    {"program", K::Text, "TEXT", "text", "", false, 1, &R::program, Bytes::Latin1},
    {"library", K::Text, "TEXT", "text", "", false, 1, &R::library, Bytes::Latin1},
    {"command", K::Text, "TEXT", "text", "", false, 1, &R::command},
    {"backend", K::Text, "TEXT", "text", "", false, 1, &R::backend},
    {"hex_file", K::Text, "TEXT", "text", "", false, 1, &R::hexFile},
    {"hex_sha256", K::Text, "TEXT", "text", "", true, 1, &R::hexSha256},
    {"imported_bytes", K::Integer, "INTEGER", "bigint", "", false, 1, &R::importedBytes},
    {"pages", K::Integer, "INTEGER", "bigint", "", false, 1, &R::pages},
    {"highest_address", K::Integer, "INTEGER", "bigint", "", false, 1, &R::highestAddress},
    {"checksum", K::Text, "TEXT", "text", "", false, 1, &R::checksum},
    {"nad", K::Integer, "INTEGER", "bigint", "", false, 1, &R::nad},
    {"variant", K::Text, "TEXT", "text", "", false, 1, &R::variant, Bytes::Latin1},
    {"dongle", K::Text, "TEXT", "text", "", false, 1, &R::dongle, Bytes::Latin1},
    {"result", K::Text, "TEXT", "text", "NOT NULL", true, 1, &R::result, Bytes::Utf8, kEvent},
    {"exit_code", K::Integer, "INTEGER", "bigint", "", false, 1, &R::exitCode, Bytes::Utf8, kEvent},
    {"failed_step", K::Text, "TEXT", "text", "", false, 1, &R::failedStep, Bytes::Utf8, kEvent},
    {"message", K::Text, "TEXT", "text", "", false, 1, &R::message, Bytes::Latin1, kEvent},
    {"run_id", K::Text, "TEXT", "uuid", "PRIMARY KEY", false, 1, &R::runId},
    {"station", K::Text, "TEXT", "text", "NOT NULL", true, 1, &R::station},
    {"dongle_serial", K::Text, "TEXT", "text", "", true, 1, &R::dongleSerial, Bytes::Latin1,
     kEvent},
    {"dongle_port", K::Text, "TEXT", "text", "", false, 1, &R::donglePort, Bytes::Utf8, kEvent},
    {"duration_s", K::Real, "REAL", "double precision", "", false, 1, &R::durationS, Bytes::Utf8,
     kEvent},
    {"attempt", K::Integer, "INTEGER", "bigint", "NOT NULL", false, 1, &R::attempt, Bytes::Utf8,
     kEvent},
    {"meta", K::Object, "TEXT", "jsonb", "NOT NULL DEFAULT '{}'", false, 1, &R::meta},
    {"input_format", K::Text, "TEXT", "text", "", false, 2, &R::inputFormat},
    {"target_supplier", K::Text, "TEXT", "text", "", false, 2, &R::targetSupplier},
    {"target_function", K::Text, "TEXT", "text", "", false, 2, &R::targetFunction},
    {"target_variant", K::Text, "TEXT", "text", "", false, 2, &R::targetVariant},
    {"target_serial", K::Text, "TEXT", "text", "", false, 2, &R::targetSerial, Bytes::Latin1},
    {"unit", K::Text, "TEXT", "text", "", true, 2, &R::unit},
    {"unit_run", K::Text, "TEXT", "text", "", true, 2, &R::unitRun},
    {"batch", K::Text, "TEXT", "text", "", false, 2, &R::batch},
    {"last_attempt", K::Boolean, "INTEGER", "boolean", "", false, 2, &R::lastAttempt},
    {"cause", K::Text, "TEXT", "text", "", false, 2, &R::cause},
    {"image_sha256", K::Text, "TEXT", "text", "", true, 3, &R::imageSha256},
    {"recipe", K::Text, "TEXT", "text", "", false, 3, &R::recipe},
    {"recipe_sha256", K::Text, "TEXT", "text", "", false, 3, &R::recipeSha256},
    {"patches", K::Object, "TEXT", "jsonb", "", false, 3, &R::patches},
};
} // namespace field_table
using field_table::kRecordFields;
inline constexpr size_t kFieldCount = std::size(kRecordFields);

// The table's columns one by one, for the code that needs only one of them.
inline constexpr auto kFieldNames = [] {
    std::array<std::string_view, kFieldCount> out{};
    for (size_t i = 0; i < kFieldCount; ++i) {
        out[i] = kRecordFields[i].name;
    }
    return out;
}();
inline constexpr auto kFieldKinds = [] {
    std::array<FieldValue::Kind, kFieldCount> out{};
    for (size_t i = 0; i < kFieldCount; ++i) {
        out[i] = kRecordFields[i].kind;
    }
    return out;
}();
struct RunColumn {
    std::string_view name;
    std::string_view sqlite;
    std::string_view postgres;
    std::string_view constraints;
    bool indexed;
    int since = 1;
};
inline constexpr auto kRunColumns = [] {
    std::array<RunColumn, kFieldCount> out{};
    for (size_t i = 0; i < kFieldCount; ++i) {
        const RecordField& f = kRecordFields[i];
        out[i] = {f.name, f.sqlite, f.postgres, f.constraints, f.indexed, f.since};
    }
    return out;
}();
constexpr size_t FieldIndex(std::string_view name) {
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (kFieldNames[i] == name) {
            return i;
        }
    }
    return kFieldCount;
}
using Fields = std::vector<FieldValue>; // kFieldCount values, in kFieldNames order

Fields ToFields(const RunRecord& record);
// The record a store's fields hold (as many as `fields` has, in the table's order): a field whose
// value is null, of another kind or out of its member's range leaves the member as it was.
RunRecord FromFields(const Fields& fields);

// One JSON object on one line, ending in a line feed.
std::string JsonLine(const Fields& fields);
inline std::string RecordLine(const RunRecord& record) {
    return JsonLine(ToFields(record));
}

// A JSON string literal: `latin1` bytes each as one character, or `utf8` text whose invalid bytes
// are taken as Latin-1 characters so the literal stays valid.
std::string JsonLatin1(std::string_view latin1);
std::string JsonUtf8(std::string_view utf8);

// "2024-05-01T12:34:56.789Z"
std::string UtcStamp(const timespec& when);

// Appends `line` with one write to a file opened for appending, so lines of runs that append at
// the same time never mix. False with `error` when the line could not be written whole.
bool AppendLine(const std::string& path, std::string_view line, std::string* error);

// The end of a run: its duration since `started` (CLOCK_MONOTONIC) and the USB device it used,
// where one was opened (empty texts: none).
void EndRun(RunRecord& record, const timespec& started, const std::string& dongleSerial,
            const std::string& donglePort);

// A random (version 4) UUID from the kernel's random source; empty if it cannot be had.
std::string NewRunId();

// The host name, the default station.
std::string HostName();

} // namespace quill::records
