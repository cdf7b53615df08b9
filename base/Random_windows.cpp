/*
 * Fills the buffer from the system's preferred generator, part by part.
 */
#include "base/Random.h"

#include "base/WideText_windows.h"

#include <bcrypt.h>

namespace quill::base {

bool RandomBytes(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // The call takes a 32-bit count, so larger sizes go in parts of 256 MiB.
        const ULONG part = size > 0x10000000u ? 0x10000000u : static_cast<ULONG>(size);
        if (::BCryptGenRandom(nullptr, bytes, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            return false;
        bytes += part;
        size -= part;
    }
    return true;
}

} // namespace quill::base
