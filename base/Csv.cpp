#include "base/Csv.h"

namespace quill::base {

std::string CsvText(std::string_view text) {
    const bool formula =
        !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
    const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
    std::string out;
    out.reserve(text.size() + 4);
    if (quoted) {
        out += formula ? "\"'" : "\"";
    }
    for (const char c : text) {
        if (c == '"') {
            out += "\"\"";
        } else if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out.push_back(c);
        }
    }
    if (quoted) {
        out.push_back('"');
    }
    return out;
}

} // namespace quill::base
