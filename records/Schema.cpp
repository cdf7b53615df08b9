#include "records/Schema.h"

#include "records/Outcomes.h"

namespace quill::records {

bool NormalTime(const std::string& text, std::string* normal) {
    // Positions of the digits in "YYYY-MM-DDTHH:MM:SS.mmm".
    std::string out = "0000-00-00T00:00:00.000Z";
    static constexpr size_t kDigits[] = {0,  1,  2,  3,  5,  6,  8,  9, 11,
                                         12, 14, 15, 17, 18, 20, 21, 22};
    size_t at = 0;
    size_t digits = 0;
    for (const size_t d : kDigits) {
        if (at >= text.size() || text[at] == 'Z') {
            break;
        }
        // The separator before this digit: '-', '-', 'T' (or a blank), ':', ':', '.'.
        if (d == 5 || d == 8 || d == 11 || d == 14 || d == 17 || d == 20) {
            const char want = out[d - 1];
            const char got = text[at];
            if (!(got == want || (want == 'T' && got == ' '))) {
                return false;
            }
            ++at;
            if (at >= text.size()) {
                return false;
            }
        }
        if (text[at] < '0' || text[at] > '9') {
            return false;
        }
        out[d] = text[at++];
        ++digits;
    }
    if (at < text.size() && !(text[at] == 'Z' && at + 1 == text.size())) {
        return false;
    }
    // A date at least; hours and minutes come together.
    if (digits < 8 || (digits > 8 && digits < 12) || digits == 13) {
        return false;
    }
    const auto number = [&](size_t at, size_t count) {
        int n = 0;
        for (size_t i = at; i < at + count; ++i) {
            n = n * 10 + (out[i] - '0');
        }
        return n;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    // Second 60 too is refused: the server reads :60.5 as the next minute's 00.5, a text compare
    // as before it, so the two stores would answer differently (the records never hold it).
    if (year < 1 || month < 1 || month > 12 || day < 1 || number(11, 2) > 23 ||
        number(14, 2) > 59 || number(17, 2) > 59) {
        return false;
    }
    // A day the calendar has: the line's server refuses 31 February where a text compare would not.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return false;
    }
    *normal = out;
    return true;
}

std::string CreateTables(Dialect dialect) {
    std::string sql = dialect == Dialect::Sqlite
                          ? "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"
                          : "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL);";
    sql += "CREATE TABLE IF NOT EXISTS runs (";
    for (size_t i = 0; i < kFieldCount; ++i) {
        const RunColumn& c = kRunColumns[i];
        sql += std::string(i ? ", " : "") + std::string(c.name) + " " +
               std::string(dialect == Dialect::Sqlite ? c.sqlite : c.postgres);
        if (!c.constraints.empty()) {
            sql += " " + std::string(c.constraints);
        }
    }
    return sql + ");";
}

std::string CreateIndexes() {
    std::string sql;
    for (const RunColumn& c : kRunColumns) {
        if (c.indexed) {
            const std::string name(c.name);
            sql += "CREATE INDEX IF NOT EXISTS runs_" + name + " ON runs (" + name + ");";
        }
    }
    return sql;
}

std::string AddColumns(Dialect dialect, int from) {
    std::string sql;
    for (const RunColumn& c : kRunColumns) {
        if (c.since <= from) {
            continue;
        }
        // Added columns take no constraint: rows already there have no value for them.
        sql += std::string("ALTER TABLE runs ADD COLUMN ") +
               (dialect == Dialect::Postgres ? "IF NOT EXISTS " : "") + std::string(c.name) + " " +
               std::string(dialect == Dialect::Sqlite ? c.sqlite : c.postgres) + ";";
    }
    return sql;
}

std::string ColumnList(std::string_view prefix, int version) {
    std::string out;
    for (size_t i = 0; i < kFieldCount; ++i) {
        out += i ? ", " : "";
        out += kRunColumns[i].since <= version ? std::string(prefix) + std::string(kFieldNames[i])
                                               : "NULL";
    }
    return out;
}

namespace {
// A run's unit, as the report tells it: its target's serial, the scanned unit, its unit_run, the
// run.
constexpr const char* kUnitKeySqlite =
    "coalesce(nullif(target_serial, ''), nullif(unit, ''), unit_run, run_id)";
constexpr const char* kUnitKeyPostgres =
    "coalesce(nullif(target_serial, ''), nullif(unit, ''), unit_run, run_id::text)";
} // namespace

bool HistoryWhere(const Filter& filter, Dialect dialect, Where* where, std::string* error) {
    where->sql = " WHERE 1 = 1";
    where->params.clear();
    const char mark = dialect == Dialect::Sqlite ? '?' : '$';
    const auto add = [&](std::string value, const char* clause) {
        where->params.push_back(std::move(value));
        const std::string n = mark + std::to_string(where->params.size());
        // Every clause names its parameter once or twice: "(a = ? OR b = ?)".
        std::string text = clause;
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
            text.replace(at, 1, n);
        }
        where->sql += text;
    };
    // The store's times are UTC stamps of one form; a bound in that same form compares the same
    // as text (SQLite) and as a time (PostgreSQL, whose "Z" leaves the session's zone out of it).
    const std::pair<const std::optional<std::string>*, const char*> times[] = {
        {&filter.since, " AND time >= @"}, {&filter.until, " AND time < @"}};
    for (const auto& [value, clause] : times) {
        if (!*value) {
            continue;
        }
        std::string normal;
        if (!NormalTime(**value, &normal)) {
            *error = std::string(value == &filter.since ? "since" : "until") + " is not a UTC time";
            return false;
        }
        add(normal, clause);
    }
    // "failed" is any failure: every result but ok and aborted, the window's earlier word too.
    const bool anyFailure = filter.result == std::optional<std::string>(kAnyFailureWord);
    if (anyFailure) {
        where->sql += " AND result NOT IN (" + SqlNoFailureWords() + ")";
    }
    const std::optional<std::string> noResult;
    const std::pair<const std::optional<std::string>*, const char*> texts[] = {
        {anyFailure ? &noResult : &filter.result, " AND result = @"},
        {&filter.hexSha256, " AND hex_sha256 = @"},
        {&filter.imageSha256, " AND image_sha256 = @"},
        {&filter.station, " AND station = @"},
        {&filter.dongle, " AND (dongle_serial = @ OR dongle_port = @)"},
    };
    for (const auto& [value, clause] : texts) {
        if (*value) {
            add(**value, clause);
        }
    }
    // Runs of the same millisecond in the same order from either store.
    if (filter.byUnit) {
        where->sql += std::string(" ORDER BY ") +
                      (dialect == Dialect::Sqlite ? kUnitKeySqlite : kUnitKeyPostgres) + ", ";
    } else {
        where->sql += " ORDER BY ";
    }
    where->sql += "time, run_id";
    return true;
}

} // namespace quill::records
