// The run record: what one run of a download did, and its fields in the one order and form that
// every store uses (the JSON line, the station's SQLite database, the line's PostgreSQL).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
};

// One field's value as the stores hold it; texts are UTF-8.
struct FieldValue {
    enum class Kind { Null, Text, Integer, Real, Object, Boolean } kind = Kind::Null;
    std::string text;    // Text; Object: the JSON object's text
    int64_t integer = 0; // Integer; Boolean: 0 or 1
    double real = 0;     // Real, milliseconds precision
};

// The field names, in the order of the JSON line and of the database columns.
inline constexpr std::string_view kFieldNames[] = {
    "time",
    "tool",
    "program",
    "library",
    "command",
    "backend",
    "hex_file",
    "hex_sha256",
    "imported_bytes",
    "pages",
    "highest_address",
    "checksum",
    "nad",
    "variant",
    "dongle",
    "result",
    "exit_code",
    "failed_step",
    "message",
    "run_id",
    "station",
    "dongle_serial",
    "dongle_port",
    "duration_s",
    "attempt",
    "meta",
    "input_format",
    "target_supplier",
    "target_function",
    "target_variant",
    "target_serial",
    "unit",
    "unit_run",
    "batch",
    "last_attempt",
    "cause",
};
inline constexpr size_t kFieldCount = std::size(kFieldNames);
// The kind each field takes when it is not null.
inline constexpr FieldValue::Kind kFieldKinds[kFieldCount] = {
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Integer,
    FieldValue::Kind::Integer, FieldValue::Kind::Integer, FieldValue::Kind::Text,
    FieldValue::Kind::Integer, FieldValue::Kind::Text,    FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Integer, FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Real,
    FieldValue::Kind::Integer, FieldValue::Kind::Object,  FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Text,    FieldValue::Kind::Text,
    FieldValue::Kind::Text,    FieldValue::Kind::Boolean, FieldValue::Kind::Text,
};
// Each field's database column: its type in the station's SQLite and in the line's PostgreSQL, the
// constraints both give it, whether `history` filters on it through an index "runs_<name>", and
// the schema version that added it. Both stores make their table, column lists, indexes and
// migrations from this one table.
struct RunColumn {
    std::string_view name;
    std::string_view sqlite;
    std::string_view postgres;
    std::string_view constraints;
    bool indexed;
    int since = 1;
};
inline constexpr RunColumn kRunColumns[kFieldCount] = {
    {"time", "TEXT", "timestamptz", "NOT NULL", true},
    {"tool", "TEXT", "text", "", false},
    {"program", "TEXT", "text", "", false},
    {"library", "TEXT", "text", "", false},
    {"command", "TEXT", "text", "", false},
    {"backend", "TEXT", "text", "", false},
    {"hex_file", "TEXT", "text", "", false},
    {"hex_sha256", "TEXT", "text", "", true},
    {"imported_bytes", "INTEGER", "bigint", "", false},
    {"pages", "INTEGER", "bigint", "", false},
    {"highest_address", "INTEGER", "bigint", "", false},
    {"checksum", "TEXT", "text", "", false},
    {"nad", "INTEGER", "bigint", "", false},
    {"variant", "TEXT", "text", "", false},
    {"dongle", "TEXT", "text", "", false},
    {"result", "TEXT", "text", "NOT NULL", true},
    {"exit_code", "INTEGER", "bigint", "", false},
    {"failed_step", "TEXT", "text", "", false},
    {"message", "TEXT", "text", "", false},
    {"run_id", "TEXT", "uuid", "PRIMARY KEY", false},
    {"station", "TEXT", "text", "NOT NULL", true},
    {"dongle_serial", "TEXT", "text", "", true},
    {"dongle_port", "TEXT", "text", "", false},
    {"duration_s", "REAL", "double precision", "", false},
    {"attempt", "INTEGER", "bigint", "NOT NULL", false},
    {"meta", "TEXT", "jsonb", "NOT NULL DEFAULT '{}'", false},
    {"input_format", "TEXT", "text", "", false, 2},
    {"target_supplier", "TEXT", "text", "", false, 2},
    {"target_function", "TEXT", "text", "", false, 2},
    {"target_variant", "TEXT", "text", "", false, 2},
    {"target_serial", "TEXT", "text", "", false, 2},
    {"unit", "TEXT", "text", "", true, 2},
    {"unit_run", "TEXT", "text", "", true, 2},
    {"batch", "TEXT", "text", "", false, 2},
    {"last_attempt", "INTEGER", "boolean", "", false, 2},
    {"cause", "TEXT", "text", "", false, 2},
};
constexpr bool ColumnsFollowFields() {
    for (size_t i = 0; i < kFieldCount; ++i) {
        if (kRunColumns[i].name != kFieldNames[i]) {
            return false;
        }
    }
    return true;
}
static_assert(ColumnsFollowFields(), "one column per field, in the fields' order");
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
