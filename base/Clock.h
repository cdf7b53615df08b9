// Calendar fields of a moment, safe from any thread.
#pragma once

#include <ctime>

namespace quill::base {

// `when` in UTC; false when it has no calendar form.
bool UtcFields(std::time_t when, std::tm* fields);

} // namespace quill::base
