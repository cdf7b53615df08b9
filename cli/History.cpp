/*
 * Turns database runs into text in two forms: CSV with every field, and an aligned table with the
 * columns an operator reads first. The CSV side works on the raw fields through FieldText, so it
 * follows their order. Table instead rebuilds a RunRecord from each run's fields, cuts and
 * measures all cells, and only then writes rows, because a column's width depends on every run.
 * Nothing is kept between calls.
 */
#include "cli/History.h"

#include "base/Csv.h"
#include "cli/Console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quill::cli {

using records::FieldIndex;
using records::Fields;
using records::FieldValue;

// Booleans share the integer member, so any nonzero value reads "true". Reals are rounded to three
// decimals: 12.3456 becomes "12.346". The kinds not named in the switch return their text
// unchanged, without CSV quoting; CsvLine adds that.
std::string FieldText(const FieldValue& v) {
    switch (v.kind) {
    case FieldValue::Kind::Null:
        return {};
    case FieldValue::Kind::Integer:
        return std::to_string(v.integer);
    case FieldValue::Kind::Boolean:
        return v.integer != 0 ? "true" : "false";
    case FieldValue::Kind::Real: {
        // What the JSON line gives as null: a hand-edited database may hold NaN or infinity.
        if (!std::isfinite(v.real)) {
            return {};
        }
        char text[48];
        std::snprintf(text, sizeof text, "%.3f", v.real);
        return text;
    }
    default:
        return v.text;
    }
}

// The names go out unquoted, in table order, and the line ends in CR LF as RFC 4180 has it.
// CsvLine writes values by position, so its fields must come in this same order.
std::string CsvHeader() {
    std::string out;
    for (size_t i = 0; i < records::kFieldCount; ++i) {
        out += std::string(i ? "," : "") + std::string(records::kFieldNames[i]);
    }
    return out + "\r\n";
}

std::string CsvLine(const Fields& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        // The comma goes before each field but the first, so a null still takes its place as an
        // empty cell and later values stay under their names.
        if (i > 0) {
            out.push_back(',');
        }
        // Numbers are the tool's own; texts (meta's JSON too) come from outside.
        const FieldValue::Kind kind = fields[i].kind;
        const bool number = kind == FieldValue::Kind::Integer || kind == FieldValue::Kind::Real ||
                            kind == FieldValue::Kind::Boolean;
        const std::string text = FieldText(fields[i]);
        out += number ? text : base::CsvText(text);
    }
    return out + "\r\n";
}

namespace {

std::string OrEmpty(const std::optional<std::string>& v) {
    return v.value_or("");
}

// An absent number gives empty text, which Table shows as "-"; an exit code of 0 stays "0" and is
// not mistaken for a missing one.
std::string NumberText(const std::optional<int>& v) {
    return v ? std::to_string(*v) : std::string();
}

} // namespace

std::string Table(const std::vector<Fields>& runs) {
    using records::RunRecord;
    // One column: its title, how its text is taken from a run, and its cap. The lambdas below
    // capture nothing, which lets them convert to this plain function pointer.
    struct Column {
        const char* title;
        std::string (*text)(const RunRecord& r);
        size_t width; // at most this many characters of the value
    };
    static const Column kColumns[] = {
        {"time", [](const RunRecord& r) { return r.time; }, 24},
        {"station", [](const RunRecord& r) { return r.station; }, 16},
        {"command", [](const RunRecord& r) { return r.command; }, 8},
        {"result", [](const RunRecord& r) { return r.result; }, 21},
        {"exit", [](const RunRecord& r) { return NumberText(r.exitCode); }, 4},
        {"hex_file",
         [](const RunRecord& r) {
             const std::string path = OrEmpty(r.hexFile);
             // Keeps what follows the last slash: "/build/a.hex" shows as "a.hex", and a name
             // without a slash stays whole.
             return path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
         },
         32},
        {"sha256", [](const RunRecord& r) { return OrEmpty(r.hexSha256); }, 12},
        {"dongle",
         [](const RunRecord& r) {
             // The serial number names the dongle; the port stands in when the serial is absent or
             // empty.
             return r.dongleSerial && !r.dongleSerial->empty() ? *r.dongleSerial
                                                               : OrEmpty(r.donglePort);
         },
         16},
        {"seconds",
         [](const RunRecord& r) {
             if (!r.durationS) {
                 return std::string();
             }
             char text[48];
             std::snprintf(text, sizeof text, "%.3f", *r.durationS);
             return std::string(text);
         },
         9},
        {"unit", [](const RunRecord& r) { return OrEmpty(r.unit); }, 16},
        {"target",
         [](const RunRecord& r) {
             // SUPPLIER:FUNCTION[:VARIANT], as the wrong-unit guard takes it.
             std::string text = OrEmpty(r.targetSupplier);
             for (const auto* part : {&r.targetFunction, &r.targetVariant}) {
                 // Parts are added only behind a supplier, so a run without one keeps the cell
                 // empty instead of starting with a colon.
                 if (!text.empty() && *part && !(*part)->empty()) {
                     text += ":" + **part;
                 }
             }
             return text;
         },
         20},
        {"cause", [](const RunRecord& r) { return OrEmpty(r.cause); }, 16},
        {"run_id", [](const RunRecord& r) { return r.runId; }, 8},
    };
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> widths;
    for (const Column& c : kColumns) {
        // Starting from the title's length keeps a heading aligned even when all values below it
        // are shorter, or when there are no runs.
        widths.push_back(std::string_view(c.title).size());
    }
    for (const Fields& fields : runs) {
        const RunRecord run = records::FromFields(fields);
        std::vector<std::string> line;
        for (size_t i = 0; i < std::size(kColumns); ++i) {
            const Column& c = kColumns[i];
            // Made printable before the cut, so the cap and the measured width count what is
            // really shown.
            std::string text = Printable(c.text(run));
            if (text.empty()) {
                // A placeholder keeps an empty cell from looking as if the next column had moved
                // into its place.
                text = "-";
            }
            // Counted in bytes: close enough for the ASCII these columns nearly always hold.
            text = text.substr(0, c.width);
            widths[i] = std::max(widths[i], text.size());
            line.push_back(text);
        }
        cells.push_back(std::move(line));
    }
    std::string out;
    const auto emit = [&](const std::vector<std::string>& line) {
        std::string row;
        for (size_t i = 0; i < line.size(); ++i) {
            row += line[i];
            if (i + 1 < line.size()) {
                // Pads to the column's width plus two blanks. The width is the maximum over the
                // title and all cells, so the subtraction cannot wrap below zero: "0" under "exit"
                // gets 4 - 1 + 2 = 5 blanks. The last column gets none, which avoids trailing
                // blanks.
                row += std::string(widths[i] - line[i].size() + 2, ' ');
            }
        }
        out += row + "\n";
    };
    std::vector<std::string> titles;
    for (const Column& c : kColumns) {
        titles.emplace_back(c.title);
    }
    emit(titles);
    for (const auto& line : cells) {
        emit(line);
    }
    // An empty list still gives the titles and "0 runs".
    out += std::to_string(runs.size()) + (runs.size() == 1 ? " run\n" : " runs\n");
    return out;
}

} // namespace quill::cli
