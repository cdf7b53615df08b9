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

} // namespace quill::cli
