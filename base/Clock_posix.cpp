#include "base/Clock.h"

#include <time.h>

namespace quill::base {

bool UtcFields(std::time_t when, std::tm* fields) {
    return ::gmtime_r(&when, fields) != nullptr;
}

std::time_t UtcTime(std::tm fields) {
    return ::timegm(&fields);
}

} // namespace quill::base
