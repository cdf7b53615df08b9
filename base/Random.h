// Random bytes from the system's generator, fit for keys and names no one may guess.
#pragma once

#include <cstddef>

namespace quill::base {

// Fills `size` bytes; false when the system gives none.
bool RandomBytes(void* buffer, std::size_t size);

} // namespace quill::base
