/*
 * Fills the buffer from getrandom, asking again for whatever is still lacking.
 */
#include "base/Random.h"

#include <cerrno>
#include <sys/random.h>

namespace quill::base {

bool RandomBytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        // An interrupted call gave nothing, so `got` stays and the same stretch is asked for
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace quill::base
