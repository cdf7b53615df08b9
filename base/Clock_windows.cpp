#include "base/Clock.h"

#include <time.h>

namespace quill::base {

bool UtcFields(std::time_t when, std::tm* fields) {
    return ::gmtime_s(fields, &when) == 0;
}

std::time_t UtcTime(std::tm fields) {
    return ::_mkgmtime(&fields);
}

} // namespace quill::base
