#include "cli/History.h"

#include "cli/Console.h"

#include <algorithm>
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
    case FieldValue::Kind::Real: {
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
        const std::string text = FieldText(fields[i]);
        if (i > 0) {
            out.push_back(',');
        }
        if (text.find_first_of(",\"\r\n") == std::string::npos) {
            out += text;
            continue;
        }
        out.push_back('"');
        for (const char c : text) {
            out += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        out.push_back('"');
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
        {"time", FieldIndex("time"), 24},         {"station", FieldIndex("station"), 16},
        {"command", FieldIndex("command"), 8},    {"result", FieldIndex("result"), 21},
        {"exit", FieldIndex("exit_code"), 4},     {"hex_file", FieldIndex("hex_file"), 32},
        {"sha256", FieldIndex("hex_sha256"), 12}, {"dongle", FieldIndex("dongle_serial"), 16},
        {"seconds", FieldIndex("duration_s"), 9}, {"run_id", FieldIndex("run_id"), 8},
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
    const int month = (out[5] - '0') * 10 + (out[6] - '0');
    const int day = (out[8] - '0') * 10 + (out[9] - '0');
    const int hour = (out[11] - '0') * 10 + (out[12] - '0');
    const int minute = (out[14] - '0') * 10 + (out[15] - '0');
    const int second = (out[17] - '0') * 10 + (out[18] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    *normal = out;
    return true;
}

} // namespace quill::cli
