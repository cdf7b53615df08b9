// The pause: real sleeping in production, a virtual clock in tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>

namespace orvel::platform {

using PauseHook = std::function<void(uint32_t milliseconds)>;

// With a hook installed Pause calls it instead of sleeping; nullptr restores sleeping.
void SetPauseHook(PauseHook hook);
void Pause(uint32_t milliseconds);

} // namespace orvel::platform
