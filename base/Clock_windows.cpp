#include "base/Clock.h"

#include <time.h>

namespace quill::base {

bool UtcFields(std::time_t when, std::tm* fields) {
    return ::gmtime_s(fields, &when) == 0;
}

} // namespace quill::base
