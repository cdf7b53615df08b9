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

std::string Table(const std::vector<Fields>& runs) {
    struct Column {
        const char* title;
        size_t field;
        size_t width; // at most this many characters of the value
    };
    static const Column kColumns[] = {
        {"time", FieldIndex("time"), 24},
        {"station", FieldIndex("station"), 16},
        {"command", FieldIndex("command"), 8},
        {"result", FieldIndex("result"), 21},
        {"exit", FieldIndex("exit_code"), 4},
        {"hex_file", FieldIndex("hex_file"), 32},
        {"sha256", FieldIndex("hex_sha256"), 12},
        {"dongle", FieldIndex("dongle_serial"), 16},
        {"seconds", FieldIndex("duration_s"), 9},
        {"unit", FieldIndex("unit"), 16},
        {"target", FieldIndex("target_supplier"), 20},
        {"cause", FieldIndex("cause"), 16},
        {"run_id", FieldIndex("run_id"), 8},
    };
    std::vector<std::vector<std::string>> cells;
    std::vector<size_t> widths;
    for (const Column& c : kColumns) {
        widths.push_back(std::string_view(c.title).size());
    }
    for (const Fields& run : runs) {
        std::vector<std::string> line;
        for (size_t i = 0; i < std::size(kColumns); ++i) {
            const Column& c = kColumns[i];
            std::string text = Printable(FieldText(run[c.field]));
            if (c.field == FieldIndex("dongle_serial") && text.empty()) {
                text = Printable(FieldText(run[FieldIndex("dongle_port")]));
            }
            if (c.field == FieldIndex("target_supplier") && !text.empty()) {
                // SUPPLIER:FUNCTION[:VARIANT], as the wrong-unit guard takes it.
                for (const char* part : {"target_function", "target_variant"}) {
                    if (const std::string more = Printable(FieldText(run[FieldIndex(part)]));
                        !more.empty()) {
                        text += ":" + more;
                    }
                }
            }
            if (c.field == FieldIndex("hex_file")) {
                text = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
            }
            if (text.empty()) {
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
    out += std::to_string(runs.size()) + (runs.size() == 1 ? " run\n" : " runs\n");
    return out;
}

} // namespace quill::cli
