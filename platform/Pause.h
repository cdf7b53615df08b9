// The pause: real sleeping in production, a virtual clock in tests and benchmarks.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <functional>

namespace orvel::platform {

using PauseHook = std::function<void(uint32_t milliseconds)>;

// With a hook installed Pause calls it instead of sleeping; nullptr restores sleeping. A test
// hook: only the static twin of the platform library offers it.
void SetPauseHook(PauseHook hook);
ORVEL_PLATFORM_API void Pause(uint32_t milliseconds);

} // namespace orvel::platform
