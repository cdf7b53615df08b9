// `history`: the runs of a station database as a table for people, or CSV and JSON lines for
// programs.
#pragma once

#include "records/Record.h"

#include <string>
#include <vector>

namespace quill::cli {

// One field as plain text: null as empty, numbers as in the JSON line.
std::string FieldText(const records::FieldValue& value);

// The header line and one line per run, every field, RFC 4180 quoting.
std::string CsvHeader();
std::string CsvLine(const records::Fields& fields);

// The columns an operator reads first, aligned.
std::string Table(const std::vector<records::Fields>& runs);

// "2024-05-01", "2024-05-01T12:34", "2024-05-01 12:34:56.5Z" -> "2024-05-01T12:34:56.500Z"
// (UTC), the form the records hold; false for anything else.
bool NormalTime(const std::string& text, std::string* normal);

} // namespace quill::cli
