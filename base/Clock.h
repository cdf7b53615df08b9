// Calendar fields of a moment, safe from any thread.
#pragma once

#include <ctime>

namespace quill::base {

// `when` in UTC; false when it has no calendar form.
bool UtcFields(std::time_t when, std::tm* fields);
// The moment of calendar fields in UTC, out-of-range fields normalised (the day before the 1st).
std::time_t UtcTime(std::tm fields);

} // namespace quill::base
